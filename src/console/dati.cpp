/*
 * Turns status objects, log lines, settings and node addresses into the values the console shows
 * or decides by. The status path starts in `read_remote`, which collects the fresh statuses of a
 * data folder and has `unisci_stati` fold them into one object. The address path ends in
 * `indirizzo_qui`, which compares a node's address, as text, with those of this computer. The only
 * data kept between calls are constant tables, and the address functions may block while a name is
 * resolved.
 */
#include "console/dati.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <vector>

#include "azkbbs/common.hpp"

namespace azk::console {

std::string testo(const nlohmann::json& j, const char* key, const std::string& def) {
    auto v = j.find(key);
    // A key holding null counts as missing. Other values that are not strings come out as JSON
    // text: 5 gives "5" and true gives "true".
    if (v == j.end() || v->is_null()) return def;
    return v->is_string() ? v->get<std::string>() : v->dump();
}

double numero(const nlohmann::json& j, const char* key, double def) {
    auto v = j.find(key);
    // Only a JSON number counts: the string "12" gives the default.
    return v != j.end() && v->is_number() ? v->get<double>() : def;
}

std::string human(double seconds) {
    // Fractions are cut, not rounded: 59.9 gives "59 s", 125 gives "2:05" and 3725 gives "1h02".
    long long s = static_cast<long long>(seconds);
    if (s < 60) return fmt::format("{} s", s);
    if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
    return fmt::format("{}h{:02}", s / 3600, s % 3600 / 60);
}

namespace {

// What the caller receives, with the pieces of text that select it; one piece found anywhere in
// the line is enough.
struct Regola {
    RegolaLog regola;
    std::vector<std::string_view> parti;
};

// Tested in this order: a line that matches two rules takes the first.
const std::vector<Regola>& regole() {
    // A line such as "USB > errore" takes the "usb" rule and not "err", so moving a rule changes
    // colours. The table is static because `regola_di_riga` hands out pointers into it.
    static const std::vector<Regola> r = {
        {{"sblocco", "#ffcc33"}, {"SBLOCCO:"}},
        {{"usb", "#6d8a9c"}, {"USB > ", "USB < "}},
        {{"login", "#7fd97f"}, {"LOGIN"}},
        {{"logout", "#b0b0b0"}, {"LOGOUT"}},
        {{"msg", "#7fc4ff"}, {" MSG ", "msg "}},
        {{"beacon", "#e0c060"}, {"avviso a ALL", "beacon"}},
        {{"sysop", "#d79fff"}, {"SYSOP"}},
        {{"err", "#ff8080"}, {"errore", "fallit", "NO ACK", "non risponde"}},
    };
    return r;
}

}  // namespace

const RegolaLog* regola_di_riga(std::string_view line) {
    for (const auto& r : regole())
        for (auto p : r.parti)
            if (line.find(p) != std::string_view::npos) return &r.regola;
    return nullptr;
}

int righe_del_log(const Conf& conf) {
    long long n = config::integer(conf, "log_lines");
    // Zero means the default of 500, which gives 499; other values are first brought into range,
    // so 50 becomes 100 and gives 99.
    if (n == 0) n = 500;
    return static_cast<int>(std::clamp(n, 100LL, 1000000LL)) - 1;
}

std::string _modelabel(const nlohmann::json& st) {
    if (st.value("role", "") != "radio") return "telnet";
    auto m = st.find("mode");
    return m != st.end() && m->is_string() ? m->get<std::string>() : "-";
}

namespace {

const nlohmann::json& sessioni(const nlohmann::json& st) {
    // Static, because the function returns a reference and needs something lasting to refer to
    // when the status has no list.
    static const nlohmann::json nessuna = nlohmann::json::array();
    auto s = st.find("sessions_list");
    return s != st.end() && s->is_array() ? *s : nessuna;
}

}  // namespace

nlohmann::json unisci_stati(const std::vector<const nlohmann::json*>& stati) {
    nlohmann::json out = nlohmann::json::object();
    for (const nlohmann::json* st : stati) {
        // The first status is copied whole and later ones only add to it, so a field not handled
        // below keeps the first one's value. Setting the list here also makes `out` non-empty for
        // the next turn.
        if (out.empty()) {
            out = *st;
            if (!out["sessions_list"].is_array()) out["sessions_list"] = nlohmann::json::array();
            out["mode"] = _modelabel(*st);
            continue;
        }
        for (const auto& s : sessioni(*st)) out["sessions_list"].push_back(s);
        // The labels add up in the order of the statuses: a radio without a mode followed by a
        // telnet process gives "- + telnet".
        out["mode"] = out["mode"].get<std::string>() + " + " + _modelabel(*st);
        out["uptime"] = std::max(numero(out, "uptime"), numero(*st, "uptime"));
        // A later status replaces the next beacon only with a value that is present and not
        // negative.
        if (numero(*st, "next_beacon") >= 0 && st->contains("next_beacon")) out["next_beacon"] = (*st)["next_beacon"];
    }
    // Counted again from the merged list, since the copied figure covers only the first status.
    // With no status at all the result stays an empty object.
    if (!out.empty()) out["sessions"] = out["sessions_list"].size();
    return out;
}

nlohmann::json read_remote(const std::string& data_dir) {
    LettoreStati lettore;
    // The merge returns a copy, so the result does not depend on the local reader.
    return unisci_stati(lettore.freschi(data_dir, std::chrono::duration<double>(STATO_VECCHIO_S)));
}

int ritmo_scelto(const std::string& text) {
    std::string first = text.substr(0, text.find(' '));
    try {
        size_t used = 0;
        int n = std::stoi(first, &used);
        // The whole first word must be a number: "10 s" gives 10, while "10s" gives 30. Numbers
        // under 5 are raised to 5, and one too large for an int throws and gives 30.
        if (used != first.size()) return 30;
        return std::max(n, 5);
    } catch (const std::exception&) {
        return 30;
    }
}

std::pair<bool, int> range_iniziale(const Conf& conf) {
    long long b = config::integer(conf, "beacon_every");
    // From 60 up the value counts as no range: 45 gives {true, 45}, while 600 gives {false,
    // RANGE_SECONDI}.
    if (b >= 60) b = 0;
    return {b != 0, b != 0 ? static_cast<int>(b) : RANGE_SECONDI};
}

std::string _indirizzo_del_nodo(const std::string& url) {
    std::string h = trim(url);
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* scheme : {"http://", "https://"})
        if (h.rfind(scheme, 0) == 0) h = h.substr(std::string_view(scheme).size());
    h = h.substr(0, h.find('/'));
    if (h.empty()) return "";
    if (h[0] == '[') {
        // A bracketed IPv6 host holds colons of its own, so it ends at the bracket: "[::1]:8080"
        // gives "::1".
        h = h.substr(1, h.find(']') == std::string::npos ? std::string::npos : h.find(']') - 1);
    } else {
        h = h.substr(0, h.find(':'));
    }
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    if (!h.empty() && getaddrinfo(h.c_str(), nullptr, &hints, &res) == 0 && res) {
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
        freeaddrinfo(res);
        return buf;
    }
    return h;
}

