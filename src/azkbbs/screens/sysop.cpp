// Zone 9: the administration screens over the air, for the station's administrators only.
#include <algorithm>
#include <functional>

#include "azkbbs/bulletins.hpp"
#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"
#include "azkbbs/sysop.hpp"

namespace azk {

namespace {

// Upper bound for both numbered lists, so a position is a single digit from 1 to 9.
constexpr size_t SYSOP_LIST = 9;

// The position 1..`size` that `text` names in a numbered list; nothing for any other text.
std::optional<size_t> posizione(const std::string& text, size_t size) {
    // With at most two digits std::stoi can neither throw nor overflow. Signs and blanks fail the
    // digit test; "07" gives 7, while "0" and "00" pass here and are turned away by the range
    // check.
    if (text.empty() || text.size() > 2 || !std::all_of(text.begin(), text.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return std::nullopt;
    size_t n = static_cast<size_t>(std::stoi(text));
    if (n < 1 || n > size) return std::nullopt;
    return n;
}

// The parts of the station an administrator's session acts on: the session's own archive and log,
// and the station for what goes on the air. The zone asks nothing else of the service.
class SessionParts : public SysopHost {
public:
    // The archive is kept by reference and the station as a bare pointer, so both must outlive
    // this object. A null station is allowed.
    SessionParts(Store& st, Station* station, std::function<void(const std::string&)> log)
        : st_(st), station_(station), log_(std::move(log)) {}
    Store* store() const override { return &st_; }
    void log_text(const std::string& text) override { log_(text); }
    // From here down only beacon_now reaches the station. The other overrides do nothing, and
    // those that return a value answer null, false or an empty Instradato, so a screen that comes
    // to need one must have it forwarded first.
    std::shared_ptr<RadioDriver> radio() const override { return nullptr; }
    std::shared_ptr<Router> router() const override { return nullptr; }
    bool kick(const std::string&) override { return false; }
    void beacon_now() override {
        if (station_) station_->beacon_now();
    }
    void refresh_bulletins() override {}
    bool send_to(const std::string&, const std::string&) override { return false; }
    bool mail_arrived(const std::string&, bool, const std::string&) override { return false; }
    bool imposta_beacon(const std::string&) override { return false; }
    Instradato instrada_qui(const std::string&, const std::string&, const std::string&, const std::string&,
                            bool) override {
        return {};
    }

private:
    Store& st_;
    Station* station_;
    std::function<void(const std::string&)> log_;
};

}  // namespace

void Bbs::sysop_menu() {
    say({"1 Delete msg", "2 Reset user", "3 Clear board", "4 Node status", "5 Alerts/beacon now", "6 Heard list"});
}

Step Bbs::sysop() {
    where = "9";
    // Declared before ops, which is built on it, so that it is destroyed after ops.
    SessionParts parts(st_, station, [this](const std::string& text) { log(text); });
    SysopService ops(parts);
    const Chi admin = Chi::in_aria(chi());
    sysop_menu();
    while (true) {
        auto line = ask();
        if (!line) return Step::gone;
        // "2 ab1cd" gives word "2" and arg "ab1cd". Without a space the whole line is the word and
        // arg stays empty. Only the first character of the word chooses, so "2x" also means 2.
        const size_t space = line->find(' ');
        const std::string word = line->substr(0, space);
        const std::string arg = space == std::string::npos ? "" : trim(line->substr(space + 1));
        const std::string choice = upper(word.substr(0, 1));

        // The sub-screens answer false only when the caller is gone. A refused or mistyped entry
        // answers true, and the loop asks for the next command.
        bool still_here = true;
        if (BACK.count(choice)) return Step::done;
        if (choice == "1") {
            still_here = sysop_delete_message(ops, admin);
        } else if (choice == "2") {
            still_here = sysop_reset_user(ops, admin, arg);
        } else if (choice == "3") {
            ops.svuota_bacheca(admin);
            say({"Board cleared."});
        } else if (choice == "4") {
            sysop_node_status();
        } else if (choice == "5") {
            if (station) ops.beacon(admin);
            say({"Goes at the next", "free round (<1 min)."});
        } else if (choice == "6") {
            still_here = sysop_heard(ops, admin);
        } else if (HELP.count(choice) || NEXT.count(choice) || HOME.count(choice)) {
            sysop_menu();
        } else {
            menu_hint();
        }
        if (!still_here) return Step::gone;
    }
}

bool Bbs::sysop_delete_message(SysopService& ops, const Chi& admin) {
    std::vector<Message> live;
    for (auto& m : st_.messages())
        if (!m.deleted) live.push_back(m);
    // messages() runs by ascending id, so the reversal puts the newest first before the cut. With
    // ids 1 to 12 live, the list shows 12 down to 4 and position 3 is id 10. Deleted messages were
    // dropped earlier and take up no place.
    std::reverse(live.begin(), live.end());
    if (live.size() > SYSOP_LIST) live.resize(SYSOP_LIST);
    // Cleared first, or a short list would leave the higher numbers of an earlier one pointing at
    // old messages.
    list_map.clear();
    std::vector<std::string> lines;
    for (size_t i = 0; i < live.size(); ++i) {
        list_map[static_cast<int>(i + 1)] = live[i].id;
        lines.push_back(std::to_string(i + 1) + " " + ljust(fit(live[i].from, 6), 6) + " " +
                        utf8_prefix(live[i].subject, 12));
    }
    // A back key only leaves the list: the question follows all the same, unless the number was
    // typed on the list already.
    std::optional<std::string> number;
    if (lines.empty()) {
        say({"No messages."});
    } else {
        Step r = page(lines);
        if (r.esito == Step::gone) return false;
        number = std::move(r.key);
    }
    if (!number) number = ask("Number:");
    if (!number) return false;
    // The position is looked up in the copy that was shown, so messages arriving meanwhile do not
    // shift it. An empty list has size 0, every answer fails, and live is never indexed. A refused
    // deletion gets the same reply as a bad number.
    auto at = posizione(*number, live.size());
    if (at && ops.messaggio_archivio(admin, live[*at - 1].id, "delete", *number).riuscito) {
        say({tr("Msg %s deleted.", *number)});
    } else {
        say({"Invalid number."});
    }
    return true;
}

bool Bbs::sysop_reset_user(SysopService& ops, const Chi& admin, std::string call) {
    if (call.empty()) {
        auto answer = ask("Callsign:");
        if (!answer) return false;
        call = *answer;
    }
    // Both sources of the callsign, the menu line and the question, are normalised here. A blank
    // one returns to the menu with nothing changed.
    call = upper(trim(call));
    if (call.empty()) return true;
    ModificaUtente reset;
    reset.cancella = true;
    if (ops.utente(admin, call, reset).riuscito) {
        say({tr("%s reset:", call), "at the next login", "registers again."});
    } else {
        say({"Not there."});
    }
    return true;
}

void Bbs::sysop_node_status() {
    // Without a station the uptime is counted from t_start and the last round shows as "-".
    const StationSummary station_now =
        station ? station->summary() : StationSummary{static_cast<long long>(Clock::now() - t_start), "-"};
    const long long up = station_now.uptime;
    const long long urgent = st_.open_urgent();
    const std::string& round = station_now.last_round;
    std::string stamp = "-";
    if (bul_) {
        // The lock covers just the lookup and the copy into stamp. It is released before say, so a
        // slow link does not hold up other users of the bulletins.
        std::lock_guard<std::mutex> g(bul_->lock);
        auto it = bul_->stamp.find("meteo");
        if (it != bul_->stamp.end() && !it->second.empty()) stamp = it->second;
    }
    // The remainder is taken before the division by 60: 3725 seconds give 1 hour and 125 / 60 = 2
    // minutes, shown as 1h02.
    say({tr("Up for %dh%02d", up / 3600, up % 3600 / 60), status_line(), tr("Open urgent: %d", urgent),
         tr("Last round: %s", round), tr("Bulletins: %s", stamp)});
}

bool Bbs::sysop_heard(SysopService& ops, const Chi& admin) {
    auto heard = st_.heard();
    // heard() returns the most recent first, so the cut drops the oldest entries.
    if (heard.size() > SYSOP_LIST) heard.resize(SYSOP_LIST);
    if (heard.empty()) {
        say({"Nobody heard."});
        return true;
    }
    std::vector<std::string> lines;
    for (size_t i = 0; i < heard.size(); ++i)
        lines.push_back(std::to_string(i + 1) + " " + ljust(fit(heard[i].call, 7), 7) + " " + heard[i].last);
    Step r = page(lines);
    if (r.esito == Step::gone) return false;
    auto number = r.key ? std::move(r.key) : ask("Number, 0=all:");
    if (!number) return false;
    if (number->empty() || BACK.count(upper(*number))) return true;
    // Zero needs its own branch because posizione accepts nothing below 1.
    if (*number == "0") {
        ops.svuota_sentite(admin);
        say({"Heard list cleared."});
    } else if (auto at = posizione(*number, heard.size())) {
        // The reference points into the local copy of the list, so the callsign can still be shown
        // after its archive entry is removed.
        const std::string& call = heard[*at - 1].call;
        ops.togli_sentita(admin, call);
        say({tr("%s removed.", call)});
    } else {
        say({"Invalid number."});
    }
    return true;
}

}  // namespace azk
