// Everything a connected station sees and types: one Bbs object serves one session on one link.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/printf.h>

#include "azkbbs/common.hpp"
#include "azkbbs/tessera.hpp"
#include "azkbbs/link.hpp"
#include "azkbbs/nodo.hpp"
#include "azkbbs/station.hpp"

namespace azk {

class Store;
class Bulletins;
class SysopService;
struct Chi;
struct Message;

// What a screen ends with: done, back (the user pressed a back key) or gone (the link is gone or
// timed out). A screen that read a key it does not own, such as a menu choice typed on a page, ends
// done and hands that key back: its caller takes it as its own next answer, so the key is neither
// lost nor asked for again.
struct Step {
    enum Esito { done, back, gone };
    Esito esito = done;
    std::optional<std::string> key;

    Step(Esito e = done) : esito(e) {}
    static Step handing_back(std::string key) {
        Step s(done);
        s.key = std::move(key);
        return s;
    }
    bool operator==(const Step&) const = default;
};

// Enrollment constants.
inline constexpr int ENROLL_TRIES = 3;
inline constexpr int ENROLL_WAIT = 25;
inline constexpr double ENROLL_SAVE_S = 2.0;
inline constexpr int ENROLL_CONFIRM_S = 120;
inline constexpr int ORE_RETE = 2;

// Failed logins over telnet, per address and per callsign, shared by every telnet session. A
// tessera is four hexadecimal digits: unlimited quick guesses would find it in minutes. Each
// failure from an address holds its answer back longer, and after a few failures in the window the
// callsign, or the address, is refused over telnet for the rest of it. Radio sessions never ask.
class LoginGuard {
public:
    static constexpr double FINESTRA_S = 900;
    static constexpr int FALLITI_CALL = 5;   // wrong tesseras for one callsign in the window
    static constexpr int FALLITI_ADDR = 20;  // failed logins from one address in the window
    static constexpr double ATTESA_MAX_S = 4;

    enum class Esito { libero, call_bloccato, addr_bloccato };
    struct Verdetto {
        Esito esito = Esito::libero;
        bool da_dire = false;  // the first refusal of this block: the one to log
    };
    // Before the tessera is checked. `call` empty checks the address only.
    Verdetto prima(const std::string& addr, const std::string& call);
    // A failed login; `call` empty when no enrolled callsign was at stake. Answers how many seconds
    // the answer is to be held back.
    double fallito(const std::string& addr, const std::string& call);
    // A login that succeeded clears the failures of its callsign (not of its address).
    void riuscito(const std::string& call);

private:
    struct Conto {
        std::vector<double> volte;  // failures inside the window, oldest first
        bool detto = false;         // the block was logged
    };
    static void sfoltisci(Conto& c, double now);
    static void pota(std::map<std::string, Conto>& m, double now);
    std::mutex m_;
    std::map<std::string, Conto> addr_, call_;
};

class Bbs {
public:
    Bbs(Link& link, Store& st, std::string mycall, Bulletins* bul, std::string grid);

    // ---- session state
    std::optional<std::string> user;
    bool admin = false;
    std::vector<std::string> admins;
    double t_login = 0;
    double t_start = 0;
    std::string where;
    std::vector<std::string> coda_out;
    std::string ultima_videata;
    // Where the session names its user and zone for the list of live sessions (may be nothing).
    std::shared_ptr<SessionTag> sessione;
    // message base
    std::map<int, long long> list_map;
    bool in_lista = false;
    long long last_read = 0;
    bool in_sent = false;

    // ---- profile
    Profilo profile = Profilo::P;
    int cols = 78;
    int rows = 22;
    bool wide = true;
    bool big = true;
    Profilo profile_default = Profilo::P;

    // ---- settings (the router copies them from the configuration)
    std::string lang = "en";
    int session_timeout = 600;
    int resend_after = 90;
    std::string welcome_line;
    // The sysop's callsign shown to the users.
    std::string sysop_call = SYSOP;
    bool enroll_on = true;
    // The station the session runs in; nothing when the session stands alone (tests, tools).
    Station* station = nullptr;
    // Telnet sessions only: the guard of failed logins and the peer's address.
    std::shared_ptr<LoginGuard> guardia;
    std::string da_dove;

