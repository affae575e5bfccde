// The MODE SERVER frame reader on any bytes, in pieces and at times the input chooses: every line
// handed on has a sender of at most six bytes, no line end and no control byte, and stays within
// RIGA_MAX; a modem line never reaches a session.
#include <fuzzer/FuzzedDataProvider.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "azkbbs/common.hpp"
#include "azkbbs/radio.hpp"
#include "fuzz/fuzz_support.hpp"

using azk::fuzz::rotto;

namespace {

// A driver on a pseudo-terminal that greets at once, so that opening it does not wait.
azk::ServerModem& driver() {
    static azk::ServerModem* m = [] {
        int master = -1, slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        const std::string greeting = "*** AZK MERAK TEST1 MODE SERVER TO ALL ACK OFF RETRY 4\r\n";
        if (::write(master, greeting.data(), greeting.size()) != static_cast<ssize_t>(greeting.size())) std::abort();
        return new azk::ServerModem(ttyname(slave), 115200, [](const std::string&) {});
    }();
    return *m;
}

size_t lines_seen = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    azk::ServerModem& m = driver();
    m.on_line = [](const std::string& call, const std::string& line) {
        ++lines_seen;
        if (call.empty() || azk::a_latin1(call).size() > 6) rotto("sender empty or longer than six bytes: " + call);
        // A line of blanks is an empty line (Enter), as the telnet side gives it too.
        if (line.rfind("***", 0) == 0) rotto("a modem line reached a session");
        if (azk::a_latin1(line).size() > azk::Modem::RIGA_MAX) rotto("a line longer than RIGA_MAX");
        for (unsigned char c : line)
            if (c < 32) rotto("a control byte in a line");
        if (line != azk::trim(line)) rotto("a line is not trimmed");
    };
    FuzzedDataProvider in(data, size);
    azk::ServerModem::Lettore lettore(m);
    double now = 1e9;
    while (in.remaining_bytes() > 0) {
        now += in.ConsumeIntegralInRange<int>(0, 4000);
        lettore.feed(in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 256)), now);
    }
    return 0;
}
