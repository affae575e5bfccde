// Zone 9: what an administrator can do over the air, and what everybody else gets for the key.
#include <gtest/gtest.h>

#include "azkbbs/bulletins.hpp"
#include "azkbbs/config.hpp"
#include "azkbbs/screens.hpp"
#include "azkbbs/engine.hpp"
#include "azkbbs/radio.hpp"
#include "azkbbs/router.hpp"
#include "azkbbs/store.hpp"
#include "azkbbs/sysop.hpp"
#include "support/fake_driver.hpp"
#include "support/fake_radio.hpp"
#include "support/fake_station.hpp"
#include "support/screen_station.hpp"
#include "support/support.hpp"

using namespace azk;
using azk::test::lines_of;
using azk::test::ScriptedLink;
using Lines = std::vector<std::string>;

namespace {

using azk::test::kKey;
// The menu without its closing prompt. Tests add "(9)>" through plus(), since the zone also sends
// that prompt alone under other answers.
const Lines MENU{"1 Delete msg", "2 Reset user", "3 Clear board", "4 Node status", "5 Alerts/beacon now", "6 Heard list"};

// Takes the first list by value, so appending works on a copy and the shared MENU constant stays
// as it is.
Lines plus(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Fixture for the zone tests: the session b, its scripted link and its store st come from
// ScreenStation. Here b is made an administrator directly, with no login, so a test can call
// b.sysop() at once. The login path is tested separately through the main menu.
class Sysop : public ::testing::Test, protected azk::test::ScreenStation {
protected:

    Sysop() {
        // The uptime and the heard-list stamps are compared exactly, so the tests move time
        // themselves with Clock::advance() and don't wait for it.
        Clock::set_virtual(true);
        b.user = "IK0ADM";
        b.admin = true;
        b.set_profile("R");
    }
    // The Clock is static and outlives the fixture. Without going back to real time and resetting,
    // the hours advanced in one test would carry over into the next.
    ~Sysop() override {
        Clock::set_virtual(false);
        Clock::reset();
    }

    // Runs the zone on the scripted keys, which must end with a back key; every transmission.
    std::vector<Lines> run(std::initializer_list<std::optional<std::string>> keys) {
        // The script is queued first, then the zone consumes it in one call. The result must be
        // Step::done, which the closing back key gives; silence gives Step::gone instead.
        // link.sent is not cleared here, so a test that calls run() again clears it first, or the
        // old screens would shift the indexes.
        link.type(keys);
        EXPECT_EQ(b.sysop(), Step::done);
        std::vector<Lines> out;
        for (auto& t : link.sent) out.push_back(lines_of(t));
        return out;
    }
    // Deletion is a flag on the stored row: the message can still be fetched by id afterwards. The
    // dereference needs an id that exists.
    bool deleted(long long id) { return st.message(id)->deleted; }
};

TEST_F(Sysop, MenuHelpAndHintsThenBackLeaves) {
    auto record = std::make_shared<SessionRecord>(SessionInfo{});
    b.sessione = record;
    // The two profiles differ in the back key named by the hint, EXIT or *, while the same Q
    // leaves the zone in both.
    for (auto [profile, hint] : {std::pair{"R", "0=menu EXIT=back"}, std::pair{"P", "0=menu *=back"}}) {
        b.set_profile(profile);
        link.sent.clear();
        // Four screens come back for four keys: the menu on entry, the menu again for 0, the hint
        // for the unknown x, and the menu for #. Q leaves without sending anything, so the indexes
        // 0, 1 and 3 below are the menus and 2 is the hint.
        auto sent = run({"0", "x", "#", "Q"});
        ASSERT_EQ(sent.size(), 4u) << profile;
        for (size_t i : {0, 1, 3}) EXPECT_EQ(sent[i], plus(MENU, {"(9)>"})) << profile << i;
        EXPECT_EQ(sent[2], (Lines{hint, "(9)>"})) << profile;
        EXPECT_EQ(record->get().where, "sysop");
    }
}

TEST_F(Sysop, SilenceOrALostLinkEndsTheSession) {
    // A nullopt in the script stands for silence. Here it falls on the callsign question that
    // follows key 2; in the next script it falls on the zone prompt itself. Both must give
    // Step::gone, not Step::done, so that the caller can tell a vanished user from one who went
    // back.
    link.type({"2", std::nullopt});
    EXPECT_EQ(b.sysop(), Step::gone);
    link.type({std::nullopt});
    EXPECT_EQ(b.sysop(), Step::gone);
    // From here the link counts as lost once the script runs out, and that surfaces as an
    // exception instead of a returned step.
    link.lost_when_done = true;
    link.type({"6"});
    // Heard before the zone runs, so key 6 finds a list and goes on to ask for a number. The
    // connection then drops inside that question, not at the zone prompt.
    st.heard("IK1AAA");
    EXPECT_THROW(b.sysop(), ConnectionLost);
}

// The list numbers are positions, newest first, and are given out anew with every listing. The
// oldest of three messages is number 3; once it is deleted the next list stops at 2, so the same 3
// is refused instead of reaching another message.
TEST_F(Sysop, DeletedMessageLeavesTheListAndItsOldNumberIsInvalid) {
    const long long oldest = st.add_message("IK1LONGCALL", "ALL", "A subject longer than twelve", "x");
    st.add_message("IK2BBB", "IK0ADM", "Two", "x");
    st.add_message("IK3CCC", "ALL", "Three", "x");
    auto sent = run({"1", "3", "1", "3", "*"});
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0], plus(MENU, {"(9)>"}));
    // The columns are cut to fit the screen: the callsign to six characters (IK1LONGCALL gives
    // IK1LON) and the subject to twelve ("A subject lo").
    EXPECT_EQ(sent[1], (Lines{"1 IK3CCC Three", "2 IK2BBB Two", "3 IK1LON A subject lo", "Number:"}));
    EXPECT_EQ(sent[2], (Lines{"Msg 3 deleted.", "(9)>"}));
    EXPECT_TRUE(deleted(oldest));
    // The log line holds both the number typed and the store's id, because the typed number means
    // nothing once the list changes.
    EXPECT_TRUE(link.logged_contains(fmt::sprintf("SYSOP IK0ADM: cancellato msg 3 (id %d)", oldest)));
    EXPECT_EQ(sent[3], (Lines{"1 IK3CCC Three", "2 IK2BBB Two", "Number:"}));
    EXPECT_EQ(sent[4], (Lines{"Invalid number.", "(9)>"}));
}