    // ---- key sets, compared with the upper-cased input
    static const std::set<std::string> BACK;
    static const std::set<std::string> HELP;
    static const std::set<std::string> NEXT;
    static const std::set<std::string> PREV;
    static const std::set<std::string> HOME;

    // ---- screen session and paging
    // False, and nothing changed, when the letter names no profile.
    bool set_profile(std::string_view letter);
    void set_profile(Profilo p);
    std::string tr(const std::string& text) const;
    // The translation filled printf-style with the arguments, in order.
    template <class... Args>
    std::string tr(const std::string& text, const Args&... args) const {
        return fmt::sprintf(tr(text), args...);
    }
    void scrivi(const std::string& text);
    void parti();
    std::string una_trasmissione(const std::string& text) const;
    void say(const std::vector<std::string>& lines);
    std::string prompt();
    std::optional<std::string> ask(const std::optional<std::string>& prompt_text = std::nullopt,
                                   std::optional<int> timeout = std::nullopt);
    Step page(const std::vector<std::string>& lines, bool hold = false, const std::string& kind = "");
    std::vector<std::string> box(const std::vector<std::string>& texts) const;
    std::string status_line();
    void banner();
    void welcome();
    void goodbye();
    // `first`: the line the link opened with, the answer to the login's first question.
    void session(std::optional<std::string> first = std::nullopt);
    void run_one(const std::optional<std::string>& first_line = std::nullopt);

    // ---- login and enrollment
    // `first`, when given, answers the first "Callsign:" without asking.
    bool login(std::optional<std::string> first = std::nullopt);
    std::shared_ptr<Nodo> nodo_server() const;
    std::tuple<std::string, std::string, bool> chiedi_server(const std::string& call, const std::string& tessera);
    std::string registra_server(const std::string& call);
    void conferma_server(const std::string& call);
    std::string call_nuovo();
    std::string enroll(const std::string& call, const std::string& key = "");

    // ---- main menu, board, bulletins, directories, info
    void main_menu();
    void board_menu();
    Step board_list();
    Step board();
    void bul_menu();
    Step bulletins();
    Step lista_righe(const std::vector<std::string>& lines, const std::string& empty_text);
    Step rubrica_locale();
    Step rubrica_rete();
    std::optional<std::vector<AttivoInRete>> attivi_in_rete(int hours);
    bool info();

    // ---- message base
    // A recipient as typed, made an archive recipient: network addresses stay whole.
    static std::string indirizzo_di(const std::string& text);
    std::set<long long> nascosti();
    std::vector<std::pair<long long, Message>> new_messages();
    // The unread mail, urgent first, each group oldest first.
    std::vector<Message> non_letti();
    std::vector<std::pair<long long, Message>> sent_messages();
    Step message_base();
    void msg_menu();
    Step mostra_non_letti();
    Step list_messages(const std::vector<std::pair<long long, Message>>& pairs);
    Step read_message(int n, const std::string& help = "");
    Step cancella_messaggio();
    Step svuota_lista();
    bool resend_message(long long id = 0);
    bool unsent_hint();
    void write_message();
    bool riga_messaggio(const std::string& line);

    // ---- sysop zone
    void sysop_menu();
    Step sysop();
    // The zone's choices; false when the user went away during one.
    bool sysop_delete_message(SysopService& ops, const Chi& admin);
    bool sysop_reset_user(SysopService& ops, const Chi& admin, std::string call);
    void sysop_node_status();
    bool sysop_heard(SysopService& ops, const Chi& admin);

    // The "0=menu" hint of a zone: back to the menu (exit = false) or out of the session.
    void menu_hint(bool exit = false);
    // The user for the log, "-" before login.
    std::string chi() const { return user.value_or("-"); }

    template <class... Parts>
    void log(const Parts&... parts) const {
        link_.log(join_parts(parts...));
    }

    Link& link() { return link_; }
    Store& store() { return st_; }
    const std::string& mycall() const { return mycall_; }
    const std::string& grid() const { return grid_; }

private:
    Link& link_;
    Store& st_;
    std::string mycall_;
    Bulletins* bul_;
    std::string grid_;
};

}  // namespace azk
