/*
 * Runs the BBS screens against a scripted link and a store of its own, then checks the text that
 * would be transmitted, the log lines and the stored data. Screen code puts text into b.coda_out,
 * and the next real wait for input joins it with the prompt into one entry of link.sent. A test
 * therefore looks at the queue when a screen returns without waiting, and at link.sent when keys
 * were scripted. Keys go into the link before the screen is called, because the call takes them in
 * order and returns only when it is done. The expected texts depend on the profile in force: R for
 * the radio, S for the smartphone, P for the PC.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <regex>

#include "azkbbs/bulletins.hpp"
#include "azkbbs/router.hpp"
#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"
#include "support/fake_station.hpp"
#include "support/screen_station.hpp"
#include "support/support.hpp"

using namespace azk;
using azk::test::lines_of;
using azk::test::ScriptedLink;
using Lines = std::vector<std::string>;

namespace {

// In profile R, ENQ stands just before the prompt of a transmission and VT opens a page of a list.
// The tests spell them out because a missing control character would not show in a printed line.
const std::string ENQ = "\x05";
const std::string VT = "\x0b";
using azk::test::kKey;

Lines numbered(int n, const std::string& stem = "line ") {
    Lines out;
    for (int i = 1; i <= n; ++i) out.push_back(stem + std::to_string(i));
    return out;
}

// The station parts used below (b, link, st, bul, dir) come from ScreenStation. Google Test builds
// a new fixture for each TEST_F, so message numbers, users and queued text do not carry over from
// one test to the next.
class Screens : public ::testing::Test, protected azk::test::ScreenStation {
protected:

    // Puts a user in place without going through the login, so no greeting or menu is queued. A
    // failed ASSERT here leaves only this helper, not the test that called it.
    void as(const std::string& call, const std::string& profile, bool admin = false) {
        b.user = call;
        b.admin = admin;
        ASSERT_TRUE(b.set_profile(profile));
    }
    // What the screens queued and not yet sent, taken off the queue.
    std::string taken() {
        // Emptying the queue matters as much as reading it: without that, the next check in the
        // same test would see the old screen in front of the new one.
        std::string s;
        for (auto& t : b.coda_out) s += t;
        b.coda_out.clear();
        return s;
    }
    // Also empties the queue, so two calls in a row do not give the same lines. Tests that check
    // exact line endings compare taken() instead.
    Lines queued() { return lines_of(taken()); }
    // A user who logs in with the tessera of his radio key.
    std::string enrolled(const std::string& call) {
        // The result is the callsign and the CRC of its key with a space between. It can be typed
        // as it is at the callsign prompt, or follow "#R " or "#S " to make a login line that also
        // names the profile.
        st.user_register(call);
        st.user_set_key(call, kKey);
        return call + " " + crc4(kKey);
    }
};

// In profile R the inner CR LF pairs shrink to CR, and a prompt left on the last line gets ENQ
// before it and LF after it: "A\r\nB\r\n>" becomes A, CR, B, CR, ENQ, ">", LF. Text that ends with
// a line break has no prompt, so it gets no ENQ and keeps its final CR LF. A lone "Callsign:"
// passes unchanged, as do the P and S texts.
TEST_F(Screens, RadioScreenLeavesAsOneTransmission) {
    struct Case {
        const char* profile;
        std::string in, out;
    } cases[] = {
        {"R", "A\r\nB\r\n>", "A\rB\r" + ENQ + ">\n"},
        {"P", "A\r\nB\r\n>", "A\r\nB\r\n>"},
        {"S", "A\r\nB\r\n>", "A\r\nB\r\n>"},
        {"R", "A\r\nB\r\n", "A\rB\r\n"},
        {"R", "Callsign:", "Callsign:"},
    };
    for (auto& c : cases) {
        b.set_profile(c.profile);
        EXPECT_EQ(b.una_trasmissione(c.in), c.out) << c.profile << " " << repr(c.in);
    }
}

// say() alone puts nothing on the air; ask() sends the menu and the prompt together. Were they
// sent apart, link.sent would hold two entries here. The answer comes back without the blanks
// around it.
TEST_F(Screens, QueuedScreenLeavesWithTheNextRealWait) {
    as("IZ1AAA", "R");
    b.say({"Menu"});
    EXPECT_TRUE(link.sent.empty());

    link.type({"  3  "});
    EXPECT_EQ(b.ask(), "3");
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0], "Menu\r" + ENQ + ">\n");
    EXPECT_TRUE(link.logged_contains("  IZ1AAA [-]> 3"));
}

// The resend must not lengthen the wait. With resend_after at 25 and a limit of 600, the screen
// goes out again after 25 s and the remaining 575 s are waited, so both rounds end at 600 s. A
// value of 0 turns the resend off, which leaves one transmission instead of two.
TEST_F(Screens, SilenceResendsTheLastTransmissionOnceThenWaitsTheRest) {
    as("IZ1AAA", "P");
    for (int resend : {25, 0}) {
        link.sent.clear();
        b.resend_after = resend;
        b.say({"Menu"});
        double t0 = Clock::now();
        EXPECT_FALSE(b.ask(std::nullopt, 600));
        EXPECT_NEAR(Clock::now() - t0, 600, 1) << resend;
        ASSERT_EQ(link.sent.size(), resend ? 2u : 1u) << resend;
        EXPECT_EQ(link.sent.back(), link.sent.front());
    }
    EXPECT_TRUE(link.logged_contains("  IZ1AAA: nessuna risposta in 25s, rimando la videata"));

    // An answer after the resend is taken as usual.
    b.resend_after = 25;
    // The nullopt is a silence in the script: the first wait ends with no answer, the screen is
    // sent again, and "4" answers the second wait.
    link.type({std::nullopt, "4"});
    EXPECT_EQ(b.ask(std::nullopt, 600), "4");
}

// After login, a "#" with a profile letter means the user is calling again, in either case and
// with or without a callsign. The first three such lines each repeat the screen, giving four
// transmissions with the original. The fourth is returned as "#", so a radio that keeps repeating
// its login cannot hold the session on one screen.
TEST_F(Screens, LoginLineAgainResendsTheScreenThreeTimesThenCountsAsHome) {
    link.type({"#R IZ1AAA 1A2B"});
    EXPECT_EQ(b.ask(), "#R IZ1AAA 1A2B");  // before login it is the login line itself

    as("IZ1AAA", "R");
    link.sent.clear();
    b.say({"Menu"});
    link.type({"#R IZ1AAA 1A2B", "#r IZ1AAA", "#s", "#R IZ1AAA 1A2B", "#X"});
    EXPECT_EQ(b.ask(), "#");
    ASSERT_EQ(link.sent.size(), 4u);
    for (auto& s : link.sent) EXPECT_EQ(s, "Menu\r" + ENQ + ">\n");
    EXPECT_TRUE(link.logged_contains("  IZ1AAA: M premuto, rimando la videata di questo livello"));
    EXPECT_EQ(b.ask(), "#X");  // not a profile letter: an ordinary answer
}

// Eight lines fit in the twelve rows of profile S, so page() returns at once and leaves them
// queued. They go out together with whatever the calling screen asks next.
TEST_F(Screens, ShortTextOnOnePageDoesNotWait) {
    as("IZ1AAA", "S");
    EXPECT_EQ(b.page(numbered(8)), Step::done);
    EXPECT_TRUE(link.sent.empty());
    EXPECT_EQ(queued(), numbered(8));
}

// A document opens with STX and its line count and closes with ETX, and it is not split into pages
// although eight lines exceed the seven rows of R. Lines are still cut to the width: 30 characters
// become 21.
TEST_F(Screens, LongTextOnTheRadioIsOneDocument) {
    as("IZ1AAA", "R");
    Lines text = numbered(7);
    text.push_back(std::string(30, 'x'));
    EXPECT_EQ(b.page(text), Step::done);
    EXPECT_TRUE(link.sent.empty());
    // The literal is split after \x02 because a hex escape takes in all hex digits that follow:
    // "\x028" would be the single character 0x28, not STX and then "8". The line breaks are still
    // CR LF because the text is only queued; they become CR when it is sent.
    EXPECT_EQ(taken(), "\x02" "8\r\nline 1\r\nline 2\r\nline 3\r\nline 4\r\nline 5\r\nline 6\r\nline 7\r\n" +
                           std::string(21, 'x') + "\r\n\x03\r\n");
    EXPECT_TRUE(link.logged_contains("  IZ1AAA: documento di 8 righe"));

    // A message is a document even when short; held, its closing key decides.
    link.type({"*", "5"});
    // Passing true makes page() wait even for two lines. The "*" closes the text as a step back,
    // while "5" is not a key of the page and is returned to the caller. The kind "msg" adds " M"
    // to the count line.
    EXPECT_EQ(b.page({"a", "b"}, true, "msg"), Step::back);
    EXPECT_EQ(link.sent.back(), "\x02" "2 M\ra\rb\r\x03\r" + ENQ + ">\n");
    EXPECT_EQ(b.page({"a", "b"}, true, "msg"), Step::handing_back("5"));
}

// R has seven rows and the prompt takes one, so eight lines split into six and two. An empty
// answer moves on, and on the last page it ends the list.
TEST_F(Screens, ListPagesOnTheRadioOpenWithVtAndFollowTheKeys) {
    as("IZ1AAA", "R");
    const std::string first = VT + "line 1\rline 2\rline 3\rline 4\rline 5\rline 6\r" + ENQ + ">\n";
    const std::string second = VT + "line 7\rline 8\r" + ENQ + ">\n";
    link.type({"", ""});
    EXPECT_EQ(b.page(numbered(8), false, "list"), Step::done);
    EXPECT_EQ(link.sent, (Lines{first, second}));

    link.sent.clear();
    // Traced against the transmissions: "0" on the first page brings the key help, "-" finds no
    // earlier page and shows the first again, "#" goes to the top, "+" shows the second page, and
    // "3" ends the list there.
    link.type({"0", "-", "#", "+", "3"});
    // The digit belongs to the screen that called.
    EXPECT_EQ(b.page(numbered(8), false, "list"), Step::handing_back("3"));
    EXPECT_EQ(link.sent, (Lines{first, "+ next  - previous\r# top   EXIT end\r" + ENQ + ">\n", first, first, second}));

    link.type({"*"});
    EXPECT_EQ(b.page(numbered(8), false, "list"), Step::back);
}

// A key typed on a page that the page does not own is handed back to the screen that opened it,
// which answers it in the very next transmission, as if it had been typed at its own prompt.
TEST_F(Screens, KeyTypedOnAPageIsAnsweredByTheScreenThatOpenedIt) {
    using azk::test::ScreenStation;
    // Enough of everything for two pages on the radio or on the smartphone.
    auto fill = [](ScreenStation& s) {
        // The nine messages are marked read as they are added, so message_base() finds no unread
        // mail unless a case adds some. Such a message then gets number 10. The fifteen lines of
        // a.txt need two pages on S, where twelve rows include the prompt.
        for (int i = 1; i <= 9; ++i) {
            const std::string n = std::to_string(i);
            s.st.mark_read(s.st.add_message("IZ2BBB", "IZ1AAA", "Msg " + n, "body " + n), "IZ1AAA");
            s.st.user_register("IZ2UU" + n);
            s.st.user_visit("IZ2UU" + n);
        }
        for (auto& text : numbered(12, "notice ")) s.st.add_board("IZ2BBB", text);
        azk::test::write_file(std::filesystem::path(s.bul.dir) / "a.txt", join(numbered(15), "\n"));
        azk::test::write_file(std::filesystem::path(s.bul.dir) / "b.txt", "text b");
    };
    struct Case {
        const char* what;
        const char* profile;
        Lines keys;  // the last one is typed on the page
        std::function<void(ScreenStation&)> run;
        size_t at;          // the transmission right after the page
        std::string shows;  // a line of it that answers the key
    } cases[] = {
        {"local users, then info", "R", {"4", "6"},
         [](ScreenStation& s) {
             // This case needs a real login, so the user set by the loop is removed first. The
             // transmissions are then the menu at 0, the user list at 1, where "6" is typed, and
             // the info card at 2.
             s.st.user_register("IZ1AAA");
             s.st.user_set_key("IZ1AAA", kKey);
             s.b.user.reset();
             s.b.run_one("#R IZ1AAA " + crc4(kKey));
         },
         2, std::string("AZK BBS ") + VERSION},
        {"board, then a new notice", "S", {"1"}, [](ScreenStation& s) { s.b.board(); }, 1, "Notice:"},
        {"a bulletin, then another", "S", {"4", "5"}, [](ScreenStation& s) { s.b.bulletins(); }, 2, "text b"},
        {"message list, then a number", "R", {"2", "7"}, [](ScreenStation& s) { s.b.message_base(); }, 2,
         "7 IZ2BBB>IZ1AAA"},
        {"a message, then a delete", "S", {"2", "1", "D"}, [](ScreenStation& s) { s.b.message_base(); }, 3,
         "Delete no. 9? (1=yes) "},
        {"a message, then another number", "S", {"2", "1", "3"}, [](ScreenStation& s) { s.b.message_base(); }, 3,
         "No.3 from IZ2BBB to IZ1AAA"},
        {"unread mail, then a delete", "S", {"D"},
         [](ScreenStation& s) {
             // Added after fill(), so it is the one unread message, number 10. It is shown on
             // entry without a key, which is why "D" is the only input and the answer is already
             // transmission 1.
             s.st.add_message("IZ3CCC", "IZ1AAA", "New", "new body");
             s.b.message_base();
         },
         1, "Delete no. 10? (1=yes) "},
    };
    // Each case gets a station of its own, not the fixture's. Message numbers start again from 1,
    // which the expected texts rely on, and unused keys cannot leak into the next case.
    for (auto& c : cases) {
        ScreenStation s;
        fill(s);
        s.b.user = "IZ1AAA";
        ASSERT_TRUE(s.b.set_profile(c.profile));
        for (auto& k : c.keys) s.link.input.push_back(k);
        c.run(s);
        // Must stay an ASSERT: the next line indexes sent[c.at], which would run past the end if
        // the session had stopped early. Contains compares whole lines, not parts of them.
        ASSERT_GT(s.link.sent.size(), c.at) << c.what;
        EXPECT_THAT(lines_of(s.link.sent[c.at]), ::testing::Contains(c.shows)) << c.what;
    }
}

// Only the first letter counts, in either case, so "pc" selects P. An unknown letter or an empty
// string returns false and leaves profile and sizes untouched. Starting from P before each case is
// what lets the refused ones show this.
TEST_F(Screens, SetProfile) {
    struct Case {
        const char* letter;
        bool ok;
        const char* profile;
        int cols, rows;
        bool wide, big;
    } cases[] = {
        {"s", true, "S", 38, 12, true, false},  {"R", true, "R", 21, 7, false, false},
        {"pc", true, "P", 78, 22, true, true},  {"X", false, "P", 78, 22, true, true},
        {"", false, "P", 78, 22, true, true},
    };
    for (auto& c : cases) {
        b.set_profile("P");
        EXPECT_EQ(b.set_profile(c.letter), c.ok) << c.letter;
        EXPECT_EQ(lettera(b.profile), c.profile) << c.letter;
        EXPECT_EQ(std::tie(b.cols, b.rows, b.wide, b.big), std::tie(c.cols, c.rows, c.wide, c.big)) << c.letter;
    }
}

// What leaves is cut to the profile, while the log keeps the full 70 characters so that the faulty
// screen can be found. The log gives the number of lines but lists just the first two. In height,
// nine lines are cut to six, since the prompt needs the seventh row.
TEST_F(Screens, OversizeScreenIsCutAndLogged) {
    as("IZ1AAA", "R");
    b.say({std::string(70, 'x'), "second", "third"});
    EXPECT_EQ(queued(), (Lines{std::string(21, 'x'), "second", "third"}));
    EXPECT_TRUE(link.logged_contains("SCHERMATA FUORI MISURA [R] (3 righe, max 70 col): ['" + std::string(70, 'x') +
                                     "', 'second']"));
    b.say(numbered(9));
    EXPECT_EQ(queued(), numbered(6));
}

// Text passed to say() is looked up in the catalogue of b.lang, and text with no entry there goes
// out as it was written.
TEST_F(Screens, ScreensSpeakTheSessionLanguage) {
    as("IZ1AAA", "R");
    b.lang = "de";
    b.main_menu();
    EXPECT_EQ(queued().at(0), "1 Nachrichten");
    b.say({"Timed out.", "Unknown text"});
    EXPECT_EQ(queued(), (Lines{"Zeit abgelaufen.", "Unknown text"}));
    // The lookup uses the pattern with its %d, and the number is filled in afterwards. Passing an
    // already formatted string would find no entry.
    EXPECT_EQ(b.tr("%d min connected", 5), "5 Min verbunden");
    // The same catalogue serves the smartphone and PC menus.
    for (auto [profile, line] : {std::pair{"S", "  2  Berichte"},
                                 std::pair{"P", "  2  Berichte         Wetter, Ausbreitung, Erdbeben, Aushaenge"}}) {
        as("IZ1AAA", profile);
        b.lang = "de";
        b.main_menu();
        auto menu = queued();
        EXPECT_NE(std::find(menu.begin(), menu.end(), line), menu.end()) << profile;
    }
}

TEST_F(Screens, BannerAndBox) {
    b.set_profile("P");
    b.banner();
    EXPECT_EQ(queued(), (Lines{"* AZK BBS JN61fo *"}));
    // With an empty locator the banner shows the station's callsign in its place.
    Bbs nameless(link, st, "IZ0ABC", &bul, "");
    nameless.banner();
    EXPECT_EQ(lines_of(nameless.coda_out.at(0)), (Lines{"* AZK BBS IZ0ABC *"}));
    b.set_profile("R");
    b.banner();
    EXPECT_TRUE(b.coda_out.empty());

    // The frame is 21 wide with 19 inside. "ab" leaves 17 blanks, split 8 and 9, so the odd one
    // goes to the right. A text longer than the frame is not cut: 25 characters give a row of 27.
    EXPECT_EQ(b.box({"ab", std::string(25, 'y')}),
              (Lines{"+===================+", "|        ab         |", "|" + std::string(25, 'y') + "|",
                     "+===================+"}));
}

// New mail is what is addressed to the user or to ALL and not yet read, deleted or hidden by him.
// The R menu has room for one figure, so urgent mail replaces the total there, while S and P show
// both.
TEST_F(Screens, MainMenuCountsNewMailPerProfile) {
    as("IZ1AAA", "P");
    b.main_menu();
    EXPECT_EQ(queued().at(1), "  1  Messages         personal mail and ALL");

    long long urgent = st.add_message("IZ2BBB", "IZ1AAA", "s", "b", true);
    long long all = st.add_message("IZ2BBB", "ALL", "s", "b");
    long long read = st.add_message("IZ2BBB", "IZ1AAA", "s", "b", true);
    st.mark_read(read, "IZ1AAA");
    long long gone = st.add_message("IZ2BBB", "IZ1AAA", "s", "b", true);
    st.delete_message(gone);
    // Hiding applies to one user only. This message drops out of the count for IZ1AAA but is still
    // one of the three that IZ3CCC sees at the end.
    long long hidden = st.add_message("IZ2BBB", "ALL", "s", "b");
    st.hide_message(hidden, "IZ1AAA");
    st.add_message("IZ2BBB", "iz1aaa", "s", "b");
    st.add_message("IZ2BBB", "IZ3CCC", "s", "b");

    std::vector<long long> ids;
    for (auto& [id, m] : b.new_messages()) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<long long>{urgent, all}));

    struct Case {
        const char* profile;
        bool admin;
        Lines menu;
    } cases[] = {
        {"R", false, {"1 Messages 1 URG", "2 Bulletins", "3 Board", "4 Local users", "5 Network users", "6 Info"}},
        {"R", true, {"1 Messages 1 URG", "2 Bulletins", "3 Board", "4 Local users", "5 Network users", "6 Info  9 Sysop"}},
        {"S",
         true,
         {"", "  1  Messages  (2 new, 1 urg)", "  2  Bulletins", "  3  Board", "  4  Local users", "  5  Network users",
          "  6  Info", "  9  Sysop", "  *  Exit", ""}},
        {"P",
         false,
         {"", "  1  Messages         (2 new, 1 urgent)",
          "  2  Bulletins        weather, propagation, earthquakes, notices",
          "  3  Board            short notices from everyone",
          "  4  Local users      who called this station in the last 24 h",
          "  5  Network users    who is active on the whole network now",
          "  6  Info             node status, full user list, screen", "  *  Exit             end of session", ""}},
    };
    // as() sets the admin flag on each round, so a sysop case does not affect the next. On R the
    // sysop entry shares a line with Info, which keeps the menu at the six lines that fit above
    // the prompt.
    for (auto& c : cases) {
        as("IZ1AAA", c.profile, c.admin);
        b.main_menu();
        EXPECT_EQ(queued(), c.menu) << c.profile << c.admin;
    }

    as("IZ3CCC", "R");  // mail without urgency: his own and two to ALL
    b.main_menu();
    EXPECT_EQ(queued().at(0), "1 Messages 3 new");
}

// The first "1" posts 150 characters, stored as 120. The second is answered with an empty line and
// stores nothing, which is why one notice remains.
TEST_F(Screens, BoardPostsCutNoticesAndIgnoresEmptyOnes) {
    as("IZ1AAA", "P");
    link.type({"1", std::string(150, 'n'), "1", "", "*"});
    EXPECT_EQ(b.board(), Step::done);
    auto notices = st.board();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text, std::string(120, 'n'));
    EXPECT_EQ(notices[0].from, "IZ1AAA");
    EXPECT_TRUE(link.logged_contains("BACHECA IZ1AAA: " + std::string(60, 'n')));
    EXPECT_EQ(lines_of(link.sent.at(0)), (Lines{"Board is empty.", "(3)>"}));
    EXPECT_EQ(lines_of(link.sent.at(2)), (Lines{"Posted.", "(3)>"}));
}

// The radio gets the ten latest notices, oldest first, so 3 to 12 of the twelve. On S all twelve
// are listed: eleven and the prompt fill the twelve rows, and the last one moves to a second page.
TEST_F(Screens, TwelveNoticesAsOneRadioDocumentOrTwoPages) {
    for (auto& text : numbered(12, "notice ")) st.add_board("IZ2BBB", text);
    const std::string date = st.board().at(0).date;

    as("IZ1AAA", "R");
    EXPECT_EQ(b.board_list(), Step::done);
    Lines doc = lines_of(taken());
    ASSERT_EQ(doc.size(), 12u);  // count line, ten notices, ETX
    EXPECT_EQ(doc.front(), "\x02" "10");
    EXPECT_EQ(doc[1], date + " notice 3");
    EXPECT_EQ(doc[10], date + " notice 12");

    as("IZ1AAA", "S");
    link.type({"", ""});
    EXPECT_EQ(b.board_list(), Step::done);
    ASSERT_EQ(link.sent.size(), 2u);
    Lines first = lines_of(link.sent[0]);
    EXPECT_EQ(first.size(), 12u);
    EXPECT_EQ(first[0], date + " IZ2BBB    notice 1");
    EXPECT_EQ(lines_of(link.sent[1]), (Lines{date + " IZ2BBB    notice 12", ">"}));
}

// The three fixed bulletins take 1 to 3 and the files follow in name order, so a is 4 and f is 9.
// R has room to list only up to "6 c", yet "8" and "9" still open e and f.
TEST_F(Screens, BulletinsMenuOffersFiveNoticesAndDigitsReachSix) {
    for (char c = 'a'; c <= 'g'; ++c)
        azk::test::write_file(std::filesystem::path(bul.dir) / (std::string(1, c) + ".txt"), std::string("text ") + c);
    as("IZ1AAA", "R");
    link.type({"1", "*", "8", "*", "9", "*", "*"});
    EXPECT_EQ(b.bulletins(), Step::done);
    const Lines menu{"1 Weather", "2 Propagation", "3 Earthquakes", "4 a", "5 b", "6 c", "(2)>"};
    ASSERT_EQ(link.sent.size(), 7u);
    EXPECT_EQ(lines_of(link.sent[0]), menu);
    EXPECT_EQ(lines_of(link.sent[1]), (Lines{"Weather not", "downloaded yet.", "(2)>"}));
    EXPECT_EQ(lines_of(link.sent[2]), menu);
    EXPECT_EQ(lines_of(link.sent[3]), (Lines{"text e", "(2)>"}));
    EXPECT_EQ(lines_of(link.sent[5]), (Lines{"text f", "(2)>"}));
    EXPECT_EQ(lines_of(link.sent[6]), menu);
}

// With no users, R says so in words while S shows its bare heading. On R the row is squeezed:
// IZ0ABCDE is cut to six characters and 150 visits are shown as 99. S prints both in full.
TEST_F(Screens, LocalUsersDirectory) {
    as("IZ1AAA", "R");
    EXPECT_EQ(b.rubrica_locale(), Step::done);
    EXPECT_EQ(queued(), (Lines{"No one yet"}));
    as("IZ1AAA", "S");
    EXPECT_EQ(b.rubrica_locale(), Step::done);
    EXPECT_EQ(queued(), (Lines{"  CALLSIGN    LAST         VISITS"}));

    st.user_register("IZ0ABCDE");
    for (int i = 0; i < 150; ++i) st.user_visit("IZ0ABCDE");
    const std::string last = st.user("IZ0ABCDE")->last;
    as("IZ1AAA", "R");
    EXPECT_EQ(b.rubrica_locale(), Step::done);
    EXPECT_EQ(taken(), VT + "IZ0ABC 99 " + last + "\r\n");
    as("IZ1AAA", "S");
    EXPECT_EQ(b.rubrica_locale(), Step::done);
    EXPECT_EQ(queued(), (Lines{"  CALLSIGN    LAST         VISITS", "  IZ0ABCDE    " + last + "    150"}));
}

// The central server as the directory sees it: a fixed answer, or a failure.
class NodoFisso : public Nodo {
public:
    // Unset means the server cannot be reached and chi_e_attivo() throws. Set but empty means it
    // answered that nobody is active. The two must lead to different screens.
    std::optional<std::vector<AttivoInRete>> attivi;
    int asked_hours = 0;
    Nominativo cerca_nominativo(const std::string&, const std::string&) override { return {}; }
    std::string registra_nominativo(const std::string&) override { return ""; }
    void conferma_nominativo(const std::string&) override {}
    std::optional<std::string> chiedi_call() override { return std::nullopt; }
    void visto(const std::string&) override {}
    std::vector<AttivoInRete> chi_e_attivo(int hours) override {
        asked_hours = hours;
        if (!attivi) throw std::runtime_error("server unreachable");
        return *attivi;
    }
    EsitoPosta manda_posta(const std::string&, const std::string&, const std::string&, const std::string&,
                           bool) override {
        throw std::runtime_error("no mail in this test");
    }
};

// No station, a station without a node and a node that throws look the same to the user. Only the
// last writes its reason to the log.
TEST_F(Screens, NetworkUsersDirectory) {
    as("IZ1AAA", "R");
    EXPECT_EQ(b.rubrica_rete(), Step::done);  // no station at all
    EXPECT_EQ(queued(), (Lines{"Network not reachable"}));

    azk::test::FakeStation station;
    b.station = &station;
    EXPECT_EQ(b.rubrica_rete(), Step::done);  // a station working alone
    EXPECT_EQ(queued(), (Lines{"Network not reachable"}));

    // The test keeps its own pointer to the node, so it can change the answer after the station
    // has been given it.
    auto nodo = std::make_shared<NodoFisso>();
    station.node = nodo;
    EXPECT_EQ(b.rubrica_rete(), Step::done);
    EXPECT_EQ(queued(), (Lines{"Network not reachable"}));
    EXPECT_TRUE(link.logged_contains("rubrica rete non disponibile (server unreachable)"));

    nodo->attivi.emplace();
    EXPECT_EQ(b.rubrica_rete(), Step::done);
    EXPECT_EQ(queued(), (Lines{"No one in 2 h"}));
    EXPECT_EQ(nodo->asked_hours, ORE_RETE);

    // On R the callsign is cut to seven characters, the node to six, and the date is dropped: 7 +
    // 1 + 6 + 1 + 5 makes 20, within the 21 columns.
    nodo->attivi->push_back({"IZ5LONGCALL", "NB0012345", "15/12 09:07"});
    EXPECT_EQ(b.rubrica_rete(), Step::done);
    EXPECT_EQ(taken(), VT + "IZ5LONG NB0012 09:07\r\n");
    as("IZ1AAA", "S");
    EXPECT_EQ(b.rubrica_rete(), Step::done);
    EXPECT_EQ(queued(), (Lines{"  CALLSIGN    NODE     LAST", "  IZ5LONGCALL NB0012345 15/12 09:07"}));
}

TEST_F(Screens, InfoCardPerProfile) {
    const std::string v = VERSION;
    struct Case {
        const char* profile;
        Lines card;
    } cases[] = {
        {"R", {"AZK BBS " + v, "Node IZ0ABC JN61fo", "Sysop QX0SOP", "FFSK 1200 KT9 5.1.6", "{T}"}},
        {"S", {"", "  AZK BBS " + v + " - MERAK FFSK 1200", "  Node IZ0ABC JN61fo sysop QX0SOP", "  screen smartphone",
               "  {T}", ""}},
        {"P", {"", "  AZK BBS " + v + " on a Quansheng K5 radio with KT9 5.1.6, MERAK FFSK 1200 bps",
               "  Node IZ0ABC   locator JN61fo   sysop QX0SOP", "  screen: PC 78x22", "  node time: {T}", ""}},
    };
    // The card shows the current time, so date and time are replaced by {T} before comparing;
    // otherwise the expected text would change by the minute.
    const std::regex when(R"(\d\d/\d\d/\d{4} \d\d:\d\d)");
    for (auto& c : cases) {
        as("IZ1AAA", c.profile);
        EXPECT_TRUE(b.info());
        EXPECT_EQ(b.where, "6");
        Lines got;
        for (auto& l : queued()) got.push_back(std::regex_replace(l, when, "{T}"));
        EXPECT_EQ(got, c.card) << c.profile;
    }
}

// Each key answers one transmission: login at the callsign prompt, "4" at the menu, "*" on the
// user list, "9" at the menu again, "*" to leave. The user is no sysop, so "9" brings the key
// hint.
TEST_F(Screens, TelnetSessionWalksZonesAndSaysGoodbye) {
    link.type({enrolled("IZ1AAA"), "4", "*", "9", "*"});
    b.run_one();
    ASSERT_EQ(link.sent.size(), 6u);
    EXPECT_EQ(link.sent[0], "* AZK BBS JN61fo *\r\nCallsign:");
    Lines hello = lines_of(link.sent[1]);  // welcome frame, hello line and menu go together
    EXPECT_EQ(hello.front(), "+" + std::string(76, '=') + "+");
    EXPECT_EQ(hello[5].rfind("Hello IZ1AAA!  Calls 1  Messages 0  Users 1  Notices 0  ", 0), 0u) << hello[5];
    EXPECT_EQ(hello.back(), ">");
    EXPECT_EQ(lines_of(link.sent[2]).back(), "(4)>");
    EXPECT_EQ(lines_of(link.sent[3]).back(), ">");
    EXPECT_EQ(lines_of(link.sent[4]), (Lines{"0=menu *=exit", ">"}));
    Lines bye = lines_of(link.sent[5]);
    EXPECT_EQ(bye[1], "|" + std::string(24, ' ') + "Thanks for visiting, IZ1AAA!" + std::string(24, ' ') + "|");
    EXPECT_EQ(bye.back(), "NO CARRIER");
    EXPECT_TRUE(link.logged_contains("LOGOUT IZ1AAA dopo 0 min"));
    EXPECT_TRUE(link.logged_contains("sessione chiusa (IZ1AAA)"));
}

// The login line is handed to run_one(), so there is no callsign prompt and no welcome, and the
// menu is the first transmission. After "6" the script is empty, which the session takes as
// silence until it times out. The last transmission is checked with back() because a resent screen
// may come before it.
TEST_F(Screens, RadioSessionAnswersItsLoginLineWithTheMenuAndTimesOut) {
    auto record = std::make_shared<SessionRecord>(SessionInfo{});
    b.sessione = record;
    link.type({"6"});
    b.run_one("#R " + enrolled("IZ1AAA"));
    ASSERT_GE(link.sent.size(), 2u);
    EXPECT_EQ(link.sent[0],
              "1 Messages\r2 Bulletins\r3 Board\r4 Local users\r5 Network users\r6 Info\r" + ENQ + ">\n");
    EXPECT_EQ(lines_of(link.sent[1]).back(), "(6)>");
    EXPECT_EQ(record->get().where, "info");
    EXPECT_EQ(link.sent.back(), "Timed out.\rNO CARRIER\r\n");
    EXPECT_TRUE(link.logged_contains("TIMEOUT IZ1AAA: collegamento chiuso"));
}

TEST_F(Screens, FailedScreenApologisesAndTheSessionGoesOn) {
    {
        // A second connection removes the table behind the open store, so the failure happens
        // inside the board screen itself. It is closed before the session starts.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "bbs.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "DROP TABLE board", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    // On S: no welcome, which would read the board too.
    link.type({"#S " + enrolled("IZ1AAA"), "3", "6", "*", "*"});
    // The transmissions are the callsign prompt, the menu, the apology for "3" and the info card
    // for "6". The apology ends with the main menu's prompt, so the next digit is already read as
    // a menu choice.
    b.run_one();
    ASSERT_GE(link.sent.size(), 4u);
    Lines failed = lines_of(link.sent[2]);
    EXPECT_EQ(failed.at(0), "Sorry, page failed.");
    EXPECT_EQ(failed.back(), ">");
    EXPECT_EQ(lines_of(link.sent[3]).back(), "(6)>");
    EXPECT_TRUE(link.logged_contains("SCHERMATA '3' IN AVARIA per IZ1AAA: "));
    EXPECT_TRUE(link.logged_contains("  (il collegamento resta aperto: l'utente torna al menu)"));
    EXPECT_TRUE(link.logged_contains("LOGOUT IZ1AAA"));
}

}  // namespace