TEST_F(Sysop, OnlyANumberOfTheListDeletes) {
    const long long id = st.add_message("IK2BBB", "ALL", "Only", "x");
    // With one message in the list just "1" is valid. "1.0", "+1" and "01x" begin like a number or
    // could be read as 1 by a lenient parser, so they check that the whole answer has to match. An
    // empty answer and * count as invalid too, unlike in the heard list, where they go back
    // silently.
    for (const char* answer : {"0", "2", "x", "", "*", "1.0", "+1", "01x"}) {
        link.sent.clear();
        // The * after the answer is what leaves the zone. When the answer itself is *, it is used
        // up by the question and the zone goes on, which is why three screens are still sent.
        auto sent = run({"1", answer, "*"});
        ASSERT_EQ(sent.size(), 3u) << answer;
        EXPECT_EQ(sent[2], (Lines{"Invalid number.", "(9)>"})) << answer;
        EXPECT_FALSE(deleted(id)) << answer;
    }
}

TEST_F(Sysop, RadioGetsTheNineNewestLiveMessagesAsOneDocument) {
    std::vector<long long> ids;
    // ids[i] belongs to subject s(i+1): ids[0] is s1 and ids[11] is s12.
    for (int i = 1; i <= 12; ++i) ids.push_back(st.add_message("IK1AAA", "ALL", "s" + std::to_string(i), "x"));
    // Removes s11, next to the newest. The list must close the gap and still fill nine places, so
    // it runs s12, s10, s9 and so on down to s3.
    st.delete_message(ids[10]);
    auto sent = run({"1", "9", "*"});
    ASSERT_GE(sent.size(), 2u);
    // The long list travels between the control characters 0x02 and 0x03, with the question after
    // the closing one. The first literal is split in two because a hex escape takes as many hex
    // digits as follow it: "\x029" would be read as one escape.
    const Lines doc{"\x02" "9", "1 IK1AAA s12", "2 IK1AAA s10", "3 IK1AAA s9", "4 IK1AAA s8", "5 IK1AAA s7",
                    "6 IK1AAA s6", "7 IK1AAA s5", "8 IK1AAA s4", "9 IK1AAA s3", "\x03", "Number:"};
    EXPECT_EQ(sent[1], doc);
    // Number 9 is s3, the third message added, so its id is ids[2]. Counting the deleted s11 would
    // have made it s4.
    EXPECT_TRUE(deleted(ids[2]));
    // The map from list number to store id starts at 1 and still holds the nine entries as they
    // were shown, even though the ninth message has since been deleted.
    EXPECT_EQ(b.list_map.size(), 9u);
    EXPECT_EQ(b.list_map[1], ids[11]);
}

