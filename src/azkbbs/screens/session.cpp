// The screen session: profiles, translation, the output queue and its shaping into one transmission,
// the wait for a key, paging, frames, banner, welcome, goodbye and the session loop.
#include <algorithm>
#include <new>
#include <utility>

#include "azkbbs/i18n.hpp"
#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"

namespace azk {

namespace {

// All four serve profile R alone: STX and ETX enclose a whole document, VT goes before a page of a
// list, ENQ marks the start of the last line of a transmission.
constexpr char STX = '\x02';
constexpr char ETX = '\x03';
constexpr char ENQ = '\x05';
constexpr char VT = '\x0b';

}  // namespace

// Keys are matched after upper(), so letters in these sets must be upper case. The empty string in
// NEXT makes a bare Enter turn the page.
const std::set<std::string> Bbs::BACK{"*", "Q"};
const std::set<std::string> Bbs::HELP{"0", "?"};
const std::set<std::string> Bbs::NEXT{"", "+", "N"};
const std::set<std::string> Bbs::PREV{"-"};
const std::set<std::string> Bbs::HOME{"#"};

Bbs::Bbs(Link& link, Store& st, std::string mycall, Bulletins* bul, std::string grid)
    : link_(link),
      st_(st),
      mycall_(std::move(mycall)),
      bul_(bul),
      grid_(std::move(grid)) {
    t_start = Clock::now();
    set_profile(PROFILE_DEFAULT);
}

// An unknown letter returns false and leaves the current profile as it was.
bool Bbs::set_profile(std::string_view letter) {
    auto p = profilo(letter);
    if (p) set_profile(*p);
    return p.has_value();
}

// The sizes and flags derive from the profile and are set together here; assigning profile alone
// would leave them stale. 38 columns give wide without big, 60 give both.
void Bbs::set_profile(Profilo p) {
    profile = p;
    cols = misure(p).cols;
    rows = misure(p).rows;
    wide = cols >= 38;
    big = cols >= 60;
}

std::string Bbs::tr(const std::string& text) const { return bbs_tr(lang, text, profile == Profilo::R); }

// Only queues the text. Nothing reaches the link until parti() runs, normally from ask(), so a
// screen and its prompt leave together.
void Bbs::scrivi(const std::string& text) { coda_out.push_back(text); }

// Joins the queue into a single send. An empty queue returns early, which keeps ultima_videata as
// it was for a later resend.
void Bbs::parti() {
    if (coda_out.empty()) return;
    std::string text;
    for (auto& part : coda_out) text += part;
    // Emptied before the send, so a send that throws does not leave the same text queued for the
    // next call.
    coda_out.clear();
    // Kept already shaped, so that ask() can send it again through the link without a second pass.
    ultima_videata = una_trasmissione(text);
    link_.send(ultima_videata);
}

// For profile R, "A" CRLF "B" CRLF ">" becomes "A" CR "B" CR ENQ ">" LF. Other profiles, and text
// without a CRLF, pass unchanged, with no LF added.
std::string Bbs::una_trasmissione(const std::string& text) const {
    if (profile != Profilo::R || text.find(CRLF) == std::string::npos) return text;
    // The radio's modem starts a transmission at every LF: lines are joined by CR and a single
    // LF closes the whole screen.
    std::string out;
    out.reserve(text.size() + 2);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += '\r';
            ++i;
        } else {
            out += text[i];
        }
    }
    size_t cr = out.rfind('\r');
    // ENQ goes in only when something follows the last CR, usually the prompt. Text that ends with
    // a line break gets just the closing LF.
    if (cr + 1 < out.size()) out.insert(cr + 1, 1, ENQ);
    out += '\n';
    return out;
}

// Translates the lines and queues them, cut to the screen. An empty list still queues one blank
// line.
void Bbs::say(const std::vector<std::string>& lines) {
    std::vector<std::string> shown;
    shown.reserve(lines.size());
    size_t longest = 0;
    for (auto& line : lines) {
        shown.push_back(tr(line));
        longest = std::max(longest, utf8_length(shown.back()));
    }
    // One row is left for the prompt: with 24 rows, 23 lines fit.
    const size_t n = static_cast<size_t>(rows - 1);
    // An oversized screen is only logged, with its first two lines as a sample. The loop at the
    // end still queues it, dropping extra lines and fitting the long ones to cols.
    if (shown.size() > n || longest > static_cast<size_t>(cols)) {
        std::vector<std::string> first;
        for (size_t i = 0; i < shown.size() && i < 2; ++i) first.push_back(repr(shown[i]));
        log(fmt::sprintf("SCHERMATA FUORI MISURA [%s] (%d righe, max %d col): [%s]", lettera(profile), shown.size(), longest,
                         join(first, ", ")));
    }
    if (shown.empty()) {
        scrivi(CRLF);
        return;
    }
    for (size_t i = 0; i < shown.size() && i < n; ++i) scrivi(fit(shown[i], cols) + CRLF);
}

