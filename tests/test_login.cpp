/*
 * Drives Bbs::login with scripted stations and checks what goes out on the link, what is logged
 * and what the store holds afterwards. A test queues the station's lines, passes the first one to
 * login(), and Radio::readline feeds the rest while the enrollment loop waits for answers. The
 * fixture's store outlives a single Bbs, so replacing the Bbs stands for a new connection by a
 * station that may already be known. FakeNodo plays the remote server, with its answers and
 * failures set per test, and counts only once it is attached through the station. Time comes from
 * the virtual clock, so waits, lockouts and expiries pass without real delay.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "azkbbs/config.hpp"
#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"
#include "support/fake_station.hpp"
#include "support/scripted_link.hpp"
#include "support/support.hpp"

using namespace azk;
using azk::test::ScriptedLink;
using azk::test::TempDir;

namespace {

// A radio: "{ok}" in its script becomes the ENROLLOK it computes itself from the latest proposal.
class Radio : public ScriptedLink {
public:
    std::vector<double> waits;  // the timeout of every read
    double answer_after = 0;    // seconds the radio takes before each line it types

    // Records the timeout as the caller asked for it, before the typing delay is taken off, so
    // `waits` shows what the enrollment loop computed. With answer_after at 10, a read of T
    // seconds is stored as T, moves the clock by 10 and goes to the base class as T - 10. An empty
    // script or an empty optional at its front costs no typing time here.
    std::optional<std::string> readline(double timeout) override {
        waits.push_back(timeout);
        if (!input.empty() && input.front()) {
            Clock::advance(answer_after);
            timeout -= answer_after;
            // Held by reference: the placeholder is rewritten inside the queue, and the base class
            // then delivers the finished answer like any typed line.
            std::string& line = *input.front();
            // The check covers the callsign, one space and the key, so it can only be built once a
            // proposal has gone out. Before that, "{ok}" is delivered as it stands.
            if (line == "{ok}" && proposals() > 0) {
                auto p = proposal(proposals() - 1);
                line = "ENROLLOK " + p[1] + " " + crc4(p[1] + " " + p[2]);
            }
        }
        return ScriptedLink::readline(timeout);
    }

    // The space in the prefix matters: it keeps ENROLLEND and ENROLLNO out of the count. The list
    // is rebuilt from `sent` on each call, so clearing `sent` also restarts the numbering of
    // proposals.
    std::vector<std::string> enroll_lines() const {
        std::vector<std::string> out;
        for (auto& s : sent)
            if (s.rfind("ENROLL ", 0) == 0) out.push_back(s);
        return out;
    }
    size_t proposals() const { return enroll_lines().size(); }
    // The words of proposal n: "ENROLL", callsign, key, check.
    std::vector<std::string> proposal(size_t n) const { return split_ws(enroll_lines().at(n)); }
};

// A server whose answers are plain fields that a test may change between two logins. Failures are
// thrown as std::runtime_error, and their text matters because the tests look for it in the log,
// as in "(timed out)" or "(HTTP 503)".
class FakeNodo : public Nodo {
public:
    std::optional<Nominativo> answer;  // nothing: the lookup fails
    std::string made_key;              // what registra_nominativo answers
    bool confirm_fails = false;
    std::optional<std::string> network_call;
    bool call_fails = false;
    std::vector<std::string> confirmed;

    // Both arguments are ignored: the same answer comes back whatever callsign and tessera are
    // asked about.
    Nominativo cerca_nominativo(const std::string&, const std::string&) override {
        if (!answer) throw std::runtime_error("timed out");
        return *answer;
    }
    std::string registra_nominativo(const std::string&) override { return made_key; }
    // The throw comes before the record, so `confirmed` lists only the confirmations the server
    // accepted.
    void conferma_nominativo(const std::string& call) override {
        if (confirm_fails) throw std::runtime_error("HTTP 503");
        confirmed.push_back(call);
    }
    // call_fails wins over network_call, so a test can switch the failure on without clearing the
    // callsign set earlier.
    std::optional<std::string> chiedi_call() override {
        if (call_fails) throw std::runtime_error("refused");
        return network_call;
    }
    void visto(const std::string&) override {}
    std::vector<AttivoInRete> chi_e_attivo(int) override { return {}; }
    EsitoPosta manda_posta(const std::string&, const std::string&, const std::string&, const std::string&,
                           bool) override {
        throw std::runtime_error("no mail in this test");
    }
};

const std::string KEY = "ABCDEFGHIJKLMNOP";

// Members are built in declaration order and destroyed in reverse. The directory must come before
// the store whose file it holds, and the store and link before the first Bbs, because fresh() uses
// both.
class LoginTest : public ::testing::Test {
protected:
    // This body runs after the members are built, so the virtual clock starts once the store and
    // the first Bbs already exist. The destructor resets the clock and leaves virtual mode, so
    // time advanced by one test does not reach the next.
    LoginTest() { Clock::set_virtual(true); }
    ~LoginTest() override {
        Clock::reset();
        Clock::set_virtual(false);
    }

    TempDir dir;
    Store st{(dir / "bbs.db").string()};
    Radio link;
    std::unique_ptr<Bbs> bbs = fresh(link);
    azk::test::FakeStation station;
    std::shared_ptr<FakeNodo> nodo;

    // Makes a new session on the same store. Neither the station nor the guard is attached here,
    // so a test that replaces `bbs` must set them again if it needs them.
    std::unique_ptr<Bbs> fresh(Link& l) {
        auto b = std::make_unique<Bbs>(l, st, "IZ0BBS", nullptr, "JN61fv");
        b->resend_after = 0;
        return b;
    }
    // Attaches the station to the current Bbs only; the node itself stays on `station` for later
    // sessions.
    void with_node() {
        nodo = std::make_shared<FakeNodo>();
        station.node = nodo;
        bbs->station = &station;
    }
    // The first line answers the login prompt at once, the rest follow as the station types them.
    bool login(const std::string& first, std::initializer_list<std::optional<std::string>> then = {}) {
        // The follow-up lines must be queued first, because login() reads them before it returns.
        link.type(then);
        return bbs->login(first);
    }
    // Everything the station sent or still holds for the end of the session, every line end as LF.
    std::string screen() const {
        std::string s = link.all_sent();
        for (auto& t : bbs->coda_out) s += t;
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            // The CR of a CRLF pair is dropped and its LF kept, while a lone CR becomes an LF:
            // "A\r\nB\rC" gives "A\nB\nC". The bound on i keeps a CR at the very end from reading
            // past the text.
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
            out += s[i] == '\r' ? '\n' : s[i];
        }
        return out;
    }
    // A telnet session's login: its failures go to `guard` under the client's address.
    bool telnet_login(const std::shared_ptr<LoginGuard>& guard, const std::string& line, const std::string& addr) {
        link.sent.clear();
        bbs = fresh(link);
        bbs->guardia = guard;
        bbs->da_dove = addr;
        return login(line);
    }
    // Runs both halves of an enrollment. Stopping after enroll_begin would leave the user pending,
    // which is the state the trial tests start from.
    void enrolled(const std::string& call, const std::string& key) {
        st.enroll_begin(call, key);
        st.enroll_commit(call);
    }
};

TEST(Checks, CrcOfKnownTexts) {
    EXPECT_EQ(crc16("123456789"), 0x29B1);
    EXPECT_EQ(crc4("abc"), "514A");
    EXPECT_EQ(crc4("ABC"), "F508");
    EXPECT_EQ(crc4(""), "FFFF");
    // Text is taken as Latin-1: an accented letter counts as its one byte (0xE8 here), anything
    // beyond Latin-1 or not UTF-8 at all as '?'.
    EXPECT_EQ(crc16("caff\xC3\xA8"), 0x3D05);
    EXPECT_EQ(crc16("5\xE2\x82\xAC"), crc16("5?"));
    EXPECT_EQ(crc16("caff\xE8"), crc16("caff?"));
}

// The membership check catches a character outside the alphabet, the count of 36 one that is never
// drawn, and the count of 2000 a repeated key.
TEST(Checks, KeysDrawFromTheWholeAlphabet) {
    std::set<char> seen;
    std::set<std::string> keys;
    for (int i = 0; i < 2000; ++i) {
        std::string k = new_key();
        ASSERT_EQ(k.size(), static_cast<size_t>(KEY_LEN));
        for (char c : k) ASSERT_NE(std::string(KEY_ALPHABET).find(c), std::string::npos) << k;
        seen.insert(k.begin(), k.end());
        keys.insert(k);
    }
    EXPECT_EQ(seen.size(), 36u);
    EXPECT_EQ(keys.size(), 2000u);
}

TEST_F(LoginTest, NewRadioIsEnrolledAndItsReturnMakesItFinal) {
    // Enrollment ends the session, so login() returns false even though the radio accepted.
    // Success shows in the ENROLLEND line and the pending user.
    EXPECT_FALSE(login("#R NOCALL -", {"{ok}"}));
    ASSERT_EQ(link.proposals(), 1u);
    auto p = link.proposal(0);
    EXPECT_EQ(p[1], "NC0001");
    EXPECT_EQ(p[3], crc4("NC0001 " + p[2]));
    EXPECT_EQ(link.sent.back(), "ENROLLEND NC0001\r\n");
    EXPECT_NE(screen().find("Enroll OK\nPress M to Login\nNO CARRIER"), std::string::npos);
    auto u = st.user("NC0001");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->key, p[2]);
    EXPECT_TRUE(u->pending);
    EXPECT_FALSE(link.logged_contains(p[2])) << "the key never reaches the log";
    EXPECT_FALSE(st.user("NOCALL"));

    // The user presses M: the radio comes back with its new callsign and the key's tessera.
    Radio again;
    // A second link on the same store: the key tentatively saved by the first session is what lets
    // this one in and clears `pending`.
    bbs = fresh(again);
    EXPECT_TRUE(bbs->login("#R NC0001 " + crc4(p[2])));
    EXPECT_EQ(bbs->user, "NC0001");
    EXPECT_FALSE(st.user("NC0001")->pending);
    EXPECT_TRUE(again.logged_contains("ISCRIZIONE NC0001: confermata dal rientro, ora definitiva"));
    EXPECT_TRUE(again.logged_contains("LOGIN NC0001 schermo radio visita 1 (nuovo utente)"));
}

TEST_F(LoginTest, WrongCheckIsProposedAgainWithTheSameKey) {
    EXPECT_FALSE(login("#R NOCALL -", {"ENROLLOK NC0001 0000", "{ok}"}));
    ASSERT_EQ(link.proposals(), 2u);
    // Comparing the whole lines pins callsign, key and check together: a retry must not draw a new
    // key.
    EXPECT_EQ(link.enroll_lines()[0], link.enroll_lines()[1]);
    EXPECT_TRUE(link.logged_contains("ISCRIZIONE NC0001: risposta sbagliata (ENROLLOK NC0001 0000)"));
    EXPECT_TRUE(st.user("NC0001")->pending);
}

TEST_F(LoginTest, SilentRadioGivesItsNumberBack) {
    // Nothing is queued, so each proposal runs out its wait. After the last one the pending user
    // is removed, and next_call() hands out NC0001 again instead of moving on to NC0002.
    EXPECT_FALSE(login("#R NOCALL -"));
    EXPECT_EQ(link.proposals(), static_cast<size_t>(ENROLL_TRIES));
    EXPECT_TRUE(std::find(link.sent.begin(), link.sent.end(), "ENROLLNO NC0001\r\n") != link.sent.end());
    EXPECT_NE(screen().find("Registration failed.\nTry again."), std::string::npos);
    EXPECT_TRUE(link.logged_contains("ISCRIZIONE NC0001: annullata, nominativo liberato"));
    EXPECT_FALSE(st.user("NC0001"));
    EXPECT_EQ(st.next_call(), "NC0001");
}

TEST_F(LoginTest, LoginLineDuringTheWaitKeepsTheDeadline) {
    // The repeated login line arrives 10 virtual seconds into the first wait. The loop must ignore
    // it and read again for the remaining ENROLL_WAIT - 10; restarting the wait would show the
    // full value in waits[1].
    link.answer_after = 10;
    EXPECT_FALSE(login("#R NOCALL -", {"#R NOCALL -"}));
    ASSERT_GE(link.waits.size(), 3u);
    EXPECT_NEAR(link.waits[0], ENROLL_WAIT, 0.5);
    EXPECT_NEAR(link.waits[1], ENROLL_WAIT - 10, 0.5);
    EXPECT_NEAR(link.waits[2], ENROLL_WAIT, 0.5) << "the next proposal waits in full";
    EXPECT_TRUE(link.logged_contains("ISCRIZIONE NC0001: M ripremuto mentre aspetto, ignorato"));
    EXPECT_TRUE(link.logged_contains("ISCRIZIONE NC0001: nessuna risposta al tentativo 1"));
}

TEST_F(LoginTest, LostLinkFreesTheNumberAtOnce) {
    // Once the script is used up the link counts as lost and throws. The exception must still
    // reach the caller, but only after the pending user has been removed, and no second proposal
    // is made.
    link.lost_when_done = true;
    EXPECT_THROW(login("#R NOCALL -"), ConnectionLost);
    EXPECT_EQ(link.proposals(), 1u);
    EXPECT_TRUE(link.logged_contains("ISCRIZIONE NC0001: collegamento caduto"));
    EXPECT_FALSE(st.user("NC0001"));
}

TEST_F(LoginTest, NamelessStationsThatCannotEnroll) {
    struct Case {
        std::string line;
        // The first three cases sit one step away from "#R NOCALL -", which does enroll: another
        // prefix, a missing dash, enrollment switched off. The last two have the dash but a
        // callsign that is not accepted.
        bool enroll_on;
    } cases[] = {{"#P NOCALL -", true}, {"#R NOCALL", true}, {"#R NOCALL -", false}, {"#S X1 -", true},
                 {"#P IZ/1AB -", true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        link.sent.clear();
        bbs = fresh(link);
        bbs->enroll_on = c.enroll_on;
        EXPECT_FALSE(login(c.line));
        EXPECT_EQ(link.proposals(), 0u);
        EXPECT_NE(screen().find("Invalid callsign."), std::string::npos);
    }
    EXPECT_TRUE(st.users().empty());
}

TEST_F(LoginTest, EnrolledCallsignAndItsTessera) {
    enrolled("IZ1ABC", KEY);
    // The tessera is the check of the key alone, unlike the enrollment check, which also covers
    // the callsign.
    const std::string t = crc4(KEY);
    struct Case {
        std::string line;
        bool ok;
        // The order of the cases matters. Visits are counted in the shared store, so the accepted
        // lines must stay 1, 2 and 3, and the "#S" line follows the plain ones because its profile
        // is remembered for later plain logins. The cases also show that letter case does not
        // matter and that characters after the four of the tessera are tolerated.
        std::string log;
    } cases[] = {
        {"IZ1ABC " + t, true, "LOGIN IZ1ABC schermo PC visita 1 (nuovo utente)"},
        {"iz1abc " + lower(t), true, "LOGIN IZ1ABC schermo PC visita 2 ultima "},
        {"#S IZ1ABC " + t + "77", true, "LOGIN IZ1ABC schermo smartphone visita 3"},
        {"IZ1ABC", false, "LOGIN RIFIUTATO IZ1ABC: tessera assente, attesa ****"},
        {"#R IZ1ABC 0000", false,
         "LOGIN RIFIUTATO IZ1ABC: tessera 0000, attesa **** - senza rete: liberare il nominativo per farlo "
         "rientrare"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        link.sent.clear();
        link.logged.clear();
        bbs = fresh(link);
        EXPECT_EQ(login(c.line), c.ok);
        EXPECT_TRUE(link.logged_contains(c.log));
        // Checked for accepted logins too. A wrong tessera is logged as received, but the expected
        // one appears only as ****.
        EXPECT_FALSE(link.logged_contains(t)) << "the expected tessera never reaches the log";
        if (c.ok) {
            EXPECT_EQ(bbs->user, "IZ1ABC");
        } else {
            EXPECT_NE(screen().find("Callsign in use.\nAsk sysop to free it.\nNO CARRIER"), std::string::npos);
        }
    }
}

TEST_F(LoginTest, TelnetGuessesLockTheCallsignOutOfTelnetOnlyAndForAWhile) {
    enrolled("IZ1ABC", KEY);
    auto guard = std::make_shared<LoginGuard>();
    auto telnet = [&](const std::string& line, const std::string& addr) { return telnet_login(guard, line, addr); };
    // Guesses spread over several addresses still count against the callsign.
    for (int i = 0; i < LoginGuard::FALLITI_CALL; ++i) EXPECT_FALSE(telnet("IZ1ABC 0000", "10.0.0." + std::to_string(i)));
    // The tessera is right and the address is new, so only the failures counted against the
    // callsign can cause this refusal.
    EXPECT_FALSE(telnet("IZ1ABC " + crc4(KEY), "10.0.0.99"));
    EXPECT_NE(screen().find("Too many attempts.\nTry again later.\nNO CARRIER"), std::string::npos) << screen();
    // The radio never asks the guard: its owner gets in all the same.
    link.sent.clear();
    bbs = fresh(link);
    EXPECT_TRUE(login("#R IZ1ABC " + crc4(KEY)));
    // Once the window has passed, telnet lets the callsign in again.
    Clock::advance(LoginGuard::FINESTRA_S);
    EXPECT_TRUE(telnet("IZ1ABC " + crc4(KEY), "10.0.0.99"));
}

TEST_F(LoginTest, AnAddressThatKeepsFailingIsRefusedWhateverTheCallsign) {
    enrolled("IZ1ABC", KEY);
    auto guard = std::make_shared<LoginGuard>();
    auto telnet = [&](const std::string& line, const std::string& addr) { return telnet_login(guard, line, addr); };
    const double start = Clock::now();
    // A different callsign each time keeps any single one from collecting the failures, so what
    // builds up is the count for the address.
    for (int i = 0; i < LoginGuard::FALLITI_ADDR; ++i) EXPECT_FALSE(telnet("K1AA" + std::to_string(i), "10.1.1.1"));
    // Each failure held its answer back, longer and longer up to the ceiling.
    EXPECT_GE(Clock::now() - start, LoginGuard::ATTESA_MAX_S * (LoginGuard::FALLITI_ADDR - 4));
    EXPECT_FALSE(telnet("IZ1ABC " + crc4(KEY), "10.1.1.1"));
    EXPECT_NE(screen().find("Too many attempts."), std::string::npos);
    // The same line from another address gets in, which shows that the callsign itself was not
    // locked.
    EXPECT_TRUE(telnet("IZ1ABC " + crc4(KEY), "10.1.1.2"));
}

TEST_F(LoginTest, ProfileIsRememberedPerCallsign) {
    enrolled("IZ1ABC", KEY);
    EXPECT_TRUE(login("#S IZ1ABC " + crc4(KEY)));
    bbs = fresh(link);
    // This line has no prefix, so the S profile can only come from what the first session stored.
    EXPECT_TRUE(login("IZ1ABC " + crc4(KEY)));
    EXPECT_EQ(bbs->profile, Profilo::S);
    EXPECT_EQ(bbs->profile_default, Profilo::S);
}

TEST_F(LoginTest, TrialCommitsWithinTheConfirmationTimeOnly) {
    // The two delays must stay on either side of ENROLL_CONFIRM_S. With a limit above 121 both
    // rounds would take the first branch, and expiry would no longer be tested.
    for (double after : {60.0, 121.0}) {
        SCOPED_TRACE(after);
        st.enroll_begin("NC0001", KEY);
        Clock::advance(after);
        bbs = fresh(link);
        link.sent.clear();
        // Both rounds present the tessera of the key on trial; only the time elapsed differs.
        bool ok = login("#R NC0001 " + crc4(KEY));
        if (after < ENROLL_CONFIRM_S) {
            EXPECT_TRUE(ok);
            EXPECT_FALSE(st.user("NC0001")->pending);
            // Removes the committed user so that the next round can put the same callsign on trial
            // again.
            st.delete_user("NC0001");
        } else {
            // Expired: the same callsign is proposed again with a new key.
            EXPECT_FALSE(ok);
            ASSERT_GE(link.proposals(), 1u);
            EXPECT_EQ(link.proposal(0)[1], "NC0001");
            EXPECT_NE(link.proposal(0)[2], KEY);
        }
    }
}

TEST_F(LoginTest, TerminalWithoutEnrolledCallsignIsRefused) {
    // A line without prefix or tessera, for a callsign the store does not know. The screen says
    // "Callsign in use." as it does for a wrong tessera, but without the advice to ask the sysop;
    // the log gives the actual reason.
    EXPECT_FALSE(login("IZ1ABC"));
    EXPECT_NE(screen().find("Callsign in use.\nNO CARRIER"), std::string::npos);
    EXPECT_TRUE(link.logged_contains("LOGIN RIFIUTATO IZ1ABC: non iscritto e non sa iscriversi"));
}

TEST_F(LoginTest, BannedStationIsRefused) {
    enrolled("IZ1ABC", KEY);
    st.set_banned("IZ1ABC", true);
    // The tessera is correct, so the ban alone decides.
    EXPECT_FALSE(login("IZ1ABC " + crc4(KEY)));
    EXPECT_NE(screen().find("Access denied.\nNO CARRIER"), std::string::npos);
    EXPECT_TRUE(link.logged_contains("LOGIN RIFIUTATO IZ1ABC (stazione bloccata)"));
}

TEST_F(LoginTest, OfficialCallsignNeedsTheServer) {
    // No node is attached. Unlike NOCALL, which gets a number from the station itself, an official
    // callsign is not even proposed without the server.
    EXPECT_FALSE(login("#R IZ1ABC -"));
    EXPECT_NE(screen().find("Registration needs\nthe AZK server.\nStation offline:\ntry later or use\n"
                            "a temporary callsign.\nNO CARRIER"),
              std::string::npos);
    EXPECT_TRUE(link.logged_contains("LOGIN RIFIUTATO IZ1ABC: nominativo ufficiale e stazione senza server"));
    EXPECT_EQ(link.proposals(), 0u);
}

TEST_F(LoginTest, ServerAnswerDecidesForANewOfficialCallsign) {
    const std::string refused = "Callsign registered\nelsewhere. Ask sysop.\nNO CARRIER";
    struct Case {
        std::string name;
        // The radio's line is the same in each case, so the server's answer alone decides. "tua"
        // brings a key and admits at once, or starts an enrollment with that key while it is on
        // trial. "libero" has the server make the key, and if none comes back the callsign is
        // refused as taken. "altrui" and "occupato" are refused, and an empty optional makes the
        // lookup throw.
        std::optional<Nominativo> answer;
        std::string made_key;
        bool ok;
        std::string proposed_key;  // empty: no enrollment
        std::string screen;
        std::string log;
    } cases[] = {
        {"tua", Nominativo{"tua", KEY, false, "NB0007"}, "", true, "", "",
         "nominativo IZ1ABC: chiave dal server, si trasferisce qui da NB0007"},
        {"tua on trial", Nominativo{"tua", KEY, true, {}}, "", false, KEY, "Enroll OK", "ISCRIZIONE IZ1ABC: accettata"},
        {"libero", Nominativo{"libero", "", false, {}}, "QRSTUVWXYZ012345", false, "QRSTUVWXYZ012345", "Enroll OK",
         "nominativo IZ1ABC: registrato sul server, chiave fatta da lui (tessera ****)"},
        {"libero, no key", Nominativo{"libero", "", false, {}}, "", false, "", refused,
         "LOGIN RIFIUTATO IZ1ABC: il server dice che e' gia' di qualcun altro"},
        {"altrui", Nominativo{"altrui", "", false, {}}, "", false, "", refused,
         "LOGIN RIFIUTATO IZ1ABC: registrato sul server con un'altra chiave (tessera 1234)"},
        {"occupato", Nominativo{"occupato", "", false, {}}, "", false, "", refused,
         "registrato sul server con un'altra chiave"},
        {"no answer", std::nullopt, "", false, "", "AZK server not\nreachable: try later.\nNO CARRIER",
         "LOGIN RIFIUTATO IZ1ABC: server non raggiungibile"},
    };
    with_node();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must meet a callsign unknown to the store, or the key saved by the case before
        // would decide the login.
        st.delete_user("IZ1ABC");
        link.sent.clear();
        link.logged.clear();
        // Cases that end without an enrollment leave their "{ok}" unread, and it would otherwise
        // be delivered in the next one.
        link.input.clear();
        bbs = fresh(link);
        bbs->station = &station;
        nodo->answer = c.answer;
        nodo->made_key = c.made_key;
        EXPECT_EQ(login("#R IZ1ABC 1234", {"{ok}"}), c.ok);
        EXPECT_TRUE(link.logged_contains(c.log));
        EXPECT_NE(screen().find(c.screen), std::string::npos);
        if (c.proposed_key.empty()) {
            EXPECT_EQ(link.proposals(), 0u);
        } else {
            ASSERT_EQ(link.proposals(), 1u);
            EXPECT_EQ(link.proposal(0)[2], c.proposed_key);
            EXPECT_TRUE(st.user("IZ1ABC")->pending);
        }
    }
    EXPECT_EQ(st.user_key("IZ1ABC"), "") << "the last case left nothing behind";
    // The log is cleared at the start of each round, so this line holds only while the case
    // without an answer stays last.
    EXPECT_TRUE(link.logged_contains("nominativo IZ1ABC: il server non risponde (timed out)"));
}

TEST_F(LoginTest, ServerKeyReplacesAStaleOne) {
    with_node();
    enrolled("IZ1ABC", KEY);
    const std::string fresh_key = "ZYXWVUTSRQPONMLK";
    nodo->answer = Nominativo{"tua", fresh_key, false, {}};
    // The tessera matches the server's key and not the stored one, so getting in means the server
    // was asked and its key adopted. The store must then hold the new key for later logins.
    EXPECT_TRUE(login("#R IZ1ABC " + crc4(fresh_key)));
    EXPECT_EQ(st.user_key("IZ1ABC"), fresh_key);
    EXPECT_TRUE(link.logged_contains("nominativo IZ1ABC: la chiave di casa era vecchia, presa quella del server"));
    EXPECT_EQ(station.seen, std::vector<std::string>{"IZ1ABC"});
}

TEST_F(LoginTest, ConfirmationOwedUntilTheServerTakesIt) {
    with_node();
    st.enroll_begin("IZ1ABC", KEY);
    // A value other than zero, so that the reset to 0 expected after the login can be seen.
    nodo->rubrica_il = 1000;
    nodo->confirm_fails = true;
    // The lookup answer is left unset and the confirmation fails, yet the user gets in on the
    // local key. The debt is kept in the store under "conferma:" plus the callsign, so it survives
    // this Bbs.
    EXPECT_TRUE(login("#R IZ1ABC " + crc4(KEY)));
    EXPECT_EQ(st.meta_value("conferma:IZ1ABC"), "1");
    EXPECT_EQ(nodo->rubrica_il.load(), 0.0);
    EXPECT_TRUE(link.logged_contains("nominativo IZ1ABC: conferma al server rimandata (HTTP 503)"));

    nodo->confirm_fails = false;
    bbs = fresh(link);
    bbs->station = &station;
    // The next login pays the debt: the server takes the confirmation once and the stored mark is
    // cleared.
    EXPECT_TRUE(login("#R IZ1ABC " + crc4(KEY)));
    EXPECT_EQ(nodo->confirmed, std::vector<std::string>{"IZ1ABC"});
    EXPECT_EQ(st.meta_value("conferma:IZ1ABC"), "");
    EXPECT_TRUE(link.logged_contains("nominativo IZ1ABC: registrazione confermata al server"));
}

TEST_F(LoginTest, TemporaryCallsignFromTheNetwork) {
    with_node();
    nodo->network_call = "NC0042";
    EXPECT_FALSE(login("#R NOCALL -", {"{ok}"}));
    EXPECT_EQ(link.proposal(0)[1], "NC0042");
    EXPECT_TRUE(link.logged_contains("nominativo NC0042 dato dal server (unico in rete)"));

    nodo->call_fails = true;
    // Clears the first session's lines so that proposal(0) below means the new one.
    link.sent.clear();
    bbs = fresh(link);
    bbs->station = &station;
    EXPECT_FALSE(login("#R NOCALL -", {"{ok}"}));
    // The fallback takes the lowest local number, not the one after NC0042, although that callsign
    // is already in the store.
    EXPECT_EQ(link.proposal(0)[1], "NC0001");
    EXPECT_TRUE(link.logged_contains("nominativo dal server non riuscito (refused): me lo do da solo"));
}

TEST_F(LoginTest, RadiosEnrollingTogetherGetDifferentNumbers) {
    constexpr int N = 6;
    // Sized before the threads start, so the references to its elements stay valid. Each thread
    // touches only its own radio and its own slot in `calls`; what they share is the store and the
    // clock.
    std::vector<Radio> radios(N);
    std::vector<std::string> calls(N);
    std::latch start(N);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i) {
        threads.emplace_back([&, i] {
            auto b = fresh(radios[i]);
            radios[i].type({"{ok}"});
            // Holds the threads until all six have a session ready, so that their requests for a
            // number overlap as much as possible.
            start.arrive_and_wait();
            b->login("#R NOCALL -");
            if (radios[i].proposals() > 0) calls[i] = radios[i].proposal(0)[1];
        });
    }
    // Joining comes first: `calls` may be read only when no thread can still write to it.
    for (auto& t : threads) t.join();
    std::set<std::string> distinct(calls.begin(), calls.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(N));
    // Needed beside the size check: five numbers and one radio without a proposal would also make
    // six distinct values.
    EXPECT_FALSE(distinct.count(""));
}

}  // namespace
