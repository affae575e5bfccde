// Earthquakes near the station: the event query, the list bulletin and the alert check.
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <numbers>

#include <fmt/printf.h>

#include "azkbbs/bulletins.hpp"
#include "azkbbs/bulletins/internal.hpp"

namespace fs = std::filesystem;

namespace azk {

using bulletins_detail::split;

namespace {

constexpr const char* ALERTED_FILE = "quake_alerted.json";
// The highest field read is number 12, the place, so a usable line has at least 13.
constexpr size_t MIN_FIELDS = 13;

std::string utc(const char* format, double t) {
    time_t secs = static_cast<time_t>(std::floor(t));
    struct tm tmv;
    gmtime_r(&secs, &tmv);
    char buf[64];
    return std::string(buf, strftime(buf, sizeof buf, format, &tmv));
}

// Seconds since the epoch of a UTC "%Y-%m-%dT%H:%M:%S" (what follows the seconds is ignored).
std::optional<double> da_utc(const std::string& text) {
    if (text.size() < 19) return std::nullopt;
    // Nineteen characters are exactly "2026-12-15T08:00:00". Cutting there drops any fraction, and
    // the parse must then end at the end of the text.
    const std::string head = text.substr(0, 19);
    struct tm tmv{};
    const char* end = strptime(head.c_str(), "%Y-%m-%dT%H:%M:%S", &tmv);
    if (!end || *end) return std::nullopt;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    return static_cast<double>(timegm(&tmv));
}

// The place of an event as the radio shows it: ASCII, "10 km N" written "10km N", and when too
// long the province in brackets dropped first, then cut to the screen.
std::string dove(const std::string& description) {
    std::string d = ascii_radio(description);
    // Only the space before "km" goes, and the search resumes after the unit, so every distance in
    // the text is joined.
    for (size_t at = d.find(" km "); at != std::string::npos; at = d.find(" km ", at + 3)) d.erase(at, 1);
    d = trim(d);
    if (d.empty()) return "-";
    // "10km NE Campotosto (AQ)" has 23 characters and becomes "10km NE Campotosto", 18. A closing
    // bracket with no opening one is dropped alone, and `fit` cuts what is still too long.
    if (utf8_length(d) > COLS && d.back() == ')') {
        size_t open = d.rfind(" (");
        d = trim(open == std::string::npos ? d.substr(0, d.size() - 1) : d.substr(0, open));
    }
    return fit(d, COLS);
}

}  // namespace

double km_fra(double lat1, double lon1, double lat2, double lon2) {
    const double rad = std::numbers::pi / 180;
    double dlat = (lat2 - lat1) * rad, dlon = (lon2 - lon1) * rad;
    double a = std::pow(std::sin(dlat / 2), 2) + std::cos(lat1 * rad) * std::cos(lat2 * rad) * std::pow(std::sin(dlon / 2), 2);
    // Haversine formula, where 12742 is twice the Earth's mean radius of 6371 km: one degree of
    // latitude gives about 111.2 km. The cap at 1 keeps a rounding excess from making asin return
    // NaN.
    return 12742.0 * std::asin(std::sqrt(std::min(1.0, a)));
}

std::string ascii_radio(std::string_view text) {
    std::string out;
    utf8proc_uint8_t* decomposed = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                      static_cast<utf8proc_ssize_t>(text.size()), &decomposed,
                                      static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT));
    // utf8proc_map allocates its result with malloc and leaves it to the caller; after a failure
    // the pointer is null, which free accepts.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(decomposed, std::free);
    // Text that is not UTF-8 cannot be decomposed; its ASCII bytes still are what they are.
    std::string_view source =
        n >= 0 ? std::string_view(reinterpret_cast<const char*>(decomposed), static_cast<size_t>(n)) : text;
    // Decomposed, an accented "i" is a plain "i" followed by a combining mark. Every byte of a
    // multi-byte UTF-8 character is 0x80 or more, so the mark goes and the letter stays.
    for (char c : source)
        if (static_cast<unsigned char>(c) < 0x80) out += c;
    return out;
}