// Besides building the text it reports the current place to sessione. With where at "1" it reports
// "messaggi" and returns "(1)>"; a place not in the table is reported as it stands.
std::string Bbs::prompt() {
    static const std::map<std::string, std::string> names{
        {"", "menu"},          {"1", "messaggi"},     {"2", "bollettini"}, {"3", "bacheca"},
        {"4", "rubrica locale"}, {"5", "rubrica rete"}, {"6", "info"},       {"9", "sysop"},
    };
    auto it = names.find(where);
    if (sessione) sessione->set_where(it != names.end() ? it->second : where);
    return where.empty() ? ">" : fmt::sprintf("(%s)>", where);
}

// Queues the prompt, flushes the queue and waits for a line. Returns the trimmed answer, possibly
// empty, or nullopt when no line came in time.
std::optional<std::string> Bbs::ask(const std::optional<std::string>& prompt_text, std::optional<int> timeout) {
    const double limit = timeout.value_or(session_timeout);
    scrivi(fit(prompt_text ? tr(*prompt_text) : prompt(), cols));
    parti();

    // Fixed once, before the loop: resending a screen does not grant the user a fresh timeout.
    const double deadline = Clock::now() + limit;
    int rimandate = 0;
    std::optional<std::string> line;
    while (true) {
        // Never below one second, so a wait that starts at or past the deadline still gives a
        // short chance to answer.
        double left = std::max(1.0, deadline - Clock::now());
        // With a limit of 300 and resend_after of 60, silence for 60 seconds sends the screen
        // again and leaves about 240 to answer. When no more than resend_after is left, a resend
        // would have no time to be answered, so it is one plain wait.
        if (resend_after > 0 && left > resend_after && !ultima_videata.empty()) {
            line = link_.readline(resend_after);
            if (!line) {
                log(fmt::sprintf("  %s: nessuna risposta in %ds, rimando la videata", chi(), resend_after));
                link_.send(ultima_videata);
                line = link_.readline(std::max(1.0, deadline - Clock::now()));
            }
        } else {
            line = link_.readline(left);
        }
        // Before login the presentation line must come through as an ordinary answer, hence the
        // test on user.
        if (line && user) {
            // A logged-in radio sends its login line again when its user presses M: the screen of
            // this level is sent again, a few times at most.
            if (leggi_presentazione(*line).in_testa) {
                if (!ultima_videata.empty() && rimandate < 3 && Clock::now() < deadline) {
                    ++rimandate;
                    log(fmt::sprintf("  %s: M premuto, rimando la videata di questo livello", chi()));
                    link_.send(ultima_videata);
                    continue;
                }
                // Once the resends are used up, the line turns into the home key: page() goes to
                // its first page and session() to the main menu.
                line = "#";
            }
        }
        break;
    }
    if (!line) return std::nullopt;
    std::string answer = trim(*line);
    // Only answers to the standard prompt are logged; those given to a caller's own prompt_text
    // are not.
    if (user && !prompt_text && !answer.empty())
        log(fmt::sprintf("  %s [%s]> %s", *user, where.empty() ? "-" : where, utf8_prefix(answer, 40)));
    return answer;
}

