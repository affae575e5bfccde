// The option table and everything derived from it: defaults, conversions, start-up checks and the
// example file.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cctype>
#include <cmath>

#include "azkbbs/common.hpp"
#include "azkbbs/config.hpp"
#include "azkbbs/config/layout.hpp"

namespace azk::config {

namespace {

// The central server of the network; its routes live under /api/bbs/.
constexpr const char* NODE_URL = "https://hub.azk-bbs.net";

// The limits the start-up check holds whole-number settings to (the reference document shows them).
constexpr long long PORT_MAX = 65535;
// The messages in check() spell out this limit and the next three as plain text, so a new value
// has to be changed there as well.
constexpr long long RETRY_MAX = 9;
constexpr long long TXDELAY_MAX = 2000;
constexpr long long ALERT_EVERY_MIN = 60;
constexpr long long SESSION_TIMEOUT_MIN = 1;

// check() loops over the same three names in a list of its own; a new port option has to be added
// in both places, or the reference page and the start-up check will disagree.
bool is_port(const std::string& name) { return name == "tcp" || name == "api_port" || name == "announce_port"; }

// The whole numbers a setting may take, as the start-up check holds them.
std::pair<long long, long long> int_range(const std::string& name) {
    // These pairs feed range_text(), while check() makes its own comparisons from the same
    // constants. A special range added here is therefore documented but not enforced until check()
    // tests it too.
    if (is_port(name)) return {0, PORT_MAX};
    if (name == "retry") return {0, RETRY_MAX};
    if (name == "txdelay") return {0, TXDELAY_MAX};
    if (name == "alert_every") return {ALERT_EVERY_MIN, INT_MAX};
    if (name == "session_timeout") return {SESSION_TIMEOUT_MIN, INT_MAX};
    // For settings without a rule of their own, the closing loop of check() holds them to this
    // range.
    return {0, INT_MAX};
}

// Builds a map from option name to whatever `field` picks out of the row. The map type is named by
// the caller and the callable is deduced. emplace keeps the first entry, so a name repeated in the
// table would not replace the earlier row.
template <class M>
M derive(auto field) {
    M out;
    for (const Option& o : SCHEMA()) out.emplace(o.name, field(o));
    return out;
}

// Accepts blanks around the number and one sign, then decimal digits alone: " +12 " gives 12,
// while "1.5", "0x10" and "12 s" give nothing.
std::optional<long long> strict_integer(const std::string& text) {
    std::string t = trim(text);
    // from_chars takes a leading minus but not a plus, and nothing but digits may follow the sign.
    size_t digits = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    // The size test refuses both an empty text and a lone sign. It also guarantees that t[0]
    // exists in the next line.
    if (t.size() == digits || t.find_first_not_of("0123456789", digits) != std::string::npos) return std::nullopt;
    const char* first = t.data() + (t[0] == '+' ? 1 : 0);
    long long v = 0;
    auto [end, ec] = std::from_chars(first, t.data() + t.size(), v);
    // The digits were checked above, so what can still fail is the size: 9223372036854775808 is
    // one past the largest long long and gives nothing rather than a wrapped number.
    if (ec != std::errc()) return std::nullopt;
    return v;
}

// Numbers carried by any kind of value; a text must be a plain decimal number.
std::optional<long long> to_integer(const ConfValue& v) {
    if (auto i = std::get_if<long long>(&v)) return *i;
    if (auto b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    // A real number is cut toward zero, so 3.9 gives 3 and -3.9 gives -3. The text "3.9" takes the
    // other path and is refused by strict_integer().
    if (auto d = std::get_if<double>(&v)) {
        constexpr double limit = 9.2e18;  // inside the range of long long
        // Converting a double that is not finite, or too large for the target, is undefined
        // behaviour, so this test must come before the cast. The limit sits a little below 2^63,
        // about 9.223e18.
        if (!std::isfinite(*d) || std::fabs(*d) >= limit) return std::nullopt;
        return static_cast<long long>(std::trunc(*d));
    }
    return strict_integer(std::get<std::string>(v));
}

// A double is passed on as it is, infinities and NaN included; _cast() and unreadable() add their
// own std::isfinite test for that reason.
std::optional<double> to_real(const ConfValue& v) {
    if (auto d = std::get_if<double>(&v)) return *d;
    if (auto i = std::get_if<long long>(&v)) return static_cast<double>(*i);
    if (auto b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
    return parse_number(std::get<std::string>(v));
}

// Everything outside the list below is false, the empty text included, so this cannot tell a
// deliberate no from a word it does not know. unreadable() asks is_no() for that difference.
bool to_flag(const ConfValue& v) {
    if (auto b = std::get_if<bool>(&v)) return *b;
    static const std::set<std::string> yes = {"1", "true", "yes", "on", "si", "s"};
    // Numbers are compared through their text, so the integer 1 counts as yes and the integer 2 as
    // no.
    return yes.count(lower(trim(as_text(v)))) > 0;
}

// The words that say "no" on purpose, as opposed to a word that only counts as no.
bool is_no(const std::string& text) {
    // The empty text is in the list, so a yes/no option left blank in the file reads as no without
    // a warning.
    static const std::set<std::string> no = {"0", "false", "no", "off", "n", ""};
    return no.count(lower(trim(text))) > 0;
}

// The option's own spelling of a choice written in any case; nothing when it is none of them.
std::optional<std::string> choice_of(const std::string& name, const std::string& text) {
    auto list = CHOICES().find(name);
    if (list == CHOICES().end()) return std::nullopt;
    // The spelling returned is the table's: "off" for ack gives "OFF". The text is not trimmed
    // here, so callers do that first. An empty text matches when the list holds an empty choice,
    // as it does for gui_lang.
    for (const std::string& c : list->second)
        if (lower(c) == lower(text)) return c;
    return std::nullopt;
}

// The schema default; an empty text for a key the schema does not know.
const ConfValue& default_of(const std::string& name) {
    // Static because a reference to it is returned, and it has to outlive the call.
    static const ConfValue none = std::string();
    auto it = DEFAULTS().find(name);
    return it != DEFAULTS().end() ? it->second : none;
}

// The reference points into `conf` or into the static defaults. It must not be kept after the map
// entry is erased or the map is destroyed, so a temporary Conf can serve only within the same
// expression.
const ConfValue& value_or_default(const Conf& conf, const std::string& name) {
    auto it = conf.find(name);
    return it != conf.end() ? it->second : default_of(name);
}

// The length is counted in bytes and the letters are plain ASCII ranges, so an accented letter
// fails whatever the locale. Blanks fail as well, and check() trims before calling.
bool valid_call(const std::string& call) {
    if (call.size() < 3 || call.size() > 6) return false;
    for (char c : call) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// lat/lon as numbers; `empty_is_zero` decides what an empty text counts as.
std::optional<double> coordinate(const Conf& conf, const std::string& name, bool empty_is_zero) {
    const ConfValue& v = value_or_default(conf, name);
    // to_real() would turn yes into 1.0 and no into 0.0, which would pass for a position, so a
    // yes/no value is refused first.
    if (std::holds_alternative<bool>(v)) return std::nullopt;
    // check() asks both ways: with true to compare positions and ranges, with false to report a
    // coordinate that is not a number. An empty lat is thus 0 for the first question and missing
    // for the second.
    if (auto s = std::get_if<std::string>(&v); s && trim(*s).empty())
        return empty_is_zero ? std::optional<double>(0.0) : std::nullopt;
    return to_real(v);
}

// An empty choice would be invisible between two commas, so it is written as the word "empty": the
// list for gui_lang begins "empty, en, it".
std::string choices_text(const std::vector<std::string>& choices) {
    std::string out;
    for (size_t i = 0; i < choices.size(); ++i)
        out += (i ? ", " : "") + (choices[i].empty() ? std::string("empty") : choices[i]);
    return out;
}

// What a setting may hold, in the words of the reference document.
std::string range_text(const Option& o) {
    // The type decides first. The tests by name further down are for options declared as text
    // whose content is still restricted by check(), so a text option with a new rule needs a line
    // there.
    if (o.type == "int") {
        auto [min, max] = int_range(o.name);
        return std::to_string(min) + " to " + std::to_string(max);
    }
    if (o.type == "float") return "a decimal number (with a point)";
    if (o.type == "bool") return "yes or no";
    if (o.type == "choice") return "one of " + choices_text(o.choices);
    if (o.name == "call") return "3 to 6 letters, digits or -; may stay empty when node_url is set";
    if (o.name == "lat") return "a decimal number, -90 to 90";
    if (o.name == "lon") return "a decimal number, -180 to 180";
    return "any text";
}

}  // namespace

// The row order here is the order inside each group of the written file, the example and the
// reference page. A row's group must be an id from GROUPS(), because those texts are built group
// by group and would leave out a row with another id. Names are the keys of the derived maps and
// must be unique.
const std::vector<Option>& SCHEMA() {
    static const std::vector<std::string> langs = {"en", "it", "de", "es", "pt", "ru"};
    static const std::vector<std::string> langs_or_empty = [] {
        // Works on a copy, so the list used by `lang` does not gain the empty choice. The empty
        // entry is what lets gui_lang stay blank, which is also its default.
        auto list = langs;
        list.insert(list.begin(), "");
        return list;
    }();
    // The default must hold the kind its type word names (an LL literal for "int", 3.0 for
    // "float"), because _cast() returns it unconverted when a value cannot be read. A "choice" row
    // needs a list that contains its default, since unreadable() looks the list up with at().
    static const std::vector<Option> schema = {
        {"call", "text", "", "station", "Name of the station: assigned by the server, cannot be chosen", {}},
        {"sysop", "text", "", "station", "Callsign of the sysop, shown to the users", {}},
        {"admin", "text", "", "station", "Administrator callsigns (zone 9), separated by commas", {}},
        {"grid", "text", "", "station", "Locator of the station in the beacon (empty = from lat/lon)", {}},
        {"lat", "text", "0", "station", "Latitude of the station (weather and locator)", {}},
        {"lon", "text", "0", "station", "Longitude of the station", {}},
        {"place", "text", "", "station", "Name of the place in the weather bulletin", {}},
        {"freq", "text", "", "station", "Frequency the station works on, in MHz (example: 144.9750)", {}},
        {"port", "text", "auto", "modem", "Serial port of the radio in MERAK (auto = find it, empty = telnet only)", {}},
        {"baud", "int", 115200LL, "modem", "Speed of the serial port", {}},
        {"to", "text", "LAST", "modem", "Service destination when MODE SERVER is not used", {}},
        {"ack", "choice", "OFF", "modem", "Ask the terminals for acknowledgements", {"ON", "OFF"}},
        {"retry", "int", 4LL, "modem", "Retries before giving up (NO ACK)", {}},
        {"txdelay", "int", 0LL, "modem",
         "Milliseconds between carrier and data, to let an analogue repeater open (0 = direct)", {}},
        {"single", "bool", false, "modem", "One session at a time (radio without MODE SERVER)", {}},
        {"tcp", "int", 0LL, "modem", "TCP port for telnet connections (0 = off, the API is the way in for programs)", {}},
        {"resend_after", "int", 90LL, "modem",
         "Seconds without an answer after which the BBS sends the screen again (0 = never)", {}},
        {"radio_check", "int", 600LL, "modem",
         "Seconds of silence after which the radio is checked, and reset if it does not answer (0 = never)", {}},
        {"log_serial", "bool", true, "modem",
         "Write in the log everything that travels on the USB to the radio (to see what is going on)", {}},
        {"alert_every", "int", 600LL, "service", "Seconds between beacon and urgent-alert rounds", {}},
        {"beacon", "bool", true, "service", "Send the presence beacon", {}},
        {"beacon_every", "int", 0LL, "service",
         "Seconds between beacons during a range test (0 = normal rhythm, one minute)", {}},
        {"urgent_alerts", "bool", true, "service", "Call on the air whoever has unread urgent messages", {}},
        {"session_timeout", "int", 600LL, "service", "Seconds of silence before a session is closed", {}},
        {"bulletins", "bool", true, "service", "Download weather, propagation and earthquakes from the internet", {}},
        {"bulletin_every", "int", 1800LL, "service", "Seconds between two bulletin updates", {}},
        {"quake_alert_mag", "float", 3.0, "service",
         "Urgent message to ALL for an earthquake within 100 km from this magnitude (0 = off)", {}},
        {"auto_purge_days", "int", 0LL, "service", "Remove messages older than N days (0 = never)", {}},
        {"enroll", "bool", true, "service", "Give callsign and key to a new radio at first call", {}},
        {"api_port", "int", 8088LL, "api", "TCP port of the interface for other programs (0 = off)", {}},
        {"api_bind", "text", "0.0.0.0", "api",
         "Address it listens on (0.0.0.0 = the home network, 127.0.0.1 = this computer only)", {}},
        {"api_rate", "int", 6LL, "api", "Messages a minute allowed from the same address (0 = no limit)", {}},
        {"api_send_token", "text", "", "api", "Password to send messages (empty = anyone can, as on a public BBS)", {}},
        {"api_admin_token", "text", "", "api",
         "Password for the administration commands (empty = administration off)", {}},
        {"announce_port", "int", 8087LL, "api",
         "UDP port where the station announces itself, so the programs find it (0 = off)", {}},
        {"node_url", "text", NODE_URL, "node", "AZK server the station reports its address to (empty = do not report)", {}},
        {"node_token", "text", "", "node", "Token of this node, given by the AZK sysop (empty = the node stays private)", {}},
        {"node_poll", "int", 60LL, "node", "Seconds between two calls home: the station asks if there is work for it", {}},
        {"profile", "choice", "P", "screen", "Starting screen when the program sends no prefix", {"P", "S", "R"}},
        {"lang", "choice", "en", "screen", "Language of the BBS texts", langs},
        {"gui_lang", "choice", "", "screen", "Language of the sysop window (empty = same as the BBS)", langs_or_empty},
        {"welcome", "text", "", "screen", "Welcome line on top of the menu (empty = none)", {}},
        {"data", "text", "", "paths", "Data folder (empty = the one of the program)", {}},
        {"log_lines", "int", 500LL, "paths", "Log lines kept on screen", {}},
    };
    return schema;
}

// The order of these pairs is the order of the sections in the texts. Each id also needs an entry
// in GROUP_NOTE(), which is read with at() and would throw std::out_of_range without one.
const std::vector<std::pair<std::string, std::string>>& GROUPS() {
    static const std::vector<std::pair<std::string, std::string>> groups = {
        {"station", "Station"},
        {"modem", "Radio and modem"},
        {"service", "Service"},
        {"api", "Interface for other programs"},
        {"node", "Remote node"},
        {"screen", "Screens"},
        {"paths", "Data"},
    };
    return groups;
}

// Notes start in lower case because example_text() puts them in brackets after the title;
// reference_text() raises the first letter itself to make a sentence.
const std::map<std::string, std::string>& GROUP_NOTE() {
    static const std::map<std::string, std::string> notes = {
        {"station", "who the BBS is and where it stands"},
        {"modem", "the radio and the link"},
        {"service", "what it does by itself"},
        {"api", "how other programs talk to it"},
        {"node", "the station reports its address to the AZK server and asks for work"},
        {"screen", "how it looks"},
        {"paths", "where it keeps its things"},
    };
    return notes;
}

// Nothing compares these names with the table, so an option renamed in SCHEMA() has to be renamed
// here by hand or is_base() stops recognising it.
const std::set<std::string>& BASE() {
    static const std::set<std::string> base = {"call", "sysop",     "lat",      "lon",  "place",  "freq",
                                               "beacon", "bulletins", "lang", "gui_lang", "welcome"};
    return base;
}

// Built once, on first use, then shared. config::read() starts from a copy of this map, which is
// why its result holds every option even when the file names few or none.
const Conf& DEFAULTS() {
    static const Conf defaults = derive<Conf>([](const Option& o) { return o.def; });
    return defaults;
}

// Besides giving the type, this map is the test for whether an option exists: the reader and the
// writer in file.cpp use it to separate schema options from unknown keys.
const std::map<std::string, std::string>& TYPES() {
    static const auto types = derive<std::map<std::string, std::string>>([](const Option& o) { return o.type; });
    return types;
}

const std::map<std::string, std::string>& HELP() {
    static const auto help = derive<std::map<std::string, std::string>>([](const Option& o) { return o.help; });
    return help;
}

// Options without a list have no entry, so a search has to allow for a miss, as choice_of() does.
const std::map<std::string, std::vector<std::string>>& CHOICES() {
    static const auto choices = [] {
        std::map<std::string, std::vector<std::string>> out;
        for (const Option& o : SCHEMA())
            if (!o.choices.empty()) out.emplace(o.name, o.choices);
        return out;
    }();
    return choices;
}

bool is_base(const std::string& name) { return BASE().count(name) > 0; }

std::string as_text(const ConfValue& value) {
    if (auto s = std::get_if<std::string>(&value)) return *s;
    if (auto b = std::get_if<bool>(&value)) return *b ? "yes" : "no";
    if (auto i = std::get_if<long long>(&value)) return std::to_string(*i);
    char buf[64];
    // Without a precision, to_chars writes the shortest digits that read back as the same double.
    // A very large number comes out with an exponent, as in 1e+20, and the "e" then keeps the ".0"
    // below from being added.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::get<double>(value));
    std::string out(buf, ec == std::errc() ? end : buf);
    // Shortest form that still reads as a floating-point number: 3.0, not 3.
    if (out.find_first_not_of("-0123456789") == std::string::npos) out += ".0";
    return out;
}

// Converts a value of any kind to the kind its option declares, falling back instead of failing. A
// name outside the table is handled as text. Ranges are not looked at: 99999 for tcp is kept as a
// number, and check() is what refuses it.
ConfValue _cast(const std::string& name, const ConfValue& value) {
    auto t = TYPES().find(name);
    const std::string type = t == TYPES().end() ? "text" : t->second;
    if (type == "int") {
        if (auto i = to_integer(value)) return *i;
        return default_of(name);
    }
    if (type == "float") {
        // An infinity or NaN falls back to the default like a word would, so a float option leaves
        // here finite.
        if (auto d = to_real(value); d && std::isfinite(*d)) return *d;
        return default_of(name);
    }
    // A word that is neither yes nor no becomes false, not the default: beacon is on by default,
    // but "maybe" turns it off.
    if (type == "bool") return to_flag(value);
    std::string text = trim(as_text(value));
    // For ack, "on" becomes "ON", and a word outside the list becomes the default "OFF".
    if (type == "choice") return choice_of(name, text).value_or(as_text(default_of(name)));
    return text;
}

// Has to judge values the way _cast() converts them, or the reader would warn about a value it
// took or stay silent about one it replaced. The phrase lands in the middle of the line built by
// doubt(), as in "riga 5: retry = x non e' un numero intero: uso 4", so it has no capital and no
// full stop.
std::string unreadable(const std::string& name, const std::string& value) {
    auto t = TYPES().find(name);
    if (t == TYPES().end()) return "";
    const std::string& type = t->second;
    if (type == "int" && !strict_integer(value)) return "non e' un numero intero";
    if (type == "float") {
        auto d = to_real(value);
        if (!d || !std::isfinite(*d)) return "non e' un numero";
    }
    // Two questions are needed because to_flag() answers false both for "off" and for a word it
    // does not know; the second is the one to report.
    if (type == "bool" && !to_flag(value) && !is_no(value)) return "non e' ne' si' ne' no";
    if (type == "choice" && !choice_of(name, trim(value))) {
        std::string list;
        // at() relies on each "choice" option having a list. The empty choice is shown as "vuoto".
        for (const std::string& c : CHOICES().at(name)) list += (list.empty() ? "" : ", ") + (c.empty() ? "vuoto" : c);
        return "non e' tra " + list;
    }
    return "";
}

// Accepts a value of any kind, so a flag reads as "yes" or "no". Blanks around a text are kept;
// check() trims the result where they matter.
std::string text(const Conf& conf, const std::string& name) { return as_text(value_or_default(conf, name)); }

// Falls back twice: a missing key takes the default, and so does a value that is no whole number.
// With retry set to the text "abc" the result is 4. A key unknown to the schema gives 0.
long long integer(const Conf& conf, const std::string& name) {
    if (auto i = to_integer(value_or_default(conf, name))) return *i;
    return to_integer(default_of(name)).value_or(0);
}

// Takes the same two steps as integer(), with 0.0 when the default is no number either, as for an
// unknown key.
double real(const Conf& conf, const std::string& name) {
    if (auto d = to_real(value_or_default(conf, name))) return *d;
    return to_real(default_of(name)).value_or(0.0);
}

// The default applies when the key is missing. A value that is present but not understood counts
// as no, even for an option that is on by default.
bool flag(const Conf& conf, const std::string& name) { return to_flag(value_or_default(conf, name)); }

// Returns one message for each problem, and an empty list when the settings pass; `conf` is left
// as it is. Each message begins with the option name, and those about a single option put a colon
// right after it, which the last loop depends on to avoid reporting a setting twice.
std::vector<std::string> check(const Conf& conf) {
    std::vector<std::string> problems;
    std::string call = trim(text(conf, "call"));
    // node_url has a default that is not empty, so a map without that key still lets `call` stay
    // blank. The name becomes mandatory once node_url is set to an empty text.
    bool server_names_it = call.empty() && !trim(text(conf, "node_url")).empty();
    if (!server_names_it && !valid_call(call))
        problems.push_back(
            "call: metti il nominativo della BBS (3-6 caratteri, lettere e cifre), oppure lascialo vuoto e "
            "mettici un node_url: te lo da' il server");

    // Empty counts as 0 here, so a position left blank is caught like the default 0/0. Both must
    // be near zero: latitude 0 with longitude 9.2 is a real place and passes.
    auto lat = coordinate(conf, "lat", true), lon = coordinate(conf, "lon", true);
    if (lat && lon && std::fabs(*lat) < 0.01 && std::fabs(*lon) < 0.01)
        problems.push_back("lat/lon: metti la posizione della stazione, servono per meteo e locator");

    // A missing port reads as "auto" and passes; the text has to be set empty, with tcp at 0, for
    // this to fire.
    if (trim(text(conf, "port")).empty() && integer(conf, "tcp") == 0)
        problems.push_back("port/tcp: senza porta seriale e senza porta TCP la BBS non ascolta da nessuna parte");

    // Here an empty text is not a number, so a blank latitude is reported even when the longitude
    // is good.
    for (const char* name : {"lat", "lon"})
        if (!coordinate(conf, name, false)) problems.push_back(std::string(name) + ": deve essere un numero (es. 41.64)");

    if (integer(conf, "alert_every") < ALERT_EVERY_MIN)
        problems.push_back("alert_every: almeno 60 secondi, o il canale resta occupato");
    if (long long r = integer(conf, "retry"); r < 0 || r > RETRY_MAX) problems.push_back("retry: da 0 a 9");
    if (long long d = integer(conf, "txdelay"); d < 0 || d > TXDELAY_MAX)
        problems.push_back("txdelay: da 0 a 2000 millisecondi");

    // Values out of range would otherwise be taken as they are: a port wrapped modulo 65536, every
    // session cut off at once, a locator made of letters outside the grid.
    for (const char* name : {"tcp", "api_port", "announce_port"})
        if (long long p = integer(conf, name); p < 0 || p > PORT_MAX)
            problems.push_back(std::string(name) + ": porta da 0 a 65535 (0 = spenta)");
    // This covers the lower end; a number of seconds above INT_MAX is caught by the last loop.
    if (integer(conf, "session_timeout") < SESSION_TIMEOUT_MIN)
        problems.push_back("session_timeout: almeno 1 secondo, o ogni sessione si chiude subito");
    // A coordinate that is not a number gives nothing and is skipped, since the loop over lat and
    // lon has already reported it.
    if (auto v = coordinate(conf, "lat", true); v && std::fabs(*v) > 90) problems.push_back("lat: da -90 a 90");
    if (auto v = coordinate(conf, "lon", true); v && std::fabs(*v) > 180) problems.push_back("lon: da -180 a 180");

    // Every whole-number setting is a count, a time or a port, kept by the station in an int: below
    // zero, or past the int's range where it would wrap, it means something else entirely (a purge
    // of every message, a session cut at once, a bulletin fetch without pause). Told once for a
    // setting that a rule above already refused.
    for (const Option& o : SCHEMA()) {
        if (o.type != "int") continue;
        // The continue belongs to the loop over the options: a value in range needs no message,
        // and the lines below run for the others.
        if (long long v = integer(conf, o.name); v >= 0 && v <= INT_MAX) continue;
        const std::string head = o.name + ":";
        // The colon in `head` makes the prefix match a whole name, so a message about one option
        // cannot hide another whose name merely starts the same way. With retry at -1, "retry: da
        // 0 a 9" is already there and nothing is added.
        if (std::none_of(problems.begin(), problems.end(), [&](const std::string& p) { return p.rfind(head, 0) == 0; }))
            problems.push_back(head + " da 0 a " + std::to_string(INT_MAX));
    }
    return problems;
}

std::string example_text() {
    // The section line has to come before the options, because parse() refuses a file with an
    // option ahead of any section.
    std::string out =
        "; AZK BBS - configuration (copy this as bbs.conf in the data folder).\n"
        "; Every key works as a command line option too, and the command line wins.\n"
        "; The values below are the defaults: change the ones of your own station.\n"
        "\n"
        "[bbs]\n";
    for (const auto& [group, title] : GROUPS()) {
        out += "\n;; --- " + title + " (" + GROUP_NOTE().at(group) + ")\n";
        for (const Option& o : SCHEMA()) {
            // The data option is left out on purpose of the example, while compose() and the table
            // in reference_text() include it.
            if (o.group != group || o.name == "data") continue;
            std::string help = o.help;
            if (!o.choices.empty()) help += " [" + choices_text(o.choices) + "]";
            // The default goes out without the quoting that file_value() applies, so a default in
            // the table must be plain text: one with " ;" inside or a double quote in front would
            // not read back as itself. pad() does not shorten, so a default longer than 12
            // characters just pushes its comment to the right.
            out += pad(o.name, 16) + " = " + pad(as_text(o.def), 12) + " ; " + help + "\n";
        }
    }
    return out;
}

std::string reference_text() {
    // Much of this prose restates rules kept in code: the file syntax in parse(), the fallbacks in
    // _cast(), the backup in config::write() and the start-up rules in check(). A change to one of
    // those needs the matching sentence changed here, as nothing derives it.
    std::string out =
        "# bbs.conf: every option\n"
        "\n"
        "<!-- Made from the option table by `build/conf_doc > docs/configurazione.md`; a test compares the two. -->\n"
        "\n"
        "A station reads its settings from `bbs.conf` in its data folder (`--data`), or from the file that\n"
        "`--conf` names. A short file for a first station is `docs/bbs.conf.example`; the end of this page\n"
        "lists every option with its default, as a file.\n"
        "\n"
        "## The file\n"
        "\n"
        "- The options live in the section `[bbs]`: one `name = value` a line (`name: value` works too).\n"
        "  Other sections are ignored.\n"
        "- Names are case-insensitive and `-` counts as `_` (`Api-Port` is `api_port`).\n"
        "- Lines beginning with `;` or `#` are comments; so is the rest of a line after a blank and `;` or\n"
        "  `#`. A value in double quotes keeps its blanks and comment signs.\n"
        "- A line that begins with a blank continues the value of the line above.\n"
        "- The same option twice, the same section twice, a line without `=` or `:`, an option before\n"
        "  `[bbs]` or text that is not UTF-8 make the file broken: the station then takes none of it, and\n"
        "  its start fails with a line that names the broken line (\"non si legge (riga N: ...)\").\n"
        "- A name that is no option, and a value its option cannot read (a word where a number belongs,\n"
        "  a choice outside its list), each give one warning line at the start saying what is used\n"
        "  instead: the default for numbers and choices, `no` for a yes/no option.\n"
        "- When the station or the console rewrites the file (for instance when the central server gives\n"
        "  the station its name), the old file is kept as `bbs.conf.bak_YYYYmmdd_HHMMSS`, and the new one\n"
        "  is laid out as the table below, with the help texts as comments. Unknown keys are kept.\n"
        "\n"
        "## What the start checks\n"
        "\n"
        "A station does not start, and says what to correct, when: `call` is not 3 to 6 letters, digits or\n"
        "`-` (an empty `call` passes when `node_url` is set: the central server gives the name); `lat` and\n"
        "`lon` are both 0 or not numbers; `port` is empty and `tcp` is 0 (nowhere to listen); a whole\n"
        "number is outside its range below.\n";
    for (const auto& [group, title] : GROUPS()) {
        std::string note = GROUP_NOTE().at(group);
        // The cast to unsigned char matters: toupper() is undefined for a negative char, which a
        // byte above 0x7F can be. `note` is a copy, so the shared map keeps its lower-case text.
        note[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(note[0])));
        out += "\n## " + title + "\n\n" + note + ".\n\n";
        out += "| Option | Type | Default | Range | Effect |\n|---|---|---|---|---|\n";
        for (const Option& o : SCHEMA()) {
            if (o.group != group) continue;
            const std::string def = as_text(o.def);
            // Cells are joined without escaping, so a "|" in a help text would split the row. An
            // empty default is written as a bare word, since two backticks with nothing between
            // them would show no value.
            out += "| `" + o.name + "` | " + o.type + " | " + (def.empty() ? "empty" : "`" + def + "`") + " | " +
                   range_text(o) + " | " + o.help + " |\n";
        }
    }
    // The block is the same text example_text() gives on its own, so a change to the example also
    // changes the end of this page.
    out += "\n## Every option with its default\n\n```ini\n" + example_text() + "```\n";
    return out;
}

}  // namespace azk::config