// The callsign can follow the 2 on the same line, which skips the question, or be given as the
// answer to it. Both ways ignore case, and the answer is trimmed. A reset removes the user's
// record, so the next login has to register again.
TEST_F(Sysop, ResetUserWithOrWithoutTheCallsignOnTheLine) {
    struct Case {
        std::vector<std::optional<std::string>> keys;
        Lines answer;  // the screen after the question or the choice; empty = nothing shown
        bool asked;
    } cases[] = {
        {{"2 ik1bbb"}, {"IK1BBB reset:", "at the next login", "registers again."}, false},
        {{"2", " ik1bbb "}, {"IK1BBB reset:", "at the next login", "registers again."}, true},
        {{"2 IK9NOT"}, {"Not there."}, false},
        {{"2", ""}, {}, true},
    };
    for (auto& c : cases) {
        // Registered again for each case, because a successful reset in the case before has
        // removed this user.
        st.user_register("IK1BBB");
        st.user_set_key("IK1BBB", kKey);
        link.sent.clear();
        link.logged.clear();
        // The keys come from the table, and run() takes a braced list, so they are put on the
        // link's input one by one before the closing back key is typed.
        for (auto& k : c.keys) link.input.push_back(k);
        link.type({"*"});
        ASSERT_EQ(b.sysop(), Step::done);
        const std::string first = *c.keys.front() + "/" + c.keys.back().value_or("-");
        // The menu and the answer make two screens; the callsign question, when asked, adds a
        // third.
        ASSERT_EQ(link.sent.size(), c.asked ? 3u : 2u) << first;
        if (c.asked) {
            EXPECT_EQ(lines_of(link.sent[1]), (Lines{"Callsign:"})) << first;
        }
        EXPECT_EQ(lines_of(link.sent.back()), plus(c.answer, {"(9)>"})) << first;
        // In this table the three-line answer is the successful reset. "Not there." has one line
        // and the empty answer none, and in both of those the user must still exist and nothing
        // may be logged.
        const bool reset = c.answer.size() == 3;
        EXPECT_EQ(st.user("IK1BBB").has_value(), !reset) << first;
        EXPECT_EQ(link.logged_contains("SYSOP IK0ADM: azzerato utente IK1BBB"), reset) << first;
    }
}

// There is no confirmation step: the single key 3 empties the board, and the * after it already
// goes to the zone prompt.
TEST_F(Sysop, ClearBoardAtOnce) {
    st.add_board("IK1AAA", "one");
    st.add_board("IK2BBB", "two");
    auto sent = run({"3", "*"});
    EXPECT_EQ(sent[1], (Lines{"Board cleared.", "(9)>"}));
    EXPECT_TRUE(st.board().empty());
    EXPECT_TRUE(link.logged_contains("SYSOP IK0ADM: bacheca svuotata"));
}

TEST_F(Sysop, NodeStatusWithoutAnEngine) {
    st.user_register("IK1AAA");
    st.user_visit("IK1AAA");
    st.add_board("IK1AAA", "hello");
    // Six messages are added and the last is deleted at once, hence M5. Of the five left four are
    // urgent, yet the screen counts 2 as open: being urgent is not enough, and the one read by its
    // addressee no longer counts.
    st.add_message("IK2BBB", "IK1AAA", "open", "x", true);
    st.add_message("IK2BBB", "ALL", "to all", "x", true);
    st.add_message("IK2BBB", "IK1AAA", "plain", "x");
    st.mark_read(st.add_message("IK2BBB", "IK1AAA", "read", "x", true), "IK1AAA");
    st.mark_read(st.add_message("IK2BBB", "IK1AAA", "read by another", "x", true), "IK2BBB");
    st.delete_message(st.add_message("IK2BBB", "IK1AAA", "gone", "x", true));

    auto sent = run({"4", "*"});
    EXPECT_EQ(sent[1], (Lines{"Up for 0h00", "L1 M5 U1 A1", "Open urgent: 2", "Last round: -", "Bulletins: -", "(9)>"}));

    // 3 hours, 7 minutes and 59 seconds must show as 3h07: the seconds are dropped, not rounded up
    // to 3h08.
    Clock::advance(3 * 3600 + 7 * 60 + 59);
    {
        // The inner scope releases the lock before the zone runs. The zone reads the stamps on
        // this same thread, and std::mutex can't be taken twice by one thread.
        std::lock_guard<std::mutex> g(bul.lock);
        bul.stamp["meteo"] = "09:30";
    }
    link.sent.clear();
    sent = run({"4", "*"});
    EXPECT_EQ(sent[1][0], "Up for 3h07");
    EXPECT_EQ(sent[1][3], "Last round: -");
    EXPECT_EQ(sent[1][4], "Bulletins: 09:30");

    // In a station, its uptime and the time of its latest round on the air.
    azk::test::FakeStation station;
    // 7500 seconds, that is 2h05. The session's own figure is past 3h07 by now, so the screen
    // shows that the station's uptime takes over as soon as b.station is set.
    station.now = {2 * 3600 + 5 * 60, "10:15"};
    b.station = &station;
    link.sent.clear();
    sent = run({"4", "*"});
    EXPECT_EQ(sent[1][0], "Up for 2h05");
    EXPECT_EQ(sent[1][3], "Last round: 10:15");
}

// The administrator sees the same words with or without a station behind the session. What differs
// is the request: it reaches the station exactly once for one key press.
TEST_F(Sysop, AlertsNowIsAskedOfTheStation) {
    auto sent = run({"5", "*"});
    EXPECT_EQ(sent[1], (Lines{"Goes at the next", "free round (<1 min).", "(9)>"}));
    azk::test::FakeStation station;
    b.station = &station;
    link.sent.clear();
    sent = run({"5", "*"});
    EXPECT_EQ(sent[1], (Lines{"Goes at the next", "free round (<1 min).", "(9)>"}));
    EXPECT_EQ(station.beacons, 1);
}

