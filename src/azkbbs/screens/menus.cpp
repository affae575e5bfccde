// The main menu and the screens it opens: board, bulletins, the two directories and the info card.
#include <algorithm>
#include <filesystem>
#include <utility>

#include "azkbbs/bulletins.hpp"
#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"

namespace azk {

namespace {

const char* const INFO_TIME = "%d/%m/%Y %H:%M";

// Returns a copy of the last `n` entries in the order they had, or of the whole vector when it is
// shorter: three notices asked for twenty give all three. The `min` is what keeps the start from
// falling before `begin()`.
template <class T>
std::vector<T> last_n(const std::vector<T>& all, size_t n) {
    return std::vector<T>(all.end() - static_cast<long>(std::min(n, all.size())), all.end());
}

}  // namespace

// Only writes the menu and reads no key. `wide` is tested before `big`, so `big` matters only on a
// wide screen and there are three layouts in all.
void Bbs::main_menu() {
    // With no user logged in both counts stay at their defaults, and the store is not asked.
    const Store::Waiting waiting = user ? st_.waiting_for(*user) : Store::Waiting{};
    const long long nuovi = waiting.fresh, urgenti = waiting.urgent;
    if (!wide) {
        std::string first = tr("1 Messages");
        // The short line has room for one count, and the urgent one wins: with 5 fresh and 2
        // urgent it shows only the 2.
        if (urgenti)
            first += tr(" %d URG", urgenti);
        else if (nuovi)
            first += tr(" %d new", nuovi);
        // Info and Sysop share a line, so the administrator's menu is no longer than anyone
        // else's.
        say({first, "2 Bulletins", "3 Board", "4 Local users", "5 Network users",
             admin ? tr("6 Info") + "  " + tr("9 Sysop") : "6 Info"});
        return;
    }
    std::vector<std::string> lines{""};
    if (big) {
        lines.push_back(tr("  1  Messages         ") +
                        (nuovi ? tr("(%d new, %d urgent)", nuovi, urgenti) : tr("personal mail and ALL")));
        lines.insert(lines.end(), {"  2  Bulletins        weather, propagation, earthquakes, notices",
                                   "  3  Board            short notices from everyone",
                                   "  4  Local users      who called this station in the last 24 h",
                                   "  5  Network users    who is active on the whole network now",
                                   "  6  Info             node status, full user list, screen"});
        if (admin) lines.push_back("  9  Sysop            administration");
        lines.push_back("  *  Exit             end of session");
    } else {
        lines.push_back(tr("  1  Messages") + (nuovi ? tr("  (%d new, %d urg)", nuovi, urgenti) : ""));
        lines.insert(lines.end(), {"  2  Bulletins", "  3  Board", "  4  Local users", "  5  Network users", "  6  Info"});
        if (admin) lines.push_back("  9  Sysop");
        lines.push_back("  *  Exit");
    }
    lines.push_back("");
    say(lines);
}

// ---- board

void Bbs::board_menu() { say({"1 New notice", "# Reread notices"}); }

// An empty board ends with `done` and no key; otherwise the result is that of `page`, which may
// carry a key the user typed while reading.
Step Bbs::board_list() {
    auto notices = st_.board();
    if (notices.empty()) {
        say({"Board is empty."});
        return Step::done;
    }
    std::vector<std::string> lines;
    if (wide) {
        // Of the 17 columns kept from the text, the padded sender takes 9 and the two spaces 2,
        // which leaves 6 for the date. An 80-column screen gives the text 63.
        for (auto& n : last_n(notices, 20))
            lines.push_back(n.date + " " + ljust(fit(n.from, 9), 9) + " " + fit(n.text, cols - 17));
    } else {
        // The short row leaves the sender out to make room for the text.
        for (auto& n : last_n(notices, 10)) lines.push_back(n.date + " " + fit(n.text, 15));
    }
    return page(lines);
}

Step Bbs::board() {
    where = "3";
    std::optional<std::string> handed;  // a key typed on the listing: the next answer
    // The menu follows a listing only when the user left it with a back key.
    auto listing = [&]() -> bool {
        // False means the connection is gone, and the caller must then return at once.
        Step r = board_list();
        if (r.esito == Step::gone) return false;
        if (r.esito == Step::back) board_menu();
        // Assigned after every listing, so a listing that ended without a key also clears an older
        // one.
        handed = std::move(r.key);
        return true;
    };
    if (!listing()) return Step::gone;
    while (true) {
        // The exchange empties `handed` as it is used; otherwise the same key would be answered
        // again on every turn without asking.
        auto line = handed ? std::exchange(handed, std::nullopt) : ask();
        if (!line) return Step::gone;
        // `substr` on an empty line gives an empty key rather than an exception.
        const std::string key = upper(line->substr(0, 1));
        if (BACK.count(key)) return Step::done;
        if (key == "1") {
            auto text = ask("Notice:");
            if (!text) return Step::gone;
            // An empty notice posts nothing and goes back to the question.
            if (!text->empty()) {
                std::string notice = fit(*text, 120);
                // Needs a logged-in user, since `user` is dereferenced without a test.
                st_.add_board(*user, notice);
                log(fmt::sprintf("BACHECA %s: %s", *user, utf8_prefix(notice, 60)));
                say({"Posted."});
            }
        } else if (NEXT.count(key) || HOME.count(key)) {
            if (!listing()) return Step::gone;
        } else if (HELP.count(key)) {
            board_menu();
        } else {
            menu_hint();
        }
    }
}

// ---- bulletins

void Bbs::bul_menu() {
    std::vector<std::string> lines{"1 Weather", "2 Propagation", "3 Earthquakes"};
    if (bul_) {
        auto files = bul_->sysop_files();
        // Digits 1 to 3 are taken, so the first file gets 4 and the fifth 8. The digit and its
        // space account for the two columns taken from the name.
        for (size_t i = 0; i < files.size() && i < 5; ++i)
            lines.push_back(std::to_string(4 + i) + " " + fit(std::filesystem::path(files[i]).stem().string(), cols - 2));
    }
    // Keeps the menu one line shorter than the screen: with 6 rows, eight entries are cut to five.
    // The files cut off still answer to their digits.
    if (lines.size() > static_cast<size_t>(rows - 1)) lines.resize(static_cast<size_t>(rows - 1));
    say(lines);
}

Step Bbs::bulletins() {
    where = "2";
    bul_menu();
    // True while a bulletin was the last thing shown. A back key then returns to the menu, and
    // only the next one leaves the screen.
    bool letto = false;
    std::optional<std::string> handed;  // a key typed on a bulletin: the next answer
    while (true) {
        auto line = handed ? std::exchange(handed, std::nullopt) : ask();
        if (!line) return Step::gone;
        const std::string key = upper(line->substr(0, 1));
        // Unset means the key opened no bulletin. An empty vector is different: it still goes to
        // `page` below.
        std::optional<std::vector<std::string>> text;
        if (BACK.count(key)) {
            if (!letto) return Step::done;
            bul_menu();
            letto = false;
        } else if (key == "1" || key == "2" || key == "3") {
            static const char* const names[] = {"meteo", "prop", "quake"};
            // The digit is the index plus one, so "2" picks "prop".
            text = bul_ ? bul_->get(names[key[0] - '1']) : std::vector<std::string>{};
        } else if (key.size() == 1 && key[0] >= '4' && key[0] <= '9') {
            // The menu lists five notices at most, but every digit up to 9 reaches its file.
            auto files = bul_ ? bul_->sysop_files() : std::vector<std::string>{};
            // "4" becomes 0 and "9" becomes 5, the sixth file.
            size_t i = static_cast<size_t>(key[0] - '4');
            // This test also covers a missing `bul_`: the list is then empty, so the pointer is
            // never followed.
            if (i < files.size())
                text = bul_->sysop_text(files[i]);
            else
                say({"Not there."});
        } else if (HELP.count(key) || NEXT.count(key) || HOME.count(key)) {
            bul_menu();
            letto = false;
        } else {
            menu_hint();
        }
        if (text) {
            Step r = page(*text);
            if (r.esito == Step::gone) return Step::gone;
            if (r.esito == Step::done) {
                letto = true;
                // The key that ended the page is handled on the next turn, with `letto` already
                // set.
                handed = std::move(r.key);
            } else {
                bul_menu();
                letto = false;
            }
        }
    }
}

// ---- directories

Step Bbs::lista_righe(const std::vector<std::string>& lines, const std::string& empty_text) {
    if (lines.empty()) {
        say({empty_text});
        return Step::done;
    }
    // Never a document on the radio: it would store it in flash while the frame still arrives.
    return page(lines, false, "list");
}

Step Bbs::rubrica_locale() {
    where = "4";
    std::vector<std::string> lines;
    if (wide) lines.push_back("  CALLSIGN    LAST         VISITS");
    // The radio row is 6 + 1 + 2 + 1 + 11 = 21 columns. Visits stop at 99 to stay within their
    // two, so 150 is shown as 99.
    for (auto& r : st_.recenti()) {
        if (wide)
            lines.push_back("  " + ljust(r.call, 11) + " " + ljust(r.last, 12) + " " + rjust(std::to_string(r.visits), 5));
        else
            lines.push_back(ljust(fit(r.call, 6), 6) + " " + rjust(std::to_string(std::min(r.visits, 99LL)), 2) + " " +
                            ljust(fit(r.last, 11), 11));
    }
    return lista_righe(lines, "No one yet");
}

// No value means the network could not be asked, either for want of a node or because the request
// threw. An empty vector is a real answer: nobody was active. Exceptions derived from
// `std::exception` end here, so callers test only the optional.
std::optional<std::vector<AttivoInRete>> Bbs::attivi_in_rete(int hours) {
    auto nodo = station ? station->nodo() : nullptr;
    if (!nodo) return std::nullopt;
    try {
        return nodo->chi_e_attivo(hours);
    } catch (const std::exception& e) {
        log(fmt::sprintf("rubrica rete non disponibile (%s)", utf8_prefix(e.what(), 60)));
        return std::nullopt;
    }
}

Step Bbs::rubrica_rete() {
    where = "5";
    auto attivi = attivi_in_rete(ORE_RETE);
    // A missing network must never look like an empty list.
    if (!attivi) {
        say({"Network not reachable"});
        return Step::done;
    }
    std::vector<std::string> lines;
    // The radio row keeps the last five characters of `last`. The `min` stops the unsigned
    // subtraction from wrapping when the text is shorter: three characters start at 0 and are kept
    // whole.
    for (auto& a : *attivi) {
        if (wide)
            lines.push_back("  " + ljust(a.call, 11) + " " + ljust(a.node, 8) + " " + a.last);
        else
            lines.push_back(ljust(fit(a.call, 7), 7) + " " + ljust(fit(a.node, 6), 6) + " " +
                            a.last.substr(a.last.size() - std::min<size_t>(5, a.last.size())));
    }
    // The heading goes in only once there are rows, because `lista_righe` shows its empty text
    // only for a vector with no lines at all.
    if (wide && !lines.empty()) lines.insert(lines.begin(), "  CALLSIGN    NODE     LAST");
    return lista_righe(lines, tr("No one in %d h", ORE_RETE));
}

// ---- info

bool Bbs::info() {
    where = "6";
    const std::string now = Clock::format_now(INFO_TIME);
    const char* label = misure(profile).label;
    if (big) {
        say({"", tr("  AZK BBS %s on a Quansheng K5 radio with KT9 5.1.6, MERAK FFSK 1200 bps", VERSION),
             tr("  Node %s   locator %s   sysop %s", mycall_, grid_, sysop_call), tr("  screen: %s %dx%d", label, cols, rows),
             tr("  node time: %s", now), ""});
    } else if (wide) {
        say({"", tr("  AZK BBS %s - MERAK FFSK 1200", VERSION), tr("  Node %s %s sysop %s", mycall_, grid_, sysop_call),
             tr("  screen %s", label), "  " + now, ""});
    } else {
        say({tr("AZK BBS %s", VERSION), tr("Node %s %s", mycall_, grid_), tr("Sysop %s", sysop_call), "FFSK 1200 KT9 5.1.6",
             now});
    }
    // Nothing here pages or waits for an answer, so the result is true on every path.
    return true;
}

}  // namespace azk