namespace {

std::string testo_di(const sockaddr* sa) {
    // Another address family leaves the buffer empty; the caller erases the empty string from its
    // set.
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    std::string s = buf;
    return s.substr(0, s.find('%'));
}

}  // namespace

std::set<std::string> indirizzi_di_questo_computer() {
    std::set<std::string> out = {"127.0.0.1", "::1"};
    char host[256] = {};
    // One byte less than the zeroed buffer, so the name is terminated even if it was cut.
    if (gethostname(host, sizeof host - 1) == 0) {
        addrinfo* res = nullptr;
        if (getaddrinfo(host, nullptr, nullptr, &res) == 0) {
            for (auto* a = res; a; a = a->ai_next) out.insert(testo_di(a->ai_addr));
            freeaddrinfo(res);
        }
    }
    // The address the system would leave from towards the internet: a UDP socket only picks its
    // route on connect, nothing is sent.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s >= 0) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(53);
        inet_pton(AF_INET, "9.9.9.9", &to.sin_addr);
        sockaddr_in me{};
        socklen_t len = sizeof me;
        if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&me), &len) == 0)
            out.insert(testo_di(reinterpret_cast<sockaddr*>(&me)));
        close(s);
    }
    out.erase("");
    return out;
}

bool indirizzo_qui(const std::string& url) {
    std::string u = url;
    std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return std::tolower(c); });
    // The usual local names are answered here, without any name lookup.
    for (const char* h : {"127.0.0.1", "localhost", "[::1]"})
        if (u.find(h) != std::string::npos) return true;
    return indirizzi_di_questo_computer().count(_indirizzo_del_nodo(url)) > 0;
}

}  // namespace azk::console
