// The downloads of the weather and propagation bulletins, and storing what any download brought.
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/printf.h>

#include "azkbbs/bulletins.hpp"
#include "azkbbs/bulletins/internal.hpp"

using nlohmann::json;

namespace azk {

namespace {

// A value of a service's answer as an error message may quote it: a structure only by its kind,
// since the answer may nest one deeper than any walk over it could go.
std::string citazione(const json& value) { return value.is_structured() ? value.type_name() : value.dump(); }

// A number of a service's answer, given as a JSON number or a numeric text; throws otherwise.
double numero(const json& value, const char* what) {
    if (value.is_number()) {
        double v = value.get<double>();
        if (std::isfinite(v)) return v;
    } else if (value.is_string()) {
        if (auto v = parse_number(value.get<std::string>())) return *v;
    }
    throw std::runtime_error(fmt::sprintf("%s non numerico: %s", what, citazione(value)));
}

// Day/month and hour:minute of an ISO local time ("2026-12-15T08:00..." gives "15/12 08:00").
std::string giorno_ora(const std::string& iso) {
    static constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd";  // d: a digit
    bool ok = iso.size() >= SHAPE.size();
    for (size_t i = 0; ok && i < SHAPE.size(); ++i)
        ok = SHAPE[i] == 'd' ? std::isdigit(static_cast<unsigned char>(iso[i])) != 0 : iso[i] == SHAPE[i];
    if (!ok) throw std::runtime_error("ora non valida: " + iso);
    return iso.substr(8, 2) + "/" + iso.substr(5, 2) + " " + iso.substr(11, 5);
}

// The longest error text of a download that goes to the log: the message may quote the answer.
constexpr size_t ERROR_MAX_CHARS = 200;

const char* const DOW[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const VENTI[] = {"N", "NE", "E", "SE", "S", "SO", "O", "NO"};

// The short word of a WMO weather code; "-" for a code outside the table.
std::string wmo(const json& code) {
    static const std::map<int, const char*> words = {
        {0, "clear"},    {1, "p.cloudy"}, {2, "cloudy"},  {3, "overcast"}, {45, "fog"},       {48, "fog"},
        {51, "drizzle"}, {53, "drizzle"}, {55, "drizzle"}, {61, "rain"},   {63, "rain"},      {65, "rain+"},
        {71, "snow"},    {73, "snow"},    {75, "snow+"},  {80, "showers"}, {81, "showers"},   {82, "showers+"},
        {95, "storm"},   {96, "storm"},   {99, "storm+"},
    };
    double c = numero(code, "weather_code");
    if (c != std::floor(c) || std::fabs(c) > 1000) return "-";
    auto it = words.find(static_cast<int>(c));
    return it == words.end() ? "-" : it->second;
}

// The direction word of a wind from `degrees`: sectors of 45 degrees centred on each word.
std::string vento(double degrees) {
    double sector = std::fmod(std::floor((degrees + 22.5) / 45), 8);
    if (sector < 0) sector += 8;
    return VENTI[static_cast<int>(sector)];
}

// The weekday of an ISO date ("2026-12-15").
std::string giorno_settimana(const std::string& date) {
    int y = 0;
    unsigned m = 0, d = 0;
    char tail = 0;
    if (std::sscanf(date.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3)
        throw std::runtime_error("data non valida: " + date);
    std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
    if (!ymd.ok()) throw std::runtime_error("data non valida: " + date);
    return DOW[std::chrono::weekday(std::chrono::sys_days(ymd)).iso_encoding() - 1];
}

// The record of `records` with the greatest time_tag (compared as text; the first of equals).
const json& piu_recente(const json& records, const char* what) {
    if (!records.is_array() || records.empty()) throw std::runtime_error(fmt::sprintf("%s: nessun dato", what));
    const json* best = nullptr;
    for (const json& r : records) {
        const std::string& tag = r.at("time_tag").get_ref<const std::string&>();
        if (!best || tag > best->at("time_tag").get_ref<const std::string&>()) best = &r;
    }
    return *best;
}

// A NOAA scale value as the service gives it.
std::string scala(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return v.dump();
    if (v.is_null()) return "-";
    throw std::runtime_error("scala non valida: " + citazione(v));
}

}  // namespace

Richiesta Bulletins::get_a(const std::string& url) const {
    return {.url = url, .headers = {{"User-Agent", "azk-bbs/1.0"}}, .timeout = timeout, .annulla = &stopping_};
}

std::vector<Bulletins::Sorgente> Bulletins::sorgenti() {
    return {{"meteo", [this] { return righe_meteo(); }},
            {"prop", [this] { return righe_prop(); }},
            {"quake", [this] { return righe_quake(); }}};
}

std::optional<std::string> Bulletins::aggiorna(const Sorgente& s) {
    Lines lines;
    try {
        lines = s.fetch();
    } catch (const std::exception& e) {
        return utf8_prefix(e.what(), ERROR_MAX_CHARS);
    }
    std::lock_guard<std::mutex> saving(salva_lock_);
    {
        std::lock_guard<std::mutex> g(lock);
        *lista(s.name) = lines;
        stamp[s.name] = Clock::format_now("%H:%M");
    }
    save_cache(s.name, lines);
    return std::nullopt;
}

Bulletins::Lines Bulletins::righe_meteo() {
    const json answer = http_json(get_a(con_query(
        meteo_url + "/v1/forecast",
        {{"latitude", lat},
         {"longitude", lon},
         {"current", "temperature_2m,relative_humidity_2m,wind_speed_10m,wind_direction_10m,pressure_msl,weather_code"},
         {"daily", "temperature_2m_max,temperature_2m_min,precipitation_sum,weather_code"},
         {"timezone", "auto"},
         {"forecast_days", "3"},
         {"wind_speed_unit", "kmh"}})));
    const json& now = answer.at("current");
    const json& daily = answer.at("daily");

    double rh = std::trunc(numero(now.at("relative_humidity_2m"), "relative_humidity_2m"));
    if (std::fabs(rh) > std::numeric_limits<int>::max()) throw std::runtime_error("relative_humidity_2m fuori scala");
    Lines lines{
        fmt::sprintf("%s %s", utf8_prefix(trim(place), 9), giorno_ora(now.at("time").get<std::string>())),
        fmt::sprintf("T %.0fC RH %d%% %s%.0fkmh", numero(now.at("temperature_2m"), "temperature_2m"),
                     static_cast<int>(rh), vento(numero(now.at("wind_direction_10m"), "wind_direction_10m")),
                     numero(now.at("wind_speed_10m"), "wind_speed_10m")),
        fmt::sprintf("%.0f hPa %s", numero(now.at("pressure_msl"), "pressure_msl"), wmo(now.at("weather_code"))),
    };
    const json& days = daily.at("time");
    if (!days.is_array()) throw std::runtime_error("daily.time non e' una lista");
    for (size_t i = 0; i < days.size(); ++i) {
        lines.push_back(fmt::sprintf("%s %.0f/%.0f %.0fmm %s", giorno_settimana(days[i].get<std::string>()),
                                     numero(daily.at("temperature_2m_min").at(i), "temperature_2m_min"),
                                     numero(daily.at("temperature_2m_max").at(i), "temperature_2m_max"),
                                     numero(daily.at("precipitation_sum").at(i), "precipitation_sum"),
                                     wmo(daily.at("weather_code").at(i))));
    }
    return lines;
}

Bulletins::Lines Bulletins::righe_prop() {
    const json kp_records = http_json(get_a(swpc_url + "/products/noaa-planetary-k-index.json"));
    const json flux_records = http_json(get_a(swpc_url + "/json/f107_cm_flux.json"));
    const json scales = http_json(get_a(swpc_url + "/products/noaa-scales.json"));

    const json& kp_record = piu_recente(kp_records, "indice K");
    double kp = numero(kp_record.at("Kp"), "Kp");
    double sfi = numero(piu_recente(flux_records, "flusso solare").at("flux"), "flux");
    const json& today = scales.at("0");

    const char* hf = sfi >= 150 && kp < 4   ? "HF great, 10-15m open"
                     : sfi >= 110 && kp < 4 ? "HF good, 20m reliable"
                     : kp >= 5              ? "geomag storm: HF poor"
                                            : "HF fair, 40-20m";
    return {
        fmt::sprintf("Propag. %sz", giorno_ora(kp_record.at("time_tag").get<std::string>())),
        fmt::sprintf("SFI %.0f  Kp %.1f", sfi, kp),
        fmt::sprintf("R%s S%s G%s (NOAA)", scala(today.at("R").at("Scale")), scala(today.at("S").at("Scale")),
                     scala(today.at("G").at("Scale"))),
        hf,
    };
}

}  // namespace azk
