// The bulletin folder: the object's construction, the cache files and the sysop's notices.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/printf.h>

#include "azkbbs/bulletins.hpp"
#include "azkbbs/bulletins/internal.hpp"

namespace fs = std::filesystem;

namespace azk {

namespace bulletins_detail {

// The empty piece after a final separator is kept: "a|b|" gives "a", "b" and "", and empty text
// gives one empty piece. Callers that want no empty pieces must drop them themselves, as
// `carica_cache` does.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

void write_whole(const fs::path& target, const std::string& text) {
    // The temporary name is fixed per target, so two writes of the same target must not overlap;
    // for the cache files `aggiorna` ensures this by holding `salva_lock_`.
    fs::path temp = target;
    temp += ".tmp";
    try {
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << text;
            // Closing flushes the buffer, so a full disk shows up in the stream state tested next,
            // as a failed open does. Without it a truncated file could be renamed over the good
            // one.
            out.close();
            if (!out) throw std::runtime_error("cannot write " + temp.string());
        }
        fs::rename(temp, target);
    } catch (...) {
        // The error code overload keeps a failed clean-up from throwing in place of the original
        // error.
        std::error_code ec;
        fs::remove(temp, ec);
        throw;
    }
}

}  // namespace bulletins_detail

using bulletins_detail::split;

namespace {

constexpr int BULLETIN_COLS = 21;

// The base address of a service from its variable, else the public service.
std::string servizio(const char* variable, const char* public_address) {
    const char* set = std::getenv(variable);
    // A variable set to nothing counts as unset. Trailing slashes go because the callers append
    // paths that begin with one.
    std::string url = set && *set ? set : public_address;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

Bulletins::Bulletins(const std::string& data_dir, std::string lat_, std::string lon_, std::string place_, Logger log_,
                     OnQuake on_quake_)
    : dir((fs::path(data_dir) / "bollettini").string()),
      lat(std::move(lat_)),
      lon(std::move(lon_)),
      place(std::move(place_)),
      log(std::move(log_)),
      on_quake(std::move(on_quake_)),
      meteo_url(servizio("AZK_BBS_METEO_URL", "https://api.open-meteo.com")),
      swpc_url(servizio("AZK_BBS_SWPC_URL", "https://services.swpc.noaa.gov")),
      ingv_url(servizio("AZK_BBS_INGV_URL", "https://webservices.ingv.it")) {
    // Throws when the folder cannot be made. The cache load comes last because it needs the
    // folder, the position and the logger already set.
    fs::create_directories(dir);
    carica_cache();
}

// The threads use the members, so they must be joined before any member is destroyed; destroying a
// joinable std::thread would also end the program.
Bulletins::~Bulletins() { stop(); }

// The pointer leads into the object itself, so it may be used only while `lock` is held. An
// unknown name gives null, which `get` turns into an empty list.
const std::vector<std::string>* Bulletins::lista(const std::string& name) const {
    if (name == "meteo") return &meteo;
    if (name == "prop") return &prop;
    if (name == "quake") return &quake;
    return nullptr;
}

std::vector<std::string>* Bulletins::lista(const std::string& name) {
    return const_cast<std::vector<std::string>*>(std::as_const(*this).lista(name));
}

Bulletins::Lines Bulletins::get(const std::string& name) const {
    std::lock_guard<std::mutex> g(lock);
    auto* l = lista(name);
    return l ? *l : std::vector<std::string>{};
}

std::string Bulletins::chiave_posizione() const {
    // Three decimals make 45.4642 and 45.46421 the same key part, 45.464, so tiny edits keep the
    // cache. A new place name changes the key even at the same coordinates.
    auto a = parse_number(lat), b = parse_number(lon);
    if (!a || !b) return "?";
    return fmt::sprintf("%.3f,%.3f,%s", *a, *b, trim(place));
}

void Bulletins::carica_cache() {
    const std::string key = chiave_posizione();
    for (const char* name : NAMES) {
        auto text = read_whole_file((fs::path(dir) / (std::string(name) + ".cache")).string());
        if (!text) continue;
        auto lines = split(*text, '\n');
        // The first line reads "#08:30|<position key>". A file without that line is taken as plain
        // bulletin text, and a header without the bar is accepted for any position.
        if (!lines.empty() && !lines[0].empty() && lines[0][0] == '#') {
            std::string head = lines[0].substr(1);
            size_t bar = head.find('|');
            {
                std::lock_guard<std::mutex> g(lock);
                stamp[name] = trim(head.substr(0, bar));
            }
            if (bar != std::string::npos && trim(head.substr(bar + 1)) != key) {
                if (log) log(fmt::sprintf("bollettino %s: la posizione e' cambiata, lo riscarico", name));
                continue;
            }
            lines.erase(lines.begin());
        }
        lines.erase(std::remove_if(lines.begin(), lines.end(), [](const std::string& l) { return l.empty(); }),
                    lines.end());
        // A file with nothing but its header leaves the "not downloaded yet" text in place.
        if (lines.empty()) continue;
        std::lock_guard<std::mutex> g(lock);
        *lista(name) = std::move(lines);
    }
}

void Bulletins::save_cache(const std::string& name, const std::vector<std::string>& lines) {
    std::string when;
    {
        // This takes `lock` itself, and the mutex is not recursive, so callers must have released
        // it first, as `aggiorna` does.
        std::lock_guard<std::mutex> g(lock);
        auto it = stamp.find(name);
        if (it != stamp.end()) when = it->second;
    }
    std::string text = "#" + when + "|" + chiave_posizione() + "\n";
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    try {
        // The console reads these files while the station writes them.
        bulletins_detail::write_whole(fs::path(dir) / (name + ".cache"), text);
    } catch (const std::exception& e) {
        if (log) log(fmt::sprintf("bollettino %s non salvato: %s", name, e.what()));
    }
}

std::vector<std::string> Bulletins::sysop_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list here instead of an exception.
    for (auto& entry : fs::directory_iterator(dir, ec)) {
        const auto& p = entry.path();
        // The cache files and the list of alerted earthquakes share this folder; the extension
        // test keeps them out of the notices.
        if (p.extension() == ".txt" && entry.is_regular_file(ec)) out.push_back(p.string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<std::string> Bulletins::sysop_whole(const std::string& path) const {
    auto raw = read_whole_file(path);
    if (!raw) return std::nullopt;
    return utf8_repaired(*raw);
}

std::vector<std::string> Bulletins::sysop_text(const std::string& path) const {
    auto text = sysop_whole(path);
    // Unlike `sysop_whole`, an unreadable notice is an exception here, so callers can tell it from
    // an empty one.
    if (!text) throw std::runtime_error("cannot read " + path);
    std::vector<std::string> out;
    for (auto& paragraph : split(*text, '\n')) {
        auto wrapped = wrap(trim(paragraph), BULLETIN_COLS);
        if (wrapped.empty())
            out.emplace_back();
        else
            out.insert(out.end(), wrapped.begin(), wrapped.end());
    }
    return out;
}

}  // namespace azk
