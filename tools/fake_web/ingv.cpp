// The earthquake event service (FDSN event query, text format): the recorded events filtered by
// the query as the real service does (start time, circle around a point, smallest magnitude,
// most recent first, limit), 204 when nothing matches. Recorded lines that are not events pass
// through untouched, so a test can show the station a damaged answer.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>

#include "fake_web.hpp"

namespace {

struct Event {
    std::string line, time;
    double lat = 0, lon = 0, mag = 0;
};

// Splits at each bar and keeps empty fields. getline yields nothing after a final bar, so the
// empty last field is added by hand: "a|b|" gives three fields, and an empty line gives none.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::string f;
    std::istringstream in(line);
    while (std::getline(in, f, '|')) out.push_back(f);
    if (!line.empty() && line.back() == '|') out.emplace_back();
    return out;
}

// True only when the whole text is a number. For "3.5x" it returns false, yet out already holds
// 3.5, so callers must go by the result and not by out.
bool number(const std::string& text, double& out) {
    try {
        size_t used = 0;
        out = std::stod(text, &used);
        return used == text.size();
    } catch (const std::exception&) {
        return false;
    }
}

// Great-circle distance by the haversine formula, with the coordinates in degrees and a mean Earth
// radius of 6371 km.
double distance_km(double lat1, double lon1, double lat2, double lon2) {
    const double r = std::numbers::pi / 180;
    double h = std::pow(std::sin((lat2 - lat1) * r / 2), 2) +
               std::cos(lat1 * r) * std::cos(lat2 * r) * std::pow(std::sin((lon2 - lon1) * r / 2), 2);
    return 2 * 6371.0 * std::asin(std::sqrt(h));
}

fake_web::Answer query(const std::string& recorded, const httplib::Request& req) {
    if (req.get_param_value("format") != "text") return {400, "Error 400: only format=text is served here\n"};
    auto param = [&](const char* name, double& out) {
        return req.has_param(name) && number(req.get_param_value(name), out);
    };
    double lat = 0, lon = 0, radius = 0, minmag = 0, limit = 0;
    // The circle applies only when all three parameters parse; if one is absent or malformed,
    // events are not filtered by place.
    bool around = param("lat", lat) && param("lon", lon) && param("maxradiuskm", radius);
    bool with_minmag = param("minmag", minmag), with_limit = param("limit", limit);
    const std::string start = req.get_param_value("starttime");

    std::string header;
    std::vector<std::string> others;
    std::vector<Event> events;
    std::istringstream in(recorded);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line[0] == '#') {
            header = line;
            continue;
        }
        auto f = fields(line);
        Event e{line, f.size() > 1 ? f[1] : "", 0, 0, 0};
        // A line with fewer than 13 fields, or with a latitude, longitude or magnitude that does
        // not parse, skips the filters and the limit.
        if (f.size() < 13 || !number(f[2], e.lat) || !number(f[3], e.lon) || !number(f[10], e.mag)) {
            others.push_back(line);
            continue;
        }
        // Times are compared as text, which follows time order only while both sides share one
        // layout. A bare date sorts before any time on that day, so "2024-05-01" keeps
        // "2024-05-01T00:00:00".
        if (!start.empty() && e.time < start) continue;
        if (around && distance_km(lat, lon, e.lat, e.lon) > radius) continue;
        if (with_minmag && e.mag < minmag) continue;
        events.push_back(e);
    }
    // Events with equal times keep their recorded order.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.time > b.time; });
    // The sign is checked before the cast because converting a negative double to size_t is
    // undefined. A limit of 2.7 keeps two events.
    if (with_limit && limit >= 0 && events.size() > static_cast<size_t>(limit)) events.resize(static_cast<size_t>(limit));
    if (events.empty() && others.empty()) return {204, ""};
    std::string body = header.empty() ? "" : header + "\n";
    for (const Event& e : events) body += e.line + "\n";
    for (const std::string& line : others) body += line + "\n";
    return {200, body};
}

const bool added =
    fake_web::add_service({"ingv", {{"/fdsnws/event/1/query", "ingv/events.txt", "text/plain", query}}});

}  // namespace