TEST_F(Sysop, HeardListRemovesOneOrAll) {
    // An empty answer and * go back with the bare prompt here, and 0 clears the whole list. A null
    // logged means that no log line is looked for in that case.
    struct Case {
        const char* answer;
        Lines screen;  // before the zone prompt that follows the answer
        std::vector<std::string> left;
        const char* logged;
    } cases[] = {
        {"2", {"IK2BBB removed."}, {"IK3CCC", "IK1AAA"}, "SYSOP IK0ADM: tolta IK2BBB dalle stazioni sentite"},
        {"0", {"Heard list cleared."}, {}, "SYSOP IK0ADM: elenco stazioni sentite svuotato"},
        {"7", {"Invalid number."}, {"IK3CCC", "IK2BBB", "IK1AAA"}, nullptr},
        {"x", {"Invalid number."}, {"IK3CCC", "IK2BBB", "IK1AAA"}, nullptr},
        {"", {}, {"IK3CCC", "IK2BBB", "IK1AAA"}, nullptr},
        {"*", {}, {"IK3CCC", "IK2BBB", "IK1AAA"}, nullptr},
    };
    for (auto& c : cases) {
        // Earlier cases remove stations, so the list is built afresh for each one.
        st.clear_heard();
        std::vector<std::string> when;
        for (const char* call : {"IK1AAA", "IK2BBB", "IK3CCC"}) {
            // The stamp shown is the one stored: hear the call again if a minute turned in between.
            std::string before, after;
            // The first pass runs because of tries == 0: both strings are still empty then and
            // would compare equal. After that the loop repeats while the two stamps differ, three
            // passes at most.
            for (int tries = 0; tries < 3 && (tries == 0 || before != after); ++tries) {
                before = Clock::format_now(STORE_TIME);
                st.heard(call);
                after = Clock::format_now(STORE_TIME);
            }
            when.push_back(after);
            // A minute between calls gives the three stations different stamps, so newest first is
            // a definite order: IK3CCC with when[2], then IK2BBB, then IK1AAA.
            Clock::advance(60);
        }
        link.sent.clear();
        link.logged.clear();
        auto sent = run({"6", c.answer, "*"});
        ASSERT_EQ(sent.size(), 3u) << c.answer;
        EXPECT_EQ(sent[1], (Lines{"1 IK3CCC  " + when[2], "2 IK2BBB  " + when[1], "3 IK1AAA  " + when[0],
                                  "Number, 0=all:"}))
            << c.answer;
        EXPECT_EQ(sent[2], plus(c.screen, {"(9)>"})) << c.answer;
        std::vector<std::string> left;
        // What remains is compared in order as well, so taking out number 2 must leave the other
        // two newest first.
        for (auto& h : st.heard()) left.push_back(h.call);
        EXPECT_EQ(left, c.left) << c.answer;
        if (c.logged) {
            EXPECT_TRUE(link.logged_contains(c.logged)) << c.answer;
        }
    }
}

// With an empty list there is nothing to choose from, so the number is not asked and the * goes
// straight to the zone prompt, leaving two screens.
TEST_F(Sysop, NobodyHeardAsksNothing) {
    auto sent = run({"6", "*"});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], (Lines{"Nobody heard.", "(9)>"}));
}