// Shows lines whole or page by page. The Step tells the caller how it ended: done, back, gone when
// no answer came, or a key handed back for the caller to act on. With hold, even a single page
// waits for an answer.
Step Bbs::page(const std::vector<std::string>& lines, bool hold, const std::string& kind) {
    // Same page height as in say(). It is a divisor below, so rows must be at least 2.
    const size_t n = static_cast<size_t>(rows - 1);
    // On profile R a "msg" leaves whole whatever its length, other kinds only when they exceed one
    // page, and a "list" is always paged.
    if (profile == Profilo::R && kind != "list" && (kind == "msg" || lines.size() > n)) {
        // The radio keeps a document in its memory and scrolls it by itself: it leaves whole.
        log(fmt::sprintf("  %s: documento di %d righe", chi(), lines.size()));
        std::vector<std::string> cut;
        cut.reserve(lines.size());
        for (auto& l : lines) cut.push_back(fit(l, cols));
        // The header line carries the line count: "12" for twelve lines, "12 M" for a message.
        // Each line is cut to cols first.
        scrivi(std::string(1, STX) + std::to_string(lines.size()) + (kind == "msg" ? " M" : "") + CRLF +
               join(cut, CRLF) + CRLF + std::string(1, ETX) + CRLF);
        if (!hold) return Step::done;
        auto answer = ask();
        if (!answer) return Step::gone;
        if (BACK.count(upper(*answer))) return Step::back;
        return Step::handing_back(*answer);
    }

    // Rounded up: with n at 23, 23 lines make one page and 24 make two. An empty list still counts
    // as one page.
    const size_t pages = std::max<size_t>(1, (lines.size() + n - 1) / n);
    size_t at = 0;
    auto show = [&] {
        if (profile == Profilo::R && kind == "list") scrivi(std::string(1, VT));
        // Both ends are clamped to the size, so a short last page or an empty list never runs past
        // the end.
        auto from = lines.begin() + static_cast<long>(std::min(lines.size(), at * n));
        auto to = lines.begin() + static_cast<long>(std::min(lines.size(), (at + 1) * n));
        say(std::vector<std::string>(from, to));
    };
    show();
    // The page is only queued here; it leaves with the caller's next prompt.
    if (pages == 1 && !hold) return Step::done;
    while (true) {
        auto answer = ask();
        if (!answer) return Step::gone;
        std::string key = upper(*answer);
        if (BACK.count(key)) return Step::back;
        if (HELP.count(key)) {
            // Help does not move the position: the next key still counts from the page shown
            // before.
            say({"+ next  - previous", profile == Profilo::R ? "# top   EXIT end" : "# top   * end"});
        } else if (PREV.count(key)) {
            if (at > 0) --at;
            show();
        } else if (HOME.count(key)) {
            at = 0;
            show();
        } else if (!NEXT.count(key)) {
            // Any other key belongs to the screen that called.
            return Step::handing_back(*answer);
        } else if (at + 1 >= pages) {
            return Step::done;
        } else {
            ++at;
            show();
        }
    }
}

// Centres each text between the borders. With 20 inner columns and a text of 7, 13 are free: 6 go
// left and 7 right. A text wider than the box is not cut and its row sticks out.
std::vector<std::string> Bbs::box(const std::vector<std::string>& texts) const {
    const int inner = cols - 2;
    std::string border = "+" + std::string(static_cast<size_t>(std::max(0, inner)), '=') + "+";
    std::vector<std::string> out{border};
    for (auto& t : texts) {
        int room = inner - static_cast<int>(utf8_length(t));
        int left = std::max(0, room / 2);
        int right = std::max(0, room - left);
        out.push_back("|" + std::string(static_cast<size_t>(left), ' ') + t + std::string(static_cast<size_t>(right), ' ') +
                      "|");
    }
    out.push_back(border);
    return out;
}

std::string Bbs::status_line() {
    // The archive's counters: no message is loaded to count them.
    const Stats d = st_.stats();
    return fmt::sprintf("L%d M%d U%d A%d", d.calls, d.messages, d.users, d.board);
}

void Bbs::banner() {
    if (profile == Profilo::R) return;
    say({tr("* AZK BBS %s *", grid_.empty() ? mycall_ : grid_)});
}

void Bbs::welcome() {
    if (profile != Profilo::P) return;
    const Stats d = st_.stats();
    auto lines = box({tr("A Z K   B B S"), tr("amateur radio bulletin board over FFSK"),
                      tr("Node %s %s   Sysop %s", mycall_, grid_, sysop_call)});
    lines.push_back(tr("Hello %s!  Calls %d  Messages %d  Users %d  Notices %d  %s", chi(), d.calls, d.messages,
                       d.users, d.board, Clock::format_now(STORE_TIME)));
    say(lines);
}

void Bbs::goodbye() {
    // Whole minutes, rounded down: 119 seconds count as 1.
    int minutes = static_cast<int>((Clock::now() - t_login) / 60);
    log(fmt::sprintf("LOGOUT %s dopo %d min", chi(), minutes));
    if (wide) {
        auto lines = box({tr("Thanks for visiting, %s!", chi()), tr("Connected for %d minutes.", minutes),
                          tr("73 de %s - come back soon", mycall_)});
        lines.push_back("");
        lines.push_back("NO CARRIER");
        say(lines);
    } else {
        say({tr("Thanks %s", chi()), tr("%d min connected", minutes), tr("73 de %s", mycall_), "NO CARRIER"});
    }
}

void Bbs::menu_hint(bool exit) {
    if (exit)
        say({profile == Profilo::R ? "0=menu EXIT=exit" : "0=menu *=exit"});
    else
        say({profile == Profilo::R ? "0=menu EXIT=back" : "0=menu *=back"});
}

