// The modem's greeting and its answer to the status byte, read from any bytes as the driver
// decodes them (Latin-1): a greeting found is one whose fields the pattern allows, and the
// status text is taken from that same greeting.
#include <string_view>

#include "azkbbs/common.hpp"
#include "azkbbs/radio.hpp"
#include "fuzz/fuzz_support.hpp"

using azk::fuzz::rotto;

namespace {
bool senza_spazi(const std::string& s) { return !s.empty() && s.find_first_of(" \t\r\n") == std::string::npos; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = azk::da_latin1(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string freq;
    size_t dove = std::string::npos;
    auto s = azk::trova_saluto(text, &freq, &dove);
    auto st = azk::trova_stato(text);
    if (s.has_value() != st.has_value()) rotto("greeting and status disagree on whether one came");
    if (!s) return 0;
    if (text.compare(dove, 13, "*** AZK MERAK") != 0) rotto("the greeting does not begin where it is said to");
    if (!senza_spazi(s->call) || !senza_spazi(s->mode) || !senza_spazi(s->to) || !senza_spazi(s->ack))
        rotto("a greeting field is empty or holds a blank");
    if (s->retry.empty() || s->retry.find_first_not_of("0123456789") != std::string::npos) rotto("RETRY not digits");
    if (st->saluto.call != s->call || st->freq != freq) rotto("the status reads another greeting");
    if (st->testo.rfind("AZK MERAK", 0) != 0) rotto("the status text does not begin with AZK MERAK");
    if (st->testo.find("***") != std::string::npos) rotto("the status text runs past the next modem line");
    return 0;
}