// With an engine the zone reports the engine's uptime and its alert object's latest round, the
// same in every administrator's session, and hands the request for a round to the engine.
TEST_F(Sysop, NodeStatusAndAlertsNowThroughTheEngine) {
    // A real engine with the outside world turned off: no serial port, no bulletins, and a free
    // TCP port so that it does not collide with another listener on the machine.
    Conf conf = config::DEFAULTS();
    conf["call"] = std::string("TEST1");
    conf["lat"] = std::string("41.64");
    conf["lon"] = std::string("12.5");
    conf["port"] = std::string("");
    conf["tcp"] = static_cast<long long>(azk::test::free_port());
    conf["node_url"] = std::string("");
    conf["bulletins"] = false;
    Engine engine(conf, dir.str(), [](const std::string&) {});
    // A fatal check, because the rest of the test uses the engine's store and its alert object.
    ASSERT_TRUE(engine.start()) << engine.error();

    ScriptedLink one, two;
    // Both sessions share the engine's store and have the engine as their station, but each talks
    // over its own link. They hold references to the links and a pointer to the engine, so those
    // are declared first and outlive them.
    auto admin_session = [&](ScriptedLink& l) {
        auto s = std::make_unique<Bbs>(l, *engine.store(), "TEST1", nullptr, "");
        s->user = "IK0ADM";
        s->admin = true;
        s->station = &engine;
        s->set_profile("R");
        return s;
    };
    auto status_of = [](ScriptedLink& l, Bbs& s) {
        l.sent.clear();
        l.type({"4", "*"});
        EXPECT_EQ(s.sysop(), Step::done);
        // If the zone sent no second screen this returns an empty list, and the caller's size
        // check fails instead of an index running past the end.
        return l.sent.size() > 1 ? lines_of(l.sent[1]) : Lines{};
    };
    auto a = admin_session(one), b2 = admin_session(two);
    Lines fresh = status_of(one, *a);
    ASSERT_EQ(fresh.size(), 6u);
    EXPECT_EQ(fresh[0], "Up for 0h00");
    EXPECT_EQ(fresh[3], "Last round: -");

    // The clock moves before the round is made, so the round is stamped with the later time while
    // the uptime grows to 2h05.
    Clock::advance(2 * 3600 + 5 * 60);
    azk::test::FakeRadio radio;
    ASSERT_TRUE(engine.air());
    // The round is run by hand on a fake radio, so the test needs no modem. Its time is read from
    // the same virtual clock straight afterwards.
    engine.air()->alert_round(radio);
    const std::string round = Clock::format_now("%H:%M");
    // The second session has not asked for the status before, and must show the same uptime and
    // round as the first: the figures belong to the engine, not to a session.
    for (auto* who : {&one, &two}) {
        Lines later = status_of(*who, who == &one ? *a : *b2);
        ASSERT_EQ(later.size(), 6u);
        EXPECT_EQ(later[0], "Up for 2h05");
        EXPECT_EQ(later[3], "Last round: " + round);
    }

    one.type({"5", "*"});
    EXPECT_EQ(a->sysop(), Step::done);
    bool asked = false;
    // The log is searched for the request line with |= over every line, since other lines may
    // stand before or after it.
    for (auto& line : engine.lines()) asked |= line.find("beacon richiesto dal sysop") != std::string::npos;
    EXPECT_TRUE(asked);
    // Takes the pending request from the alert object, the end of the path from key 5 through the
    // session and the engine.
    EXPECT_TRUE(engine.air()->prendi_beacon()) << "the request reaches the air";
    engine.stop();
}

// The key 9 of the main menu: the zone for an administrator, the hint for everybody else.
TEST_F(Sysop, NineAtTheMainMenuOpensTheZoneOnlyForAdministrators) {
    struct Case {
        const char* call;
        Lines after_nine;
    } cases[] = {
        {"IK0ADM", plus(MENU, {"(9)>"})},
        {"IK1AAA", {"0=menu EXIT=exit", ">"}},
    };
    // Here the administrator's rights come from s.admins at login, not from a flag set by the
    // test.
    for (auto& c : cases) {
        ScriptedLink radio;
        Bbs s{radio, st, "IZ0ABC", &bul, "JN61fo"};
        s.admins = {"IK0ADM"};
        st.user_register(c.call);
        // The opening line carries the callsign and the crc4 of the key, so the user must be
        // registered with that same key before run_one() starts.
        st.user_set_key(c.call, kKey);
        // For the administrator the first * leaves the zone and the second logs out. For the other
        // user the 9 opens nothing, so the first * already logs out and the second is left over.
        radio.type({"9", "*", "*"});
        s.run_one(std::string("#R ") + c.call + " " + crc4(kKey));
        ASSERT_GE(radio.sent.size(), 3u) << c.call;
        // sent[0] is the reply to the login; sent[1] is what the 9 brought.
        EXPECT_EQ(lines_of(radio.sent[1]), c.after_nine) << c.call;
        EXPECT_TRUE(radio.logged_contains(std::string("LOGOUT ") + c.call)) << c.call;
    }
}

// ---- the sysop's service, shared by the zone on the air, the HTTP interface, the node and the console

// The station's parts as the service sees them: a real archive, and the engine's own operations
// recorded (each of them logs by itself in the engine, so the service must not).
class PartiFinte : public SysopHost {
public:
    // Keeps a reference, so the store must outlive this object; the tests declare the store first.
    explicit PartiFinte(Store& st) : st_(st) {}
    Store* store() const override { return &st_; }
    void log_text(const std::string& text) override { logged.push_back(text); }
    // An empty pointer means that the station has no radio, and that is how the cases without one
    // are set up.
    std::shared_ptr<RadioDriver> radio() const override { return modem; }
    std::shared_ptr<Router> router() const override { return air; }
    // The request is recorded before the answer is chosen, so a kick that finds nobody still shows
    // up in asked. Two fixed keys succeed, a callsign and a session key.
    bool kick(const std::string& key) override {
        asked.push_back("kick " + key);
        return key == "IK0ABC" || key == "telnet-3";
    }
    void beacon_now() override { asked.push_back("beacon"); }
    void refresh_bulletins() override { asked.push_back("bulletins"); }
    bool send_to(const std::string& call, const std::string& text) override {
        asked.push_back("send " + call + " " + text);
        return true;
    }
    // The answer is a fixed false, which is why the "notice" case expects a request that was
    // passed on but did not succeed.
    bool mail_arrived(const std::string& call, bool urgent, const std::string&) override {
        asked.push_back("notify " + call + (urgent ? " urgent" : ""));
        return false;
    }
    bool imposta_beacon(const std::string& seconds) override {
        asked.push_back("beacon_every " + seconds);
        return true;
    }
    Instradato instrada_qui(const std::string& dest, const std::string& sender, const std::string& subject,
                            const std::string& text, bool urgent) override {
        // The brackets make stray spaces visible: " hello " has to arrive as [hello], both as the
        // text and as the subject, which is taken from the text.
        asked.push_back("mail " + dest + " " + sender + " [" + subject + "] [" + text + "]" + (urgent ? " urgent" : ""));
        return {7, "", false};
    }

