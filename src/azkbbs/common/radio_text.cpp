// What the radio's display can draw: printable ASCII and the control bytes of the air protocol.
#include "azkbbs/common.hpp"

#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <vector>

namespace azk {

namespace {

struct Tipografico {
    char32_t cp;
    std::string_view to;
};

constexpr std::array<Tipografico, 48> _TIPOGRAFICI = {{
    {0x00A0, " "},   {0x00A3, "GBP"}, {0x00A5, "JPY"}, {0x00AB, "\""},  {0x00B0, "deg"},
    {0x00B5, "u"},   {0x00B7, "."},   {0x00BB, "\""},  {0x00BC, "1/4"}, {0x00BD, "1/2"},
    {0x00BE, "3/4"}, {0x00C6, "AE"},  {0x00D7, "x"},   {0x00D8, "O"},   {0x00DF, "ss"},
    {0x00E6, "ae"},  {0x00F7, "/"},   {0x00F8, "o"},   {0x0141, "L"},   {0x0142, "l"},
    {0x2007, " "},   {0x2009, " "},   {0x200A, " "},   {0x200B, ""},    {0x200C, ""},
    {0x200D, ""},    {0x2010, "-"},   {0x2011, "-"},   {0x2012, "-"},   {0x2013, "-"},
    {0x2014, "-"},   {0x2015, "-"},   {0x2018, "'"},   {0x2019, "'"},   {0x201A, "'"},
    {0x201B, "'"},   {0x201C, "\""},  {0x201D, "\""},  {0x201E, "\""},  {0x2022, "*"},
    {0x2026, "..."}, {0x202F, " "},   {0x20AC, "EUR"}, {0x2103, "C"},   {0x2109, "F"},
    {0x2190, "<-"},  {0x2192, "->"},  {0xFEFF, ""},
}};

// Where each entry sits, for a look-up in constant time: every 256-code-point block of the BMP
// that holds entries gets a slot, and a slot gives each code point of its block its entry + 1.
struct TipograficiIndex {
    std::array<uint8_t, 256> block{};  // slot + 1, 0 when the block holds no entry
    std::array<std::array<uint8_t, 256>, 5> slots{};
};

constexpr TipograficiIndex make_index() {
    TipograficiIndex ix{};
    uint8_t used = 0;
    for (size_t k = 0; k < _TIPOGRAFICI.size(); ++k) {
        const char32_t cp = _TIPOGRAFICI[k].cp;
        uint8_t& slot = ix.block.at(cp >> 8);
        if (slot == 0) slot = ++used;
        ix.slots.at(slot - 1u)[cp & 0xFF] = static_cast<uint8_t>(k + 1);
    }
    return ix;
}

constexpr TipograficiIndex TIPOGRAFICI_INDEX = make_index();

// The small letters а to я (U+0430 to U+044F) in code-point order, then ё (U+0451). Each capital
// (U+0410 to U+042F, U+0401) gives the upper-case form of its small letter's transliteration.
constexpr std::array<std::string_view, 33> _CIRILLICO = {
    "a", "b", "v", "g",  "d",  "e",   "zh", "z", "i", "j", "k",  "l",  "m",  "n", "o", "p", "r",
    "s", "t", "u", "f",  "h",  "c",   "ch", "sh", "sch", "", "y", "",   "e",  "yu", "ya", "e",
};
constexpr int CAPITALS = static_cast<int>(_CIRILLICO.size());

// Index of a Cyrillic letter of the table: small letters first, capitals from CAPITALS on; -1 otherwise.
int cyrillic_index(char32_t cp) {
    if (cp >= 0x0430 && cp <= 0x044F) return static_cast<int>(cp - 0x0430);
    if (cp == 0x0451) return 32;
    if (cp >= 0x0410 && cp <= 0x042F) return CAPITALS + static_cast<int>(cp - 0x0410);
    if (cp == 0x0401) return CAPITALS + 32;
    return -1;
}

const std::string_view* tipografico(char32_t cp) {
    if (cp > 0xFFFF) return nullptr;
    const uint8_t slot = TIPOGRAFICI_INDEX.block[cp >> 8];
    if (slot == 0) return nullptr;
    const uint8_t entry = TIPOGRAFICI_INDEX.slots[slot - 1u][cp & 0xFF];
    return entry == 0 ? nullptr : &_TIPOGRAFICI[entry - 1u].to;
}

constexpr bool printable(uint32_t c) { return c >= 32 && c <= 126; }

// SOH, STX, ETX, ENQ, BEL, BS, LF, VT, CR: they carry the air protocol and pass unchanged.
constexpr bool protocol_control(uint32_t c) {
    return c < 32 && ((1u << c) & ((1u << 1) | (1u << 2) | (1u << 3) | (1u << 5) | (1u << 7) |
                                   (1u << 8) | (1u << 10) | (1u << 11) | (1u << 13))) != 0;
}


// Builds the radio text. Scratch buffers live as long as one call, so the walk allocates nothing
// per character.
class RadioText {
public:
    explicit RadioText(size_t size_hint) { out_.reserve(size_hint); }

    std::string take() { return std::move(out_); }

    // ASCII is already in normal form, so it goes straight to the walk.
    void ascii(std::string_view s) {
        size_t i = 0;
        while (i < s.size()) {
            size_t j = i;
            while (j < s.size() && printable(static_cast<unsigned char>(s[j]))) ++j;
            if (j > i) {
                out_.append(s.substr(i, j - i));
                in_run_ = false;
            }
            if (j < s.size()) control(static_cast<unsigned char>(s[j++]));
            i = j;
        }
    }

