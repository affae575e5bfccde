// What the station sends without being asked: the presence beacon, calls that ring a radio when
// mail waits for it, and shouts of urgent mail to everyone. A station in session always has the
// channel first; calls and shouts are recorded in the archive so that a restart repeats none.
#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/printf.h>

#include "azkbbs/air.hpp"
#include "azkbbs/radio.hpp"
#include "azkbbs/store.hpp"

namespace azk {

namespace {

constexpr int BCAST_GIRI = 3;        // times an urgent message to ALL is shouted
constexpr int NO_ACK_SLOW = 3;       // unanswered calls after which a station is called less often
constexpr long long SLOW_EVERY = 6;  // ... only in every sixth round
constexpr double BEACON_SLOT_S = 60;
constexpr double BEACON_WINDOW_S = 2.5;

bool read_by(const Message& m, const std::string& call) {
    return std::any_of(m.read.begin(), m.read.end(), [&](const std::string& r) { return upper(r) == call; });
}

}  // namespace

bool chiamata_senza_risposta(Store& st, const std::string& call, const Logger& log) {
    if (st.alert_fail_add(call) != NO_ACK_SLOW) return false;
    log(fmt::sprintf("%s non risponde da tre chiamate: si rallenta", call));
    return true;
}

std::string Air::riga_beacon() const { return s_.call + " " + s_.grid + " " + Clock::format_now("%H:%M"); }

double Air::silenzio_da(std::optional<double> ultimo_traffico) const {
    return std::max({beacon_il.load(), last_alert.load(), ultimo_traffico.value_or(0.0)});
}

bool Air::qualcuno_sta_lavorando(double fermo) const {
    if (!h_.sessions) return false;
    try {
        double now = Clock::now();
        for (const auto& s : h_.sessions())
            if (now - s.last < fermo) return true;
    } catch (...) {
        return false;  // a list that cannot be had holds nobody up: the round goes on
    }
    return false;
}

std::set<std::string> Air::stazioni_collegate() const {
    std::set<std::string> out;
    if (!h_.sessions) return out;
    try {
        for (const auto& s : h_.sessions()) out.insert(upper(s.call));
    } catch (...) {
        // Without the list every station with mail is called: a call too many, never one missed.
    }
    return out;
}

bool Air::beacon_solo(RadioDriver& d) {
    if (!s_.beacon_on) return false;
    int every = beacon_every_.load();
    double interval = every > 0 ? every : BEACON_SLOT_S;
    double now = Clock::now();
    if (now - silenzio_da(d.ultimo_traffico()) < interval) return false;
    double slot = std::min(interval, BEACON_SLOT_S);
    if (std::fmod(now, slot) > BEACON_WINDOW_S) return false;
    if (d.occupato() || qualcuno_sta_lavorando()) return false;
    beacon_il = now;
    d.alert("ALL", riga_beacon());
    return true;
}

void Air::alert_round(RadioDriver& d, bool subito, const std::string& solo_in) {
    double now = Clock::now();
    const int alert_every = s_.alert_every;
    if (!subito && now - last_alert.load() < alert_every) return;
    if (d.occupato() || qualcuno_sta_lavorando()) return;
    last_alert = now;
    {
        std::lock_guard<std::mutex> g(lock_);
        last_round_text_ = Clock::format("%H:%M", now);
    }
    std::string solo = upper(solo_in);
    auto cut = [this](const std::string& text) {
        return utf8_prefix(text, static_cast<size_t>(std::max(s_.cols, 1)));
    };

    std::vector<Message> all = s_.urgent_on ? st_.messages() : std::vector<Message>{};
    // Recipients in the order of their oldest waiting message, each with its messages.
    std::vector<std::string> order;
    std::map<std::string, std::vector<const Message*>> groups;
    std::set<std::string> connessi = stazioni_collegate();
    for (const auto& m : all) {
        std::string to = upper(m.to);
        // Network addresses wait for the network; a call on the air could not reach them.
        if (m.deleted || to == "ALL" || to.find('@') != std::string::npos) continue;
        if (read_by(m, to) || (!m.urgent && m.alerted)) continue;
        if (!solo.empty() && to != solo) continue;
        if (connessi.count(to)) continue;
        if (!groups.count(to)) order.push_back(to);
        groups[to].push_back(&m);
    }
    const long long giro = ++giro_n;

    for (size_t i = 0; i < order.size() && i < 3; ++i) {
        const std::string& call = order[i];
        if (st_.alert_fail(call) >= NO_ACK_SLOW && giro % SLOW_EVERY != 0) continue;
        std::string key = "call:" + call;
        if (!subito && now - st_.chiamata_stato(key).quando < alert_every) continue;
        st_.chiamata_segna(key, now);
        const Message& first = *groups[call].front();
        std::string text = cut(BEL + fmt::sprintf("%s from %s", first.urgent ? "URGENT" : "MAIL", first.from));
        if (d.alert(call, text)) {
            st_.alert_fail_clear(call);
            for (const Message* m : groups[call]) st_.set_alerted(m->id);
        } else {
            chiamata_senza_risposta(st_, call, [this](const std::string& text) { log(text); });
        }
    }

    if (!s_.urgent_on || (!solo.empty() && solo != "ALL")) return;
    for (const auto& m : all) {
        if (m.deleted || !m.urgent || upper(m.to) != "ALL") continue;
        std::string key = "msg:" + std::to_string(m.id);
        ChiamataStato fatto = st_.chiamata_stato(key);
        if (fatto.n >= BCAST_GIRI || now - fatto.quando < alert_every) continue;
        d.alert("ALL", cut(BEL + fmt::sprintf("URGENT ALL from %s", m.from)));
        st_.chiamata_segna(key, now);
        if (fatto.n == 0) st_.set_alerted(m.id);
    }
}

}  // namespace azk