// Runs one visit from banner to exit. Its last words are only queued; run_one() flushes them after
// it returns.
void Bbs::session(std::optional<std::string> first) {
    where.clear();
    set_profile(profile_default);
    banner();
    if (!login(std::move(first))) return;
    welcome();
    main_menu();
    std::optional<std::string> handed;  // a key a screen read and handed back: the next answer
    while (true) {
        // The exchange empties handed, so a key handed back is used once and the next turn asks
        // again.
        auto line = handed ? std::exchange(handed, std::nullopt) : ask();
        if (!line) {
            log(fmt::sprintf("TIMEOUT %s: collegamento chiuso", chi()));
            say({"Timed out.", "NO CARRIER"});
            return;
        }
        // A screen is chosen by the first character alone, while the exit words must match the
        // whole line: "BYE" would otherwise open the board through its B.
        const std::string key = upper(line->substr(0, 1));
        const std::string whole = upper(*line);
        // Inside a zone the back key only returns to the menu; at the top level the same key falls
        // through to the exit below.
        if (BACK.count(key) && !where.empty()) {
            where.clear();
            main_menu();
            continue;
        }
        if (BACK.count(key) || whole == "BYE" || whole == "EXIT" || whole == "G") {
            goodbye();
            return;
        }
        Step done;
        try {
            // Sees the whole line before the single-key choices; when it returns true, they are
            // skipped.
            if (riga_messaggio(*line)) continue;
            if (key == "1" || key == "M" || key == "2" || key == "W" || key == "3" || key == "B" ||
                (key == "9" && admin)) {
                if (key == "1" || key == "M")
                    done = message_base();
                else if (key == "2" || key == "W")
                    done = bulletins();
                else if (key == "3" || key == "B")
                    done = board();
                else
                    done = sysop();
                // The menu is queued even when the screen handed a key back; that key is then
                // handled on the next turn.
                if (done.esito != Step::gone) {
                    where.clear();
                    main_menu();
                }
            } else if (key == "4" || key == "5" || key == "6" || key == "I") {
                // These screens leave the session in their zone, so the prompt tells where it is.
                if (key == "4")
                    done = rubrica_locale();
                else if (key == "5")
                    done = rubrica_rete();
                else
                    info();
                if (done.esito == Step::back) {
                    where.clear();
                    main_menu();
                }
            } else if (HELP.count(key) || NEXT.count(key) || HOME.count(key)) {
                main_menu();
            } else {
                menu_hint(true);
            }
        } catch (const ConnectionLost&) {
            // Must stand before the general handler, which would try to go on with the menu. A
            // lost link ends the session in run_one().
            throw;
        } catch (const std::exception& e) {
            // A failing screen costs the user only that screen: the place is reset and the loop
            // continues from the menu.
            log(fmt::sprintf("SCHERMATA '%s' IN AVARIA per %s: %s", key, chi(), repr(e.what())));
            log("  (il collegamento resta aperto: l'utente torna al menu)");
            where.clear();
            say({"Sorry, page failed."});
            main_menu();
            continue;
        }
        if (done.esito == Step::gone) return;
        handed = std::move(done.key);
    }
}

// Outermost level of a visit: std::exception and its kin stop here and are logged. The first line
// may name a profile and is also passed on, trimmed, for login.
void Bbs::run_one(const std::optional<std::string>& first_line) {
    std::optional<std::string> first;
    if (first_line && !trim(*first_line).empty()) {
        first = trim(*first_line);
        if (auto p = leggi_presentazione(*first).profilo) {
            set_profile(*p);
            // Needed as well as set_profile(), because session() starts by going back to
            // profile_default.
            profile_default = *p;
        }
    }
    try {
        session(std::move(first));
    } catch (const ConnectionLost& e) {
        log("connessione caduta:", e.what());
    } catch (const std::exception& e) {
        log(fmt::sprintf("sessione %s: errore %s", chi(), repr(e.what())));
        // Out of memory the session cannot go on; the caller is told why instead of a silent close.
        if (dynamic_cast<const std::bad_alloc*>(&e)) {
            try {
                link_.send(std::string(STATION_FULL) + CRLF);
            } catch (...) {
                // The link failed too: the error above is already in the log.
            }
        }
    }
    // Sends what is still queued, such as the goodbye or the timeout notice, which no later ask()
    // would flush.
    try {
        parti();
    } catch (...) {
        // The station may be gone already: what is left is lost with it.
    }
    log(fmt::sprintf("sessione chiusa (%s)", chi()));
}

}  // namespace azk