    // A piece that holds non-ASCII bytes: typographic replacement, then NFKC, then the walk. The
    // piece must begin where composition cannot reach back (at an ASCII character or the start)
    // and end before an ASCII character or at the end, which is what makes piecewise
    // normalization equal to normalizing the whole text.
    void unicode(std::string_view s) {
        pre_.clear();
        for (size_t i = 0; i < s.size();) {
            char32_t cp = utf8_decode(s, i).value_or(UTF8_REPLACEMENT);
            if (const std::string_view* to = tipografico(cp))
                pre_.append(*to);
            else
                utf8_append(cp, pre_);
        }
        if (pre_.empty()) return;  // only zero-width characters
        const auto opts = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
        const auto* src = reinterpret_cast<const utf8proc_uint8_t*>(pre_.data());
        const auto len = static_cast<utf8proc_ssize_t>(pre_.size());
        if (cps_.size() < pre_.size()) cps_.resize(pre_.size());
        utf8proc_ssize_t n = utf8proc_decompose(src, len, cps_.data(), static_cast<utf8proc_ssize_t>(cps_.size()), opts);
        if (n > static_cast<utf8proc_ssize_t>(cps_.size())) {
            cps_.resize(static_cast<size_t>(n));
            n = utf8proc_decompose(src, len, cps_.data(), n, opts);
        }
        if (n >= 0) n = utf8proc_normalize_utf32(cps_.data(), n, opts);
        if (n < 0) {  // cannot happen on the well-formed text built above; never pass it on raw
            undrawable();
            return;
        }
        for (utf8proc_ssize_t k = 0; k < n; ++k) {
            const char32_t next = k + 1 < n ? static_cast<char32_t>(cps_[k + 1]) : 0;
            character(static_cast<char32_t>(cps_[k]), next);
        }
    }

private:
    void control(uint32_t c) {
        if (protocol_control(c)) {
            out_ += static_cast<char>(c);
            in_run_ = false;
        } else if (c >= 127) {
            undrawable();
        }
        // Any other control byte (TAB, NUL, FF...) is dropped and leaves a run of "?" open.
    }

    void undrawable() {
        if (!in_run_) out_ += '?';
        in_run_ = true;
    }

    void character(char32_t cp, char32_t next) {
        if (cp < 128) {
            if (printable(cp)) {
                out_ += static_cast<char>(cp);
                in_run_ = false;
            } else {
                control(cp);
            }
            return;
        }
        if (const std::string_view* to = tipografico(cp)) {
            out_.append(*to);
            in_run_ = false;
            return;
        }
        if (int idx = cyrillic_index(cp); idx >= 0) {
            cyrillic(idx, next);
            in_run_ = false;
            return;
        }
        stripped(cp);
    }

    void cyrillic(int idx, char32_t next) {
        const bool capital = idx >= CAPITALS;
        const std::string_view latin = _CIRILLICO[static_cast<size_t>(capital ? idx - CAPITALS : idx)];
        if (!capital) {
            out_.append(latin);
            return;
        }
        // Жук is Zhuk, ЖУК is ZHUK: a capital before a small letter keeps only its first letter upper.
        const int next_idx = cyrillic_index(next);
        const bool title = next_idx >= 0 && next_idx < CAPITALS;
        for (size_t k = 0; k < latin.size(); ++k) {
            const char c = latin[k];
            out_ += (k == 0 || !title) ? static_cast<char>(c - 'a' + 'A') : c;
        }
    }

    // Accents off: NFD without the non-spacing marks, kept only when printable ASCII remains.
    void stripped(char32_t cp) {
        std::array<utf8proc_int32_t, 8> parts;
        const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), parts.data(),
                                                           parts.size(), UTF8PROC_DECOMPOSE, nullptr);
        std::array<char, parts.size()> kept;
        size_t m = 0;
        const bool fits = n >= 1 && n <= static_cast<utf8proc_ssize_t>(parts.size());
        for (utf8proc_ssize_t k = 0; fits && k < n; ++k) {
            const auto c = parts[static_cast<size_t>(k)];
            if (utf8proc_category(c) == UTF8PROC_CATEGORY_MN) continue;
            if (!printable(static_cast<uint32_t>(c))) {
                m = 0;
                break;
            }
            kept[m++] = static_cast<char>(c);
        }
        if (m == 0) {
            undrawable();
            return;
        }
        out_.append(kept.data(), m);
        in_run_ = false;
    }

    std::string out_;
    bool in_run_ = false;  // the last thing drawn was the "?" of undrawable characters
    std::string pre_;
    std::vector<utf8proc_int32_t> cps_;
};

}  // namespace

std::string per_la_radio(std::string_view text) {
    RadioText radio(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t j = i;
        while (j < text.size() && static_cast<unsigned char>(text[j]) < 0x80) ++j;
        if (j == text.size()) {
            radio.ascii(text.substr(i));
            break;
        }
        // A combining mark may compose with the ASCII character just before it, so that one
        // character is normalized together with the non-ASCII bytes that follow.
        const size_t start = j > i ? j - 1 : j;
        radio.ascii(text.substr(i, start - i));
        size_t k = j;
        while (k < text.size() && static_cast<unsigned char>(text[k]) >= 0x80) ++k;
        radio.unicode(text.substr(start, k - start));
        i = k;
    }
    return radio.take();
}

}  // namespace azk