    std::shared_ptr<test::FakeRadio> modem;
    std::shared_ptr<Router> air;
    std::vector<std::string> logged, asked;

private:
    Store& st_;
};

// The changes of a user the cases ask for.
ModificaUtente ban(bool on) {
    ModificaUtente m;
    m.ban = on;
    return m;
}
ModificaUtente reset() {
    ModificaUtente m;
    m.cancella = true;
    return m;
}

// Every operation, from the front ends that use it, with good and bad input: what it refuses, the
// one line it logs, and what it asks of the station.
TEST(SysopService, EachOperationChecksItsInputAndLogsOneLineWhoeverAsks) {
    using Op = std::function<Fatto(SysopService&, long long msg)>;
    // none leaves the station without modem and router, answers gives a modem that replies "OK",
    // and silent gives a modem with no reply set.
    enum Radio { none, answers, silent };
    // One operation with what must follow from it. A refusal concerns the input or the absence of
    // a radio; done is the outcome of an operation that was accepted. Kicking an unknown callsign
    // is accepted, yet its done is false.
    struct Case {
        const char* what;
        Op op;
        Radio radio;
        Rifiuto refused;
        Lines logged;
        Lines asked;
        bool done = true;  // the operation's own yes or no
    };
    // Ten characters over the forty that the log line keeps of a modem command.
    const std::string long_cmd(50, 'S');
    // An administrator on the air is logged by callsign, as "SYSOP IK0ADM:"; the other front ends
    // by their kind, such as "SYSOP (rete):".
    const Chi air = Chi::in_aria("IK0ADM");
    // The refused cases expect both lists empty: bad input must leave no log line and must not
    // reach the station. Operations handed to the station expect asked but no logged line, since
    // the engine logs those itself.
    const Case cases[] = {
        {"kick by callsign", [](auto& s, long long) { return s.chiudi_sessione(Chi::rete(), " IK0ABC "); }, none,
         Rifiuto::nessuno, {}, {"kick IK0ABC"}},
        {"kick by session key", [](auto& s, long long) { return s.chiudi_sessione(Chi::console(), "telnet-3"); }, none,
         Rifiuto::nessuno, {}, {"kick telnet-3"}},
        {"kick nobody there", [](auto& s, long long) { return s.chiudi_sessione(Chi::nodo(), "IK9ZZZ"); }, none,
         Rifiuto::nessuno, {}, {"kick IK9ZZZ"}, false},
        {"kick without callsign", [](auto& s, long long) { return s.chiudi_sessione(Chi::console(), "  "); }, none,
         Rifiuto::manca_nominativo, {}, {}},
        {"kick too long", [](auto& s, long long) { return s.chiudi_sessione(Chi::nodo(), std::string(40, 'K')); },
         none, Rifiuto::nominativo_non_valido, {}, {}},
        {"beacon", [&](auto& s, long long) { return s.beacon(air); }, none, Rifiuto::nessuno, {}, {"beacon"}},
        {"bulletins", [](auto& s, long long) { return s.aggiorna_bollettini(Chi::nodo()); }, none, Rifiuto::nessuno,
         {}, {"bulletins"}},
        {"range test", [](auto& s, long long) { return s.prova_portata(Chi::console(), "15"); }, none,
         Rifiuto::nessuno, {}, {"beacon_every 15"}},
        {"modem command", [](auto& s, long long) { return s.comando_modem(Chi::rete(), "  STATUS "); }, answers,
         Rifiuto::nessuno, {"SYSOP (rete): al modem 'STATUS' -> OK"}, {}},
        {"modem command cut", [&](auto& s, long long) { return s.comando_modem(Chi::nodo(), long_cmd); }, answers,
         Rifiuto::nessuno, {"SYSOP (nodo): al modem '" + long_cmd.substr(0, 40) + "' -> OK"}, {}},
        {"modem without command", [](auto& s, long long) { return s.comando_modem(Chi::console(), " "); }, answers,
         Rifiuto::manca_testo, {}, {}},
        {"modem without radio", [](auto& s, long long) { return s.comando_modem(Chi::console(), "STATUS"); }, none,
         Rifiuto::nessuna_radio, {}, {}},
        {"modem silent", [](auto& s, long long) { return s.comando_modem(Chi::rete(), "STATUS"); }, silent,
         Rifiuto::radio_muta, {}, {}},
        {"line to a station", [](auto& s, long long) { return s.manda_riga(Chi::console(), "ik0abc", "hi|there"); },
         answers, Rifiuto::nessuno, {}, {"send IK0ABC hi|there"}},
        {"line to a bad callsign", [](auto& s, long long) { return s.manda_riga(Chi::console(), "IK0;AB", "hi"); },
         answers, Rifiuto::nominativo_non_valido, {}, {}},
        {"line without text", [](auto& s, long long) { return s.manda_riga(Chi::console(), "IK0ABC", ""); }, answers,
         Rifiuto::manca_testo, {}, {}},
        {"line without radio", [](auto& s, long long) { return s.manda_riga(Chi::console(), "IK0ABC", "hi"); }, none,
         Rifiuto::nessuna_radio, {}, {}},
        {"raw screen", [](auto& s, long long) { return s.videata(Chi::rete(), " ik0abc", "hello"); }, answers,
         Rifiuto::nessuno, {"SYSOP (rete): videata grezza a IK0ABC, 5 byte"}, {}},
        {"raw screen without text", [](auto& s, long long) { return s.videata(Chi::rete(), "IK0ABC", ""); }, answers,
         Rifiuto::manca_testo, {}, {}},
        {"raw screen without radio", [](auto& s, long long) { return s.videata(Chi::rete(), "IK0ABC", "x"); }, none,
         Rifiuto::nessuna_radio, {}, {}},
        {"message", [](auto& s, long long) { return s.messaggio(Chi::nodo(), "ik0abc", "IK0SYS", " hello ", true); },
         none, Rifiuto::nessuno, {}, {"mail IK0ABC IK0SYS [hello] [hello] urgent"}},
        {"message without text", [](auto& s, long long) { return s.messaggio(Chi::nodo(), "IK0ABC", "IK0SYS", " ", false); },
         none, Rifiuto::manca_testo, {}, {}},
        {"message to a bad callsign",
         [](auto& s, long long) { return s.messaggio(Chi::nodo(), "IK0ABC123456", "IK0SYS", "x", false); }, none,
         Rifiuto::nominativo_non_valido, {}, {}},
        {"notice", [](auto& s, long long) { return s.avvisa(Chi::console(), "nb0042", true); }, none,
         Rifiuto::nessuno, {}, {"notify NB0042 urgent"}, false},
        {"notice without callsign", [](auto& s, long long) { return s.avvisa(Chi::console(), "", false); }, none,
         Rifiuto::manca_nominativo, {}, {}},
        {"ban from the network", [](auto& s, long long) { return s.utente(Chi::rete(), "ik0abc", ban(true)); },
         none, Rifiuto::nessuno, {"SYSOP (rete): ban su IK0ABC"}, {}},
        {"unban from the node", [](auto& s, long long) { return s.utente(Chi::nodo(), "IK0ABC", ban(false)); },
         none, Rifiuto::nessuno, {"SYSOP (nodo): unban su IK0ABC"}, {}},
        {"card and delete",
         [](auto& s, long long) { return s.utente(Chi::rete(), "IK0ABC", [] {
                 // The deletion is set first and the name after it, yet the line reads "card,
                 // delete": the order in the log is the service's own, not the order in which the
                 // fields were filled.
                 ModificaUtente m = reset();
                 m.name = "Ugo";
                 return m;
             }()); }, none,
         Rifiuto::nessuno, {"SYSOP (rete): card, delete su IK0ABC"}, {}},
        {"user change of nothing", [](auto& s, long long) { return s.utente(Chi::rete(), "IK0ABC", ModificaUtente{}); }, none,
         Rifiuto::niente_da_fare, {}, {}},
        {"ban of a bad callsign", [](auto& s, long long) { return s.utente(Chi::nodo(), "IK 0ABC", ban(true)); },
         none, Rifiuto::nominativo_non_valido, {}, {}},
        {"reset on the air", [&](auto& s, long long) { return s.utente(air, "ik0abc", reset()); }, none,
         Rifiuto::nessuno, {"SYSOP IK0ADM: azzerato utente IK0ABC"}, {}},
        {"reset of nobody on the air", [&](auto& s, long long) { return s.utente(air, "IK9ZZZ", reset()); },
         none, Rifiuto::nessuno, {}, {}, false},
        {"message deleted from the network",
         [](auto& s, long long id) { return s.messaggio_archivio(Chi::rete(), id, "DELETE"); }, none,
         Rifiuto::nessuno, {"SYSOP (rete): delete msg 1"}, {}},
        {"message deleted on the air", [&](auto& s, long long id) { return s.messaggio_archivio(air, id, "delete", "3"); },
         none, Rifiuto::nessuno, {"SYSOP IK0ADM: cancellato msg 3 (id 1)"}, {}},
        {"missing message on the air", [&](auto& s, long long) { return s.messaggio_archivio(air, 99, "delete", "3"); },
         none, Rifiuto::nessuno, {}, {}, false},
        {"message action unknown", [](auto& s, long long id) { return s.messaggio_archivio(Chi::rete(), id, "purge"); },
         none, Rifiuto::azione_sconosciuta, {}, {}},
        {"board cleared on the air", [&](auto& s, long long) { return s.svuota_bacheca(air); }, none,
         Rifiuto::nessuno, {"SYSOP IK0ADM: bacheca svuotata"}, {}},
        {"board cleared by the console", [](auto& s, long long) { return s.svuota_bacheca(Chi::console()); }, none,
         Rifiuto::nessuno, {"SYSOP (console): bacheca svuotata"}, {}},
        {"heard list cleared on the air", [&](auto& s, long long) { return s.svuota_sentite(air); }, none,
         Rifiuto::nessuno, {"SYSOP IK0ADM: elenco stazioni sentite svuotato"}, {}},
        {"heard list cleared from the network", [](auto& s, long long) { return s.svuota_sentite(Chi::rete()); },
         none, Rifiuto::nessuno, {"SYSOP (rete): elenco stazioni sentite svuotato (2)"}, {}},
        {"heard station dropped", [&](auto& s, long long) { return s.togli_sentita(air, " nb0042"); }, none,
         Rifiuto::nessuno, {"SYSOP IK0ADM: tolta NB0042 dalle stazioni sentite"}, {}},
        {"heard station not there", [](auto& s, long long) { return s.togli_sentita(Chi::rete(), "NB0099"); }, none,
         Rifiuto::nessuno, {}, {}, false},
        {"heard station without callsign", [](auto& s, long long) { return s.togli_sentita(Chi::rete(), ""); }, none,
         Rifiuto::manca_nominativo, {}, {}},
    };
    for (const auto& c : cases) {
        // A new archive for each case makes the first message id 1 and the heard list two stations
        // long, which the expected "msg 1", "(id 1)" and "(2)" rely on.
        azk::test::TempDir dir;
        Store st((dir / "bbs.db").string());
        st.user_register("IK0ABC");
        const long long msg = st.add_message("IK0SYS", "IK0ABC", "hi", "text", false);
        st.heard("NB0042", "BBS");
        st.heard("NB0043", "BBS");
        st.add_board("IK0SYS", "notice");
        PartiFinte parts(st);
        auto driver = std::make_shared<azk::test::DriverFinto>();
        // The modem and the router are set together, so a case has either both or neither.
        if (c.radio != none) {
            parts.modem = std::make_shared<test::FakeRadio>();
            if (c.radio != silent) parts.modem->admin_answer = "OK";
            parts.air = std::make_shared<Router>(st, nullptr, "TEST1", "JN61qp", std::vector<std::string>{}, "P",
                                                 nullptr);
            parts.air->set_modem(driver);
        }
        SysopService service(parts);

        const Fatto f = c.op(service, msg);
        EXPECT_EQ(f.rifiuto, c.refused) << c.what << ": " << f.motivo;
        // A reason is given exactly when the operation is refused. An accepted one that merely
        // found nothing to do has none.
        EXPECT_EQ(f.motivo.empty(), c.refused == Rifiuto::nessuno) << c.what;
        // The outcome is compared just for accepted operations; in the refused cases done keeps
        // its default and says nothing.
        if (c.refused == Rifiuto::nessuno) {
            EXPECT_EQ(f.riuscito, c.done) << c.what;
        }
        EXPECT_EQ(parts.logged, c.logged) << c.what;
        EXPECT_EQ(parts.asked, c.asked) << c.what;
        if (parts.air) parts.air->close();
    }
}

