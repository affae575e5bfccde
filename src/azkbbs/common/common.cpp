/*
 * Gives the rest of the program its text handling, screen profiles, locator conversion and time
 * source. Widths are counted in characters through the UTF-8 helpers, never in bytes, so accented
 * text wraps and pads correctly, while case changes touch ASCII letters only. Text from outside is
 * first cut by `trim` or `split_ws`, which agree on what a blank is, and then read by
 * `leggi_presentazione` or `parse_number`. The clock's offset and virtual flag are the only
 * mutable state, both atomic; log lines take their time from that clock too.
 */
#include "azkbbs/common.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <utf8proc.h>
#include <thread>

namespace azk {

// The keys must match the letters of `Profilo`, because `misure` looks them up with `at()`, which
// throws on a missing one.
const std::map<char, Profile> PROFILES = {
    {'R', {21, 7, "radio"}},
    {'S', {38, 12, "smartphone"}},
    {'P', {78, 22, "PC"}},
};

std::optional<Profilo> profilo(std::string_view letter) {
    if (letter.empty()) return std::nullopt;
    // The cast to unsigned char is required: `toupper` is undefined for a negative char, which a
    // byte above 0x7F can be.
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
    if (!PROFILES.count(c)) return std::nullopt;
    return static_cast<Profilo>(c);
}

// "#S QX1ABC 1234" gives profile S, `in_testa` true and the words QX1ABC and 1234; "QX1ABC #R"
// gives R with `in_testa` false. Other words that begin with "#", such as "#X", are dropped.
// Reading `w[0]` is valid because `split_ws` never yields an empty word.
Presentazione leggi_presentazione(std::string_view line) {
    Presentazione s;
    bool first = true;
    for (auto& w : split_ws(line)) {
        auto p = w.size() == 2 && w[0] == '#' ? profilo(std::string_view(w).substr(1)) : std::nullopt;
        if (p) {
            s.profilo = p;
            s.in_testa = s.in_testa || first;
        } else if (w[0] != '#') {
            s.parole.push_back(w);
        }
        first = false;
    }
    return s;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Fills lines greedily and splits only words longer than a line. With width 5, "ab cdefghi" gives
// "ab cd" and "efghi". Text with nothing but blanks gives no lines at all.
std::vector<std::string> wrap(std::string_view text, int width) {
    std::vector<std::string> out;
    if (width < 1) width = 1;
    const size_t w = static_cast<size_t>(width);
    std::string line;
    size_t line_len = 0;
    for (const std::string& whole : split_ws(text)) {
        std::string word = whole;
        size_t word_len = utf8_length(word);
        // Each pass either shortens the word or empties the line, so the loop ends. The strict
        // comparison leaves at least one character for the code below.
        while (word_len > w) {
            if (line.empty()) {
                std::string head = utf8_prefix(word, w);
                out.push_back(head);
                word.erase(0, head.size());
                word_len -= w;
            } else {
                // Room left after the line and one blank. At zero or less the line goes out alone
                // and the next pass cuts the word from an empty line.
                long room = static_cast<long>(w) - static_cast<long>(line_len) - 1;
                if (room >= 1) {
                    std::string head = utf8_prefix(word, static_cast<size_t>(room));
                    out.push_back(line + " " + head);
                    word.erase(0, head.size());
                    word_len -= static_cast<size_t>(room);
                } else {
                    out.push_back(line);
                }
                line.clear();
                line_len = 0;
            }
        }
        if (line.empty()) {
            line = word;
            line_len = word_len;
        } else if (line_len + 1 + word_len > w) {
            out.push_back(line);
            line = word;
            line_len = word_len;
        } else {
            line += " " + word;
            line_len += 1 + word_len;
        }
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

std::string fit(std::string_view text, int width) {
    return utf8_prefix(text, width < 0 ? 0 : static_cast<size_t>(width));
}

// Unlike `fmod`, the result is never negative for a positive `m`.
static double floor_mod(double a, double m) { return a - m * std::floor(a / m); }

// Three pairs of longitude and latitude, each finer than the last: 20 by 10 degrees, 2 by 1, then
// 1/12 by 1/24. Latitude 45.5 and longitude 9.2 shift to 135.5 and 189.2 and give "JN45om".
std::string maidenhead(double lat, double lon) {
    lon += 180.0;
    lat += 90.0;
    std::string g(6, ' ');
    g[0] = static_cast<char>('A' + static_cast<int>(std::floor(lon / 20)));
    g[1] = static_cast<char>('A' + static_cast<int>(std::floor(lat / 10)));
    g[2] = static_cast<char>('0' + static_cast<int>(std::floor(floor_mod(lon, 20) / 2)));
    g[3] = static_cast<char>('0' + static_cast<int>(std::floor(floor_mod(lat, 10))));
    g[4] = static_cast<char>('a' + static_cast<int>(std::floor(floor_mod(lon, 2) * 12)));
    g[5] = static_cast<char>('a' + static_cast<int>(std::floor(floor_mod(lat, 1) * 24)));
    return g;
}

std::optional<std::string> maidenhead(std::string_view lat, std::string_view lon) {
    auto a = parse_number(lat), b = parse_number(lon);
    // Values beyond 90 or 180 degrees give nothing too, as they would index past the letters.
    if (!a || !b || std::fabs(*a) > 90 || std::fabs(*b) > 180) return std::nullopt;
    return maidenhead(*a, *b);
}

// True for "NC" in either case followed by digits alone: "nc12" passes, "NC" and "NC1A" do not.
bool temporaneo(const std::optional<std::string>& call) {
    std::string c = upper(call.value_or(""));
    if (c.size() < 3 || c.compare(0, 2, "NC") != 0) return false;
    for (size_t i = 2; i < c.size(); ++i)
        if (c[i] < '0' || c[i] > '9') return false;
    return true;
}

bool nominativo_valido(std::string_view call) {
    if (call.size() < 3 || call.size() > 9) return false;
    return std::all_of(call.begin(), call.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string cartella_programma() {
    // The link names the running executable, so the folder does not depend on where it was
    // started; the current directory serves only if the link cannot be read.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe.parent_path().string();
    return std::filesystem::absolute(".").string();
}

std::string trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    size_t a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return "";
    size_t b = s.find_last_not_of(ws);
    return std::string(s.substr(a, b - a + 1));
}

std::string upper(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
}

std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

std::vector<std::string> split_ws(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (i < s.size()) {
        while (i < s.size() && blank(s[i])) ++i;
        size_t j = i;
        while (j < s.size() && !blank(s[j])) ++j;
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

std::optional<double> parse_number(std::string_view s) {
    std::string t = trim(s);
    if (t.empty()) return std::nullopt;
    // strtod alone would also take hexadecimal, "inf" and "nan", which are not numbers here.
    for (char c : t)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return std::nullopt;
    // `strtod` sets `errno` on a range error but never clears it, so an old value would reject a
    // good number.
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    // The end check refuses leftovers that pass the character filter, such as "1-2" or "1e"; the
    // range check refuses "1e999".
    if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
    return v;
}

Logger log_su_stdout() {
    return [](const std::string& text) {
        // Built whole and written in one call, so that lines from several threads do not mix
        // inside each other.
        std::string line = Clock::format_now("%H:%M:%S") + " " + visibile(text) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    };
}

std::string da_latin1(std::string_view bytes) {
    // A Latin-1 byte equals its code point: 0xE9 becomes the two bytes of "é". The unsigned loop
    // variable keeps it from turning negative.
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char b : bytes) utf8_append(b, out);
    return out;
}

std::string a_latin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        // Decoding advances `i` even past a bad byte, which is what ends this loop. "€" is U+20AC,
        // above 0xFF, and becomes "?".
        const auto cp = utf8_decode(text, i);
        out += cp && *cp <= 0xFF ? static_cast<char>(*cp) : '?';
    }
    return out;
}

std::atomic<double> Clock::offset_{0.0};

double Clock::now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9 + offset_.load();
}

void Clock::advance(double seconds) {
    double cur = offset_.load();
    // A failed exchange reloads `cur`, so steps added by two threads at once are both kept.
    while (!offset_.compare_exchange_weak(cur, cur + seconds)) {
    }
}

// Clears the offset only; virtual time stays on until `set_virtual(false)`.
void Clock::reset() { offset_.store(0.0); }

std::atomic<bool> Clock::virtual_{false};

void Clock::set_virtual(bool on) { virtual_.store(on); }

void Clock::sleep(double seconds) {
    if (seconds <= 0) return;
    if (virtual_.load()) {
        advance(seconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string Clock::format(const char* fmt, double t) {
    // Rounding down rather than towards zero keeps times before the epoch in the right second:
    // -0.5 becomes -1.
    time_t secs = static_cast<time_t>(std::floor(t));
    struct tm tmv;
    localtime_r(&secs, &tmv);
    char buf[256];
    // `strftime` returns 0 when the result does not fit the buffer, and the caller then gets an
    // empty string.
    size_t n = strftime(buf, sizeof buf, fmt, &tmv);
    return std::string(buf, n);
}

std::string repr(std::string_view text) {
    // Double quotes are used only when the text has a single quote and no double one, so it's is
    // shown as "it's" without escapes.
    const char quote = (text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos) ? '"' : '\'';
    return quote + visibile(text, quote) + quote;
}

std::string ljust(std::string_view text, int width) {
    size_t n = utf8_length(text);
    std::string out(text);
    if (width > 0 && n < static_cast<size_t>(width)) out.append(static_cast<size_t>(width) - n, ' ');
    return out;
}

std::string rjust(std::string_view text, int width) {
    size_t n = utf8_length(text);
    std::string out;
    if (width > 0 && n < static_cast<size_t>(width)) out.append(static_cast<size_t>(width) - n, ' ');
    return out + std::string(text);
}

// An empty file gives an empty string, which callers must keep apart from nothing.
std::optional<std::string> read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return buf.str();
}

}  // namespace azk