std::vector<Scossa> Bulletins::eventi_ingv(int hours, const Query& filters) {
    auto here_lat = parse_number(lat), here_lon = parse_number(lon);
    if (!here_lat || !here_lon) throw std::runtime_error("la posizione della stazione non e' un numero");
    Query q{{"starttime", utc("%Y-%m-%dT%H:%M:%S", Clock::now() - hours * 3600.0)},
            {"lat", fmt::sprintf("%.4f", *here_lat)},
            {"lon", fmt::sprintf("%.4f", *here_lon)},
            {"maxradiuskm", std::to_string(QUAKE_KM)},
            {"orderby", "time"},
            {"format", "text"}};
    q.insert(q.end(), filters.begin(), filters.end());
    const std::string answer = http_text(get_a(con_query(ingv_url + "/fdsnws/event/1/query", q)));

    std::vector<Scossa> events;
    int unreadable = 0;
    for (std::string line : split(answer, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank lines and "#" header lines are not counted as unreadable, so an empty answer means
        // no earthquakes rather than an error.
        if (trim(line).empty() || line[0] == '#') continue;
        auto f = split(line, '|');
        std::optional<double> when, ev_lat, ev_lon, depth, mag;
        // On a line with too few fields the optionals stay empty, and the test below counts it as
        // unreadable.
        if (f.size() >= MIN_FIELDS) {
            when = da_utc(f[1]);
            ev_lat = parse_number(f[2]);
            ev_lon = parse_number(f[3]);
            // A blank depth counts as 0 km so the event is not lost; text that is not a number
            // still rejects the line.
            depth = trim(f[4]).empty() ? std::optional<double>(0.0) : parse_number(f[4]);
            mag = parse_number(f[10]);
        }
        // Depths beyond any earthquake's would not fit the record.
        if (!when || !ev_lat || !ev_lon || !depth || !mag || std::fabs(*depth) > 1e6) {
            ++unreadable;
            continue;
        }
        Scossa s;
        s.id = trim(f[0]);
        s.quando = Clock::format("%d/%m %H:%M", *when);
        s.mag = std::max(0.0, *mag);
        s.prof = static_cast<int>(std::nearbyint(*depth));
        // The search reaches 100 km but the list has room for two digits, so an event at 100 km
        // shows as 99.
        s.km = static_cast<int>(std::min(99.0, std::nearbyint(km_fra(*here_lat, *here_lon, *ev_lat, *ev_lon))));
        s.dove = dove(f[12]);
        events.push_back(std::move(s));
    }
    if (unreadable > 0) {
        // An answer made only of lines that are not events (a maintenance page) is not "no earthquakes".
        if (events.empty()) throw std::runtime_error(fmt::sprintf("risposta illeggibile (%d righe)", unreadable));
        if (log) log(fmt::sprintf("terremoti: %d righe della risposta illeggibili, saltate", unreadable));
    }
    return events;
}

Bulletins::Lines Bulletins::righe_quake() {
    auto events = eventi_ingv(QUAKE_DAYS * 24, {{"limit", std::to_string(QUAKE_MAX)},
                                                 {"minmag", fmt::sprintf("%.1f", QUAKE_LIST_MINMAG)}});
    // The title comes out as "Quakes M2+ 100km 7d". Each event adds two lines, and the first fills
    // the screen exactly: "15/12 08:00 M3.4 12km" is 21 characters.
    Lines lines{fmt::sprintf("Quakes M%g+ %dkm %dd", QUAKE_LIST_MINMAG, QUAKE_KM, QUAKE_DAYS)};
    for (const Scossa& s : events) {
        lines.push_back(fmt::sprintf("%s M%.1f %2dkm", s.quando, s.mag, s.km));
        lines.push_back(s.dove);
    }
    if (events.empty()) lines.push_back(fmt::sprintf("None in %d days.", QUAKE_DAYS));
    return lines;
}

std::vector<std::string> Bulletins::avvisate() const {
    std::vector<std::string> ids;
    auto text = read_whole_file((fs::path(dir) / ALERTED_FILE).string());
    if (!text) return ids;
    // Parsing without exceptions turns a damaged file into a value that is not an array, so it
    // counts as no alerts sent, like a missing file.
    auto list = nlohmann::json::parse(*text, nullptr, false);
    if (!list.is_array()) return ids;
    for (auto& id : list)
        if (id.is_string()) ids.push_back(id.get<std::string>());
    return ids;
}

void Bulletins::salva_avvisate(const std::vector<std::string>& ids) {
    // New identifiers are appended, so the oldest stand first and are the ones dropped: with 205,
    // the first 5 go.
    size_t from = ids.size() > QUAKE_ALERTED_MAX ? ids.size() - QUAKE_ALERTED_MAX : 0;
    nlohmann::json list(std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(from), ids.end()));
    try {
        bulletins_detail::write_whole(fs::path(dir) / ALERTED_FILE, list.dump());
    } catch (const std::exception& e) {
        if (log) log(fmt::sprintf("scosse avvisate non salvate: %s", e.what()));
    }
}

int Bulletins::controlla_scosse() {
    if (!enabled.load() || !on_quake || alert_mag.load() <= 0) return 0;
    // The identifiers are read from disk at each check, so a restart does not repeat alerts
    // already sent.
    std::vector<std::string> ids = avvisate();
    auto events = eventi_ingv(QUAKE_ALERT_HOURS, {{"minmag", fmt::sprintf("%.1f", alert_mag.load())}});
    int sent = 0;
    try {
        // The events arrive most recent first; walking backwards sends the alerts in the order the
        // shocks happened.
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            // An event without an identifier could not be remembered and would go out at every
            // check, so it is skipped.
            if (it->id.empty() || std::find(ids.begin(), ids.end(), it->id) != ids.end()) continue;
            // Only an alert that really went out is remembered. A refused one is tried again at
            // the next checks while the event is within the last three hours.
            if (on_quake(*it)) {
                ids.push_back(it->id);
                ++sent;
            }
        }
    } catch (...) {
        // The alerts that already went out are never sent again, whatever failed after them.
        if (sent) salva_avvisate(ids);
        throw;
    }
    if (sent) {
        // Saved before the download below, so stopping during it cannot lose the identifiers. The
        // list is then refreshed to show the new event; a failure there does not change the count
        // returned.
        salva_avvisate(ids);
        for (const Sorgente& s : sorgenti())
            if (s.name == "quake")
                if (auto error = aggiorna(s); error && log && !stopping_.load())
                    log(fmt::sprintf("bollettino quake: %s", *error));
    }
    return sent;
}

}  // namespace azk
