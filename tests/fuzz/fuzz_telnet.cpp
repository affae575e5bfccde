// The telnet reader on any bytes a client sends, telnet negotiation included: every line it answers
// is trimmed, holds no control byte and no part of a telnet command, and stays within TCP_LINE_MAX;
// a client that ends its side ends the reading.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "azkbbs/common.hpp"
#include "azkbbs/modem.hpp"
#include "fuzz/fuzz_support.hpp"

using azk::fuzz::rotto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    for (size_t done = 0; done < size;) {
        ssize_t n = ::send(fds[1], data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    {
        azk::TcpConn conn(fds[0], [](const std::string&) {});
        size_t lines = 0;
        while (auto line = conn.readline(5)) {
            if (++lines > size) rotto("more lines than bytes sent");
            if (*line != azk::trim(*line)) rotto("a line is not trimmed");
            if (azk::a_latin1(*line).size() > azk::TCP_LINE_MAX) rotto("a line longer than TCP_LINE_MAX");
            for (unsigned char c : azk::a_latin1(*line))
                if (c < 32 || c == 0xFF) rotto("a control byte or a telnet command in a line");
        }
    }
    ::close(fds[1]);
    return 0;
}