// What the service logs it also did: the archive holds the change the line names.
TEST(SysopService, TheArchiveHoldsWhatTheLineSays) {
    azk::test::TempDir dir;
    Store st((dir / "bbs.db").string());
    st.user_register("IK0ABC");
    st.heard("NB0042", "BBS");
    PartiFinte parts(st);
    SysopService service(parts);
    // The result is tested directly as a boolean. The callsign is given in lower case, and both
    // the archive and the log hold it in capitals.
    ASSERT_TRUE(service.utente(Chi::nodo(), "ik0abc", ban(true)));
    EXPECT_TRUE(st.is_banned("IK0ABC"));
    ASSERT_TRUE(service.utente(Chi::rete(), "IK0ABC", [] {
        // Starts from an unban and adds a card field, so one call makes two changes and logs them
        // in a single line, "unban, card".
        ModificaUtente m = ban(false);
        m.qth = "Roma";
        return m;
    }()));
    EXPECT_FALSE(st.is_banned("IK0ABC"));
    EXPECT_EQ(st.user("IK0ABC")->qth, "Roma");
    // numero is the count of stations removed, the same figure that the log line shows in
    // brackets.
    EXPECT_EQ(service.svuota_sentite(Chi::rete()).numero, 1);
    EXPECT_TRUE(st.heard().empty());
    EXPECT_EQ(parts.logged, (Lines{"SYSOP (nodo): ban su IK0ABC", "SYSOP (rete): unban, card su IK0ABC",
                                   "SYSOP (rete): elenco stazioni sentite svuotato (1)"}));
}

}  // namespace
