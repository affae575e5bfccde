// UTF-8 as the station reads it: every walk over the bytes of a text goes through here, so a
// byte that is not UTF-8 is treated the same way everywhere.
#include <fmt/printf.h>

#include "azkbbs/common.hpp"

namespace azk {

namespace {

// Continuation bytes have the form 10xxxxxx, so the mask keeps the top two bits: 0x82 passes,
// while an ASCII or lead byte does not.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Needs i < s.size(). On success i moves past the whole sequence, on failure by one byte, so
// callers' loops advance either way and the bytes after a bad lead are tried again: E2 82 41 gives
// two failures, then "A".
std::optional<char32_t> utf8_decode(std::string_view s, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    size_t len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b < 0x80) {
        ++i;
        return b;
    } else if (b >= 0xC2 && b <= 0xDF) {
        len = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, cp = b & 0x0F;
        // E0 followed by less than A0 would be an overlong form of a shorter sequence, and ED
        // followed by more than 9F would be a surrogate.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4, cp = b & 0x07;
        // The same narrowing for four bytes: F0 needs 90 or more to reach U+10000, and F4 stops at
        // 8F, which is U+10FFFF.
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return std::nullopt;
    }
    // The length test must stay first, since it keeps byte(i + 1) from reading past the end.
    if (i + len > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) {
        ++i;
        return std::nullopt;
    }
    for (size_t k = 1; k < len; ++k) {
        if (!is_continuation(byte(i + k))) {
            ++i;
            return std::nullopt;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += len;
    return cp;
}

// Nothing is validated here: a surrogate would come out as three bytes that utf8_decode refuses.
void utf8_append(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf8_repaired(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t from = i;
        if (utf8_decode(bytes, i))
            out.append(bytes.substr(from, i - from));
        else
            utf8_append(UTF8_REPLACEMENT, out);
    }
    return out;
}

size_t utf8_fault(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t at = i;
        if (!utf8_decode(s, i)) return at;
    }
    return std::string_view::npos;
}

std::string visibile(std::string_view text, char quote) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t from = i;
        const auto cp = utf8_decode(text, i);
        if (!cp) {
            // A failed decode consumed one byte, so text[from] is the whole of what is shown.
            out += fmt::sprintf("\\x%02x", static_cast<unsigned char>(text[from]));
        } else if (*cp == '\n') {
            out += "\\n";
        } else if (*cp == '\r') {
            out += "\\r";
        } else if (*cp == '\t') {
            out += "\\t";
        } else if (*cp < 0x20 || *cp == 0x7f) {
            out += fmt::sprintf("\\x%02x", static_cast<unsigned>(*cp));
        } else if (*cp >= 0x80 && *cp < 0xa0) {
            out += fmt::sprintf("\\u%04x", static_cast<unsigned>(*cp));
        } else if (quote && (*cp == static_cast<unsigned char>(quote) || *cp == '\\')) {
            // With quote 0, backslashes pass unescaped too.
            out += '\\';
            out += static_cast<char>(*cp);
        } else {
            out.append(text.substr(from, i - from));
        }
    }
    return out;
}

size_t utf8_length(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text)
        if (!is_continuation(c)) ++n;
    return n;
}

std::string utf8_prefix(std::string_view text, size_t n) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!is_continuation(static_cast<unsigned char>(text[i]))) {
            // Cutting where the next character starts keeps the continuation bytes of the last
            // one: for "è1" and n = 1 the cut falls at byte 2.
            if (seen == n) return std::string(text.substr(0, i));
            ++seen;
        }
    }
    return std::string(text);
}

}  // namespace azk
