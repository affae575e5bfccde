// Constants, screen profiles and the small text helpers every part of the station shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

namespace azk {

inline constexpr const char* VERSION = "1.0.48";
inline constexpr const char* CRLF = "\r\n";
inline constexpr const char* NL = "\n";
// Opens every line that calls a station, on the air or in session, so that its radio rings.
inline constexpr const char* BEL = "\a";
// What a caller reads when the station has no room (threads, memory, connections) for its session.
inline constexpr const char* STATION_FULL = "Station full, try later.";
inline constexpr int COLS = 21;
inline constexpr int ROWS = 6;
inline constexpr const char* PROFILE_DEFAULT = "P";
inline constexpr const char* DATA_FILE = "bbs.db";
inline constexpr const char* SYSOP = "QX0SOP";
inline constexpr int ALERT_EVERY = 600;

struct Profile {
    int cols;
    int rows;  // the prompt row included
    const char* label;
};

// Keyed by the upper-case profile letter.
extern const std::map<char, Profile> PROFILES;

// The screen a session is shaped for: the radio's own display, a smartphone or a PC.
enum class Profilo : char { R = 'R', S = 'S', P = 'P' };
// The profile named by the first letter of `letter` (either case), or nothing.
std::optional<Profilo> profilo(std::string_view letter);
inline std::string lettera(Profilo p) { return std::string(1, static_cast<char>(p)); }
inline const Profile& misure(Profilo p) { return PROFILES.at(static_cast<char>(p)); }

// How a station presents itself on the air and at the login prompt: "#R" (or "#S", "#P"), its
// callsign and its tessera. Every reader of that line goes through this one function.
struct Presentazione {
    std::optional<Profilo> profilo;  // from the last "#R", "#S" or "#P" word
    bool in_testa = false;           // the line begins with such a word
    std::vector<std::string> parole;  // the other words in order: callsign, tessera
};
Presentazione leggi_presentazione(std::string_view line);

// Raised by a link whose station is gone; it ends the session that uses the link.
class ConnectionLost : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The log function every component takes: one finished text (parts already joined).
using Logger = std::function<void(const std::string&)>;

// Log lines on standard output with the local time, for a component that was given no log.
Logger log_su_stdout();

namespace detail {
inline void append_part(std::ostringstream& out, const std::string& s) { out << s; }
inline void append_part(std::ostringstream& out, std::string_view s) { out << s; }
inline void append_part(std::ostringstream& out, const char* s) { out << (s ? s : ""); }
inline void append_part(std::ostringstream& out, bool b) { out << (b ? "True" : "False"); }
template <class T>
void append_part(std::ostringstream& out, const T& v) { out << v; }
}  // namespace detail

// Parts converted to text and joined by single blanks, as every log line is made.
template <class... Parts>
std::string join_parts(const Parts&... parts) {
    std::ostringstream out;
    bool first = true;
    ((out << (first ? "" : " "), first = false, detail::append_part(out, parts)), ...);
    return out.str();
}

// Number of characters (code points) of a UTF-8 text.
size_t utf8_length(std::string_view text);
// The first `n` characters of a UTF-8 text.
std::string utf8_prefix(std::string_view text, size_t n);
inline constexpr char32_t UTF8_REPLACEMENT = 0xFFFD;
// The code point at `s[i]`, advancing `i`. A byte that does not start a well-formed sequence
// (stray continuation, overlong form, surrogate, beyond U+10FFFF, cut short) gives nothing and
// is passed alone, so that every bad byte counts once.
std::optional<char32_t> utf8_decode(std::string_view s, size_t& i);
void utf8_append(char32_t cp, std::string& out);
// The text with every bad byte made U+FFFD.
std::string utf8_repaired(std::string_view bytes);
// Offset of the first byte that breaks UTF-8, or npos.
size_t utf8_fault(std::string_view s);

// The text with every control character (C0, DEL, C1) and every byte that is not UTF-8 written as
// a visible escape (\n, \r, \t, \x1b, \u009b), so that nothing from outside reaches a terminal
// or a journal as a raw control byte. With a `quote`, that character and the backslash are
// escaped too, for a text quoted inside a log line.
std::string visibile(std::string_view text, char quote = 0);

// A text as a log line quotes it: between quotes, with control characters escaped.
std::string repr(std::string_view text);
// The text padded with blanks to `width` characters, on the right (ljust) or on the left (rjust);
// a longer text stays whole.
std::string ljust(std::string_view text, int width);
std::string rjust(std::string_view text, int width);
// The parts with `sep` between them.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

std::vector<std::string> wrap(std::string_view text, int width);
std::string fit(std::string_view text, int width = COLS);
std::string maidenhead(double lat, double lon);
// Latitude and longitude as numeric text; nothing when either is not a number.
std::optional<std::string> maidenhead(std::string_view lat, std::string_view lon);
bool temporaneo(const std::optional<std::string>& call);
// A callsign as the archive keeps it: 3 to 9 upper-case letters, digits or "-".
bool nominativo_valido(std::string_view call);
std::string cartella_programma();
std::string per_la_radio(std::string_view text);
// The text as the radio's bytes: one Latin-1 byte per character; a character beyond Latin-1, or a
// byte that is not UTF-8, becomes "?".
std::string a_latin1(std::string_view text);
// The radio's Latin-1 bytes as UTF-8 text.
std::string da_latin1(std::string_view bytes);

std::string trim(std::string_view s);
std::string upper(std::string_view s);
std::string lower(std::string_view s);
std::vector<std::string> split_ws(std::string_view s);
// A decimal number (optional sign, fraction, exponent) and nothing else around it but blanks.
std::optional<double> parse_number(std::string_view s);

// The whole content of a file, or nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::string& path);

// A file held locked by this process, with its process id inside, for as long as the object lives:
// two processes that must not run side by side both take the same file, and the second is told who
// holds it. The lock goes with the process, so a crashed holder never leaves it behind.
class LockFile {
public:
    explicit LockFile(std::string path);
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // True when this process holds the lock now (or already did). False when another holds it,
    // and then holder() answers that process's id as it wrote it ("?" when unreadable).
    bool take();
    std::string holder() const;

private:
    std::string path_;
    int fd_ = -1;
    bool held_ = false;
};

// The one seam through which the station reads the time, so tests can move it instead of sleeping.
class Clock {
public:
    static double now();  // seconds since the epoch, fractional
    static void advance(double seconds);  // tests only: moves every later now() forward
    static void reset();                  // tests only: back to the real time
    // Waits `seconds`; with virtual time on it only moves the clock, so tests never wait.
    static void sleep(double seconds);
    static void set_virtual(bool on);  // tests only
    // strftime-style local time of `t` (seconds since the epoch).
    static std::string format(const char* fmt, double t);
    static std::string format_now(const char* fmt) { return format(fmt, now()); }

private:
    static std::atomic<double> offset_;
    static std::atomic<bool> virtual_;
};

}  // namespace azk
