/*
 * Runs the message zone of a session against a scripted terminal and compares what appears on
 * screen, line by line. The fixture ties a Bbs to a store in a temporary folder and to a
 * ScriptedLink, whose input is filled before the call and whose transmissions are read back
 * through screens(). Text that was queued but not yet sent is read through queued(). as() picks
 * the user and the profile, and the profile decides the layout: P wide, S cut to 38 columns, R
 * short lines for the radio. Outgoing mail ends in a FakeStation that records it and gives back a
 * prepared answer.
 */
#include <gtest/gtest.h>

#include <map>

#include "azkbbs/config.hpp"
#include "azkbbs/crypto.hpp"
#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"
#include "support/fake_station.hpp"
#include "support/scripted_link.hpp"
#include "support/support.hpp"

using namespace azk;
using azk::test::lines_of;
using azk::test::ScriptedLink;
using azk::test::TempDir;
using Lines = std::vector<std::string>;
using Script = std::vector<std::optional<std::string>>;

namespace {

using azk::test::kKey;
// Control characters the radio acts on: a message travels between STX with its line count and ETX,
// and a list starts with VT.
const std::string STX = "\x02";
const std::string ETX = "\x03";
const std::string VT = "\x0b";
const Lines MENU_R{"1 New", "2 All", "3 Sent", "4 Unsent"};
// Kept at full width. The test on profile S cuts each line to 38 characters before comparing.
const Lines MENU_WIDE{"",
                      "  1  New messages            (then the number to read)",
                      "  2  All messages            (then the number to read)",
                      "  3  Sent                    (the ones the station took over)",
                      "  4  Unsent                  (still waiting in your radio)",
                      "  5  Write a message",
                      "  D  Delete the message just read",
                      "  *  Back to the main menu",
                      ""};

// The left side is taken by value, so constants such as MENU_R can be extended without being
// changed.
Lines operator+(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What a written message must be stored as.
struct Stored {
    std::string to, subject, body;
    // Defaults to false, so a case names it only when the message is urgent.
    bool urgent = false;
};

// A message on the radio as the document the radio keeps.
Lines document(const Lines& lines) { return Lines{STX + std::to_string(lines.size()) + " M"} + lines + Lines{ETX}; }

class Messages : public ::testing::Test {
protected:
    // Declaration order matters: the store opens its file in this folder, and the session refers
    // to the store and the link. Construction follows this order and destruction reverses it.
    TempDir dir;
    Store st{(dir / "bbs.db").string()};
    ScriptedLink link;
    Bbs b{link, st, "IZ0ABC", nullptr, "JN61fo"};
    // Not connected to the session here. A test that sends mail sets b.station itself; without it
    // the session answers that it cannot send.
    azk::test::FakeStation station;

    // No screen sent again in the silences of the scripts.
    void SetUp() override { b.resend_after = 0; }
    void TearDown() override { Clock::reset(); }

    // Skips the login and puts the user straight into the session, so a user need not be
    // registered. Keep in mind that such a user has no key either.
    void as(const std::string& call, const std::string& profile) {
        b.user = call;
        ASSERT_TRUE(b.set_profile(profile));
    }
    // Joins the fragments before splitting them into lines, since one line may be queued in
    // several pieces. It also empties the queue, so each call returns what was added since the
    // last one.
    Lines queued() {
        std::string s;
        for (auto& t : b.coda_out) s += t;
        b.coda_out.clear();
        return lines_of(s);
    }
    // Every transmission as its lines.
    std::vector<Lines> screens() const {
        std::vector<Lines> out;
        for (auto& s : link.sent) out.push_back(lines_of(s));
        return out;
    }
    // The id must exist, as the result is used without a check. Tests read the date from the store
    // because it depends on when they run.
    std::string date(long long id) { return st.message(id)->date; }
    // What the session handed to the station: nothing, or exactly `want` from IZ1AAA.
    void expect_routed(const std::optional<Stored>& want) {
        // No value means the session must have handed over nothing, as after a cancelled dialogue.
        // The sender is fixed, so this fits tests where IZ1AAA is the user.
        if (!want) {
            EXPECT_TRUE(station.routed.empty());
            return;
        }
        // Stops here unless there is exactly one message, because the next line indexes it.
        ASSERT_EQ(station.routed.size(), 1u);
        const auto& m = station.routed[0];
        EXPECT_EQ(std::tie(m.sender, m.dest, m.subject, m.text, m.urgent),
                  std::tie("IZ1AAA", want->to, want->subject, want->body, want->urgent));
    }
    long long read_mail(const std::string& from, const std::string& to, const std::string& subject,
                        bool urgent = false) {
        // The body comes from the subject: "Newer" is stored with "Newer body". Marking it read
        // for IZ1AAA makes the zone open on its menu and not on the walk through unread mail.
        long long id = st.add_message(from, to, subject, subject + " body", urgent);
        st.mark_read(id, "IZ1AAA");
        return id;
    }
    Lines hidden_ids(const std::string& call) {
        Lines out;
        for (long long id : st.hidden_for(call)) out.push_back(std::to_string(id));
        return out;
    }
};

// Unread mail is shown before the menu, urgent first and then oldest first. The messages are added
// as First, Alarm, Net and must appear as Alarm, First, Net.
TEST_F(Messages, UnreadMailIsWalkedUrgentFirstWhenTheZoneOpens) {
    as("IZ1AAA", "R");
    long long first = st.add_message("IZ2BBB", "IZ1AAA", "First", "one");
    long long alarm = st.add_message("IZ3CCC", "IZ1AAA", "Alarm", "two", true);
    long long all = st.add_message("IZ2BBB", "ALL", "Net", "three");
    // Each "1" closes the message on screen. The third closes the last message, which no longer
    // offers "1 next", and brings up the menu; "*" then leaves the zone.
    link.type({"1", "1", "1", "*"});
    EXPECT_EQ(b.message_base(), Step::done);
    auto got = screens();
    ASSERT_EQ(got.size(), 4u);
    // Only one urgent message: no "URGENT 1 of 1" line.
    EXPECT_EQ(got[0], document({"1 IZ3CCC>IZ1AAA", date(alarm) + " Alarm", "two", "--- end ---", "1 next  EXIT stop"}) +
                          Lines{"(1)>"});
    EXPECT_EQ(got[1], document({"1 IZ2BBB>IZ1AAA", date(first) + " First", "one", "--- end ---", "1 next  EXIT stop"}) +
                          Lines{"(1)>"});
    EXPECT_EQ(got[2], document({"1 IZ2BBB>ALL", date(all) + " Net", "three", "--- end ---"}) + Lines{"(1)>"});
    EXPECT_EQ(got[3], MENU_R + Lines{"(1)>"});
    // Being shown in the walk is enough to count as read.
    EXPECT_TRUE(b.new_messages().empty());

    // Two urgent messages are counted; EXIT stops the walk and the menu follows.
    long long u1 = st.add_message("IZ3CCC", "IZ1AAA", "U1", "x", true);
    long long u2 = st.add_message("IZ3CCC", "IZ1AAA", "U2", "y", true);
    link.sent.clear();
    // The first "*" stops at U1, the second leaves the menu. U1 is read by now and U2 is not, so
    // the next visit opens on U2.
    link.type({"*", "*"});
    EXPECT_EQ(b.message_base(), Step::done);
    got = screens();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].at(0), "URGENT 1 of 2");
    // The count covers the lines between the marks: heading, date with subject, body, end line and
    // key hint make 5. The line "URGENT 1 of 2" stands outside the document.
    EXPECT_EQ(got[0].at(1), STX + "5 M");
    EXPECT_EQ(got[1], MENU_R + Lines{"(1)>"});
    // Leaving a message with a back key forgets it, so a later D or R has nothing to act on.
    EXPECT_EQ(b.last_read, 0);

    // D while reading on the radio deletes at once: the radio asked on its own display.
    link.sent.clear();
    link.type({"D", "*"});
    EXPECT_EQ(b.message_base(), Step::done);
    EXPECT_EQ(screens().size(), 2u);
    EXPECT_EQ(hidden_ids("IZ1AAA"), Lines{std::to_string(u2)});
    EXPECT_TRUE(st.message(u2)->deleted);  // he was its only recipient
    EXPECT_FALSE(st.message(u1)->deleted);
    EXPECT_TRUE(link.logged_contains("  IZ1AAA: messaggio " + std::to_string(u2) + " cancellato dalla sua casella"));

    // A time-out while a message waits for its key ends the session.
    st.add_message("IZ3CCC", "IZ1AAA", "U3", "z");
    // An entry without a value stands for silence until the time-out. The walk must pass it on as
    // Step::gone and not show the menu to an absent user.
    link.type({std::nullopt});
    EXPECT_EQ(b.message_base(), Step::gone);
}

// The same messages are listed for each profile and selection, newest first. The sender is cut to
// fit: IZ2BBBXYZ stays whole on P, becomes IZ2BBBX on S and IZ2BBB on R.
TEST_F(Messages, ListsPerProfile) {
    long long hello = read_mail("IZ2BBBXYZ", "IZ1AAA", "Hello there");
    // Unread and urgent at once: the list has one column for the mark, and "!" takes precedence
    // over "*".
    long long meet = st.add_message("IZ3CCC", "ALL", "Meeting tomorrow at the club house with everyone", "b", true);
    long long question = st.add_message("IZ1AAA", "IZ3CCC", "My question", "b");
    st.add_message("IZ3CCC", "IZ2BBBXYZ", "Private", "b");  // between two others: never listed
    long long everyone = st.add_message("IZ1AAA", "ALL", "For everyone", "b");
    // One message deleted for everyone and one hidden by this user alone. Neither may appear or
    // take up a number in the lists.
    st.delete_message(st.add_message("IZ2BBBXYZ", "IZ1AAA", "Gone", "b"));
    st.hide_message(st.add_message("IZ3CCC", "ALL", "Hidden", "b"), "IZ1AAA");
    const std::string dh = date(hello), dm = date(meet), dq = date(question), de = date(everyone);
    const std::string footer = "  (* new, ! urgent)  press the number to read";
    const std::string footer_s = fit(footer, 38);  // the smartphone's screen cuts it

    struct Case {
        const char* profile;
        const char* kind;
        Lines want;
        // The number shown on screen and the id it stands for. Reading and deleting go through
        // this map, so it must match the printed lines exactly.
        std::map<int, long long> positions;
    } cases[] = {
        {"P",
         "all",
         {"  NO.  FROM      TO        DATE        SUBJECT", "   1 * IZ1AAA    ALL       " + de + " For everyone",
          "   2 ! IZ3CCC    ALL       " + dm + " Meeting tomorrow at the club house wit",
          "   3   IZ2BBBXYZ IZ1AAA    " + dh + " Hello there", "   4 * IZ1AAA    IZ3CCC    " + dq + " My question",
          footer},
         {{1, everyone}, {2, meet}, {3, hello}, {4, question}}},
        {"S",
         "all",
         {" NO. FROM    DATE  SUBJECT", "  1* IZ1AAA  " + de.substr(0, 5) + " For everyone",
          "  2! IZ3CCC  " + dm.substr(0, 5) + " Meeting tomorrow a", "  3  IZ2BBBX " + dh.substr(0, 5) + " Hello there",
          "  4* IZ1AAA  " + dq.substr(0, 5) + " My question", footer_s},
         {{1, everyone}, {2, meet}, {3, hello}, {4, question}}},
        {"S",
         "sent",
         {" NO. FROM    DATE  SUBJECT", "  1* IZ1AAA  " + de.substr(0, 5) + " For everyone",
          "  2* IZ1AAA  " + dq.substr(0, 5) + " My question", footer_s},
         {{1, everyone}, {2, question}}},
        {"R",
         "all",
         {VT + "1*IZ1AAA For everyone", "2!IZ3CCC Meeting tomo", "3 IZ2BBB Hello there"},
         {{1, everyone}, {2, meet}, {3, hello}}},
        {"R", "new", {VT + "1*IZ1AAA For everyone", "2!IZ3CCC Meeting tomo"}, {{1, everyone}, {2, meet}}},
        // The radio keeps its sent mail itself: only what the user sent to ALL shows.
        {"R", "sent", {VT + "1*IZ1AAA For everyone"}, {{1, everyone}}},
    };
    for (auto& c : cases) {
        as("IZ1AAA", c.profile);
        std::vector<std::pair<long long, Message>> pairs;
        if (std::string(c.kind) == "new") {
            pairs = b.new_messages();
        } else if (std::string(c.kind) == "sent") {
            pairs = b.sent_messages();
        } else {
            // messages() is given no user, so the pairs still include the mail between two other
            // stations, and leaving it out is up to list_messages itself.
            for (auto& m : st.messages()) pairs.emplace_back(m.id, m);
        }
        EXPECT_EQ(b.list_messages(pairs), Step::done);
        EXPECT_EQ(queued(), c.want) << c.profile << " " << c.kind;
        EXPECT_EQ(b.list_map, c.positions) << c.profile << " " << c.kind;
        // Tells the zone that a list is open, so that a number typed next means a message and not
        // a menu entry.
        EXPECT_TRUE(b.in_lista);
    }
    EXPECT_TRUE(link.sent.empty());  // one page: nothing waits

    // This user has sent nothing. An empty selection gives one line of text without heading or
    // footer.
    as("IZ9ZZZ", "S");
    EXPECT_EQ(b.list_messages(b.sent_messages()), Step::done);
    EXPECT_EQ(queued(), Lines{"No messages."});
}

TEST_F(Messages, ReadingShowsTheHeaderOfTheProfileAndWrapsTheBody) {
    long long plain = st.add_message("IZ2BBB", "IZ1AAA", "Antenna", "Bring it.");
    // The body begins with the subject, so the expected screens leave the subject out and show the
    // date alone. The empty line between the paragraphs must survive the wrapping.
    long long repeated = st.add_message("IZ2BBB", "IZ1AAA", "Meeting",
                                        "Meeting at 9 in the club house of the section, bring the antenna.\n\nBye");
    const std::string dp = date(plain), dr = date(repeated);
    const std::string p(78, '-'), s(38, '-');
    struct Case {
        const char* profile;
        long long id;
        Lines want;
    } cases[] = {
        {"P", plain, {"Message 1   from IZ2BBB   to IZ1AAA   " + dp, "Subject: Antenna", p, "Bring it.", p, "(1)>"}},
        {"P",
         repeated,
         {"Message 1   from IZ2BBB   to IZ1AAA   " + dr, p,
          "Meeting at 9 in the club house of the section, bring the antenna.", "", "Bye", p, "(1)>"}},
        {"S", plain, {"No.1 from IZ2BBB to IZ1AAA", dp + " Antenna", s, "Bring it.", s, "(1)>"}},
        {"S",
         repeated,
         {"No.1 from IZ2BBB to IZ1AAA", dr, s, "Meeting at 9 in the club house of the", "section, bring the antenna.",
          "", "Bye", s, "(1)>"}},
        {"R", plain, document({"1 IZ2BBB>IZ1AAA", dp + " Antenna", "Bring it.", "--- end ---"}) + Lines{"(1)>"}},
        {"R", repeated,
         document({"1 IZ2BBB>IZ1AAA", dr, "Meeting at 9 in the", "club house of the", "section, bring the", "antenna.",
                   "", "Bye", "--- end ---"}) +
             Lines{"(1)>"}},
    };
    for (auto& c : cases) {
        as("IZ1AAA", c.profile);
        b.where = "1";
        // read_message is called without the zone around it, so the number is mapped by hand, as a
        // list would have done.
        b.list_map = {{1, c.id}};
        link.sent.clear();
        link.type({"5"});
        // The key that closed it belongs to the caller.
        EXPECT_EQ(b.read_message(1), Step::handing_back("5")) << c.profile;
        ASSERT_EQ(link.sent.size(), 1u);
        EXPECT_EQ(screens()[0], c.want) << c.profile;
        EXPECT_EQ(b.last_read, c.id);
    }
    EXPECT_TRUE(st.message(plain)->read.count("IZ1AAA"));

    // Closed with a back key: nothing counts as read last.
    link.type({"*"});
    EXPECT_EQ(b.read_message(1), Step::back);
    EXPECT_EQ(b.last_read, 0);

    // Vanished between the list and the read, or never listed.
    st.delete_message(repeated);
    // Number 1 still points to the message just deleted, left in the map by the last case, and 2
    // was never in it. Both get the same answer, so a stale list does no harm.
    for (int n : {1, 2}) {
        EXPECT_EQ(b.read_message(n), Step::done);
        EXPECT_EQ(queued(), Lines{"Not there."});
    }
}

// The key and nonce of a masked body, and its masked lines, from the document's lines.
struct Sealed {
    uint32_t nonce = 0;
    Lines lines;
};
// Looks for a line of three words, "^SEC", the nonce in hexadecimal and the number of masked
// lines, then takes that many lines after it. No value means that the body is in clear, which the
// second half of the test relies on.
std::optional<Sealed> sealed_body(const Lines& doc) {
    for (size_t i = 0; i < doc.size(); ++i) {
        auto w = split_ws(doc[i]);
        if (w.size() != 3 || w[0] != "^SEC") continue;
        Sealed s{static_cast<uint32_t>(std::stoul(w[1], nullptr, 16)), {}};
        size_t n = std::stoul(w[2]);
        // Relies on the count in the header: it must not exceed the lines that follow, or the
        // range would run past the end.
        s.lines.assign(doc.begin() + static_cast<long>(i + 1), doc.begin() + static_cast<long>(i + 1 + n));
        return s;
    }
    return std::nullopt;
}

// A body is masked only when three things meet: a personal message, a reader with a key and the
// radio profile. The cases at the end take these away one at a time.
TEST_F(Messages, PersonalBodyIsMaskedForARadioWithAKey) {
    st.user_register("IZ1AAA");
    st.user_set_key("IZ1AAA", kKey);
    long long id = st.add_message("IZ2BBB", "IZ1AAA", "Caffè", "Caffè alle 10€ domani\n\nCiao Jürgen, porta il libro");
    as("IZ1AAA", "R");
    b.list_map = {{1, id}};
    link.type({"1"});
    EXPECT_EQ(b.read_message(1), Step::handing_back("1"));
    Lines doc = screens().at(0);
    auto sealed = sealed_body(doc);
    ASSERT_TRUE(sealed);
    // The lines before it are the STX line, the heading and the date with subject, so the header
    // is at 3, the five masked lines at 4 to 8 and the end line at 9.
    EXPECT_EQ(doc.at(3), crypto::header(sealed->nonce) + " 5");
    // The radio unmasks to its own letters, line for line: every line fits its screen (the euro
    // sign grows to three letters before the wrap, not after), the empty one carries a blank.
    std::string joined;
    for (auto& l : sealed->lines) joined += (joined.empty() ? "" : "\n") + l;
    // "Caffe alle 10EUR domani" has 23 characters and must break at 21. Counted with the single
    // euro sign it would be 21 and seem to fit, so the letters have to be replaced before the
    // wrap.
    const std::string radio = "Caffe alle 10EUR\ndomani\n \nCiao Jurgen, porta il\nlibro";
    EXPECT_EQ(crypto::decrypt(joined, kKey, sealed->nonce), radio);
    // Compared word by word, because the line breaks differ: nothing may be lost or changed beyond
    // the radio's own spelling.
    EXPECT_EQ(split_ws(radio), split_ws(per_la_radio(st.message(id)->body)));
    EXPECT_NE(joined, radio);
    for (auto& l : sealed->lines) {
        // Masking must keep both the width of the screen and plain printable characters. A control
        // character among them could be taken for the STX or ETX that frame the document.
        EXPECT_LE(l.size(), 21u) << l;
        EXPECT_TRUE(std::all_of(l.begin(), l.end(), [](char c) { return c >= 32 && c <= 126; })) << l;
    }
    EXPECT_EQ(doc.at(9), "--- end ---");
    EXPECT_TRUE(link.logged_contains("  IZ1AAA: corpo cifrato (5 righe)"));

    // In clear: a message to ALL, a reader without a key, a terminal that is not the radio.
    long long all = st.add_message("IZ2BBB", "ALL", "Net", "Net at nine");
    // IZ4DDD was never registered and so has no key to unmask with.
    long long other = st.add_message("IZ2BBB", "IZ4DDD", "Hi", "Hi there");
    struct Case {
        const char* call;
        const char* profile;
        long long id;
        const char* body;
    } clear[] = {{"IZ1AAA", "R", all, "Net at nine"},
                 {"IZ4DDD", "R", other, "Hi there"},
                 {"IZ1AAA", "S", id, "Ciao Jürgen, porta il libro"}};
    for (auto& c : clear) {
        as(c.call, c.profile);
        b.list_map = {{1, c.id}};
        link.sent.clear();
        link.type({"1"});
        EXPECT_EQ(b.read_message(1), Step::handing_back("1"));
        Lines shown = screens().at(0);
        EXPECT_FALSE(sealed_body(shown)) << c.call << c.profile;
        EXPECT_NE(std::find(shown.begin(), shown.end(), c.body), shown.end()) << c.call << c.profile;
    }
}

// On S the deletion waits for a "1"; on R it happens at once. A time-out at the question must
// delete nothing and end the session.
TEST_F(Messages, DeletingTheMessageJustReadAsksOnTerminalsOnly) {
    struct Case {
        const char* profile;
        std::optional<std::string> answer;  // to "Delete no. %d?", on S only
        Step result;
        bool hidden;
        Lines after;  // the screen after the question
    } cases[] = {
        {"S", "1", Step::done, true, {"Message {id} deleted."}},
        {"S", "2", Step::done, false, {"Kept."}},
        {"S", std::nullopt, Step::gone, false, {}},
        {"R", {}, Step::done, true, {}},
    };
    for (auto& c : cases) {
        long long keep = read_mail("IZ2BBB", "IZ1AAA", "Keep");
        // Added last, so it is number 1 on the list, and the script's "1" opens this message and
        // not the one to keep.
        long long id = read_mail("IZ2BBB", "IZ1AAA", "Drop");
        const std::string sid = std::to_string(id);
        as("IZ1AAA", c.profile);
        link.sent.clear();
        Script script{"2", "1", "D"};
        // Only S asks. An extra answer on R would be taken as the next command and shift the rest
        // of the script.
        if (std::string(c.profile) == "S") script.push_back(c.answer);
        script.insert(script.end(), {"*", "*"});
        for (auto& l : script) link.input.push_back(l);
        EXPECT_EQ(b.message_base(), c.result) << c.profile;
        // Deleting hides the message for this user; the other message must stay visible in every
        // case.
        EXPECT_EQ(st.hidden_for("IZ1AAA").count(id), c.hidden ? 1u : 0u) << c.profile;
        EXPECT_EQ(st.hidden_for("IZ1AAA").count(keep), 0u);
        auto got = screens();
        if (std::string(c.profile) == "S") {
            // The question is the fourth transmission, after menu, list and message.
            ASSERT_GE(got.size(), 4u);
            EXPECT_EQ(got[3], Lines{"Delete no. " + sid + "? (1=yes) "});
        }
        if (c.result != Step::gone) {
            // Then the list again, without the deleted message.
            Lines relisted = got.at(got.size() - 2);
            Lines want;
            for (auto& l : c.after) want.push_back(l == "Message {id} deleted." ? "Message " + sid + " deleted." : l);
            EXPECT_EQ(Lines(relisted.begin(), relisted.begin() + static_cast<long>(want.size())), want);
            // After a deletion there is no message left for a second D, while a refusal keeps the
            // message as the last one read.
            EXPECT_EQ(b.last_read, c.hidden ? 0 : id);
        }
        // Both are hidden so that the next case starts with an empty box and its own messages get
        // numbers 1 and 2.
        for (long long n : {keep, id}) st.hide_message(n, "IZ1AAA");
        // The case that times out leaves its two "*" unread, and they would otherwise open the
        // next case's script.
        link.input.clear();
    }

    // D with nothing read is only the hint; D at a bare prompt deletes nothing.
    as("IZ1AAA", "S");
    b.last_read = 0;
    link.sent.clear();
    link.type({"D", "*"});
    EXPECT_EQ(b.message_base(), Step::done);
    EXPECT_EQ(screens().at(1), (Lines{"0=menu *=back", "(1)>"}));
    EXPECT_EQ(b.cancella_messaggio(), Step::done);
    EXPECT_EQ(queued(), Lines{"Nothing to delete."});
}

// A page of S holds nine of the eleven messages. "DA" acts on the listed ones only, here Msg 11
// down to Msg 3, and the two older ones then move up as 1 and 2.
TEST_F(Messages, DeletingTheWholeListBringsOlderMessagesUp) {
    std::vector<long long> ids;
    for (int i = 1; i <= 11; ++i) ids.push_back(read_mail("IZ2BBB", "IZ1AAA", "Msg " + std::to_string(i)));
    as("IZ1AAA", "S");
    // List, delete all, refuse, ask again in small letters, accept, back to the menu, leave. This
    // gives seven screens, with a question before each answer.
    link.type({"2", "DA", "2", "da", "1", "*", "*"});
    EXPECT_EQ(b.message_base(), Step::done);
    auto got = screens();
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[1].size(), 12u);  // header, nine messages, footer, prompt
    EXPECT_EQ(got[1][1].substr(0, 13), "  1  IZ2BBB  ");
    EXPECT_EQ(got[2], Lines{"Delete all 9? (1=yes) "});
    EXPECT_EQ(got[3].at(0), "Kept.");
    EXPECT_EQ(got[4], Lines{"Delete all 9? (1=yes) "});
    EXPECT_EQ(got[5].at(0), "9 messages deleted.");
    const std::string d1 = date(ids[0]).substr(0, 5), d2 = date(ids[1]).substr(0, 5);
    EXPECT_EQ(Lines(got[5].begin() + 1, got[5].end()),
              (Lines{" NO. FROM    DATE  SUBJECT", "  1  IZ2BBB  " + d2 + " Msg 2", "  2  IZ2BBB  " + d1 + " Msg 1",
                     "  (* new, ! urgent)  press the number ", "(1)>"}));
    // Nine and not eleven: messages that were not on the page must not be touched.
    EXPECT_EQ(st.hidden_for("IZ1AAA").size(), 9u);
    EXPECT_TRUE(link.logged_contains("  IZ1AAA: cancellati 9 messaggi dalla sua casella"));

    // The numbers of the last list are what gets deleted, so without any the answer comes at once
    // and no question is asked.
    b.list_map.clear();
    EXPECT_EQ(b.svuota_lista(), Step::done);
    EXPECT_EQ(queued(), Lines{"Nothing to delete."});
}

TEST_F(Messages, ZoneKeysWithAndWithoutAList) {
    long long older = read_mail("IZ2BBB", "IZ1AAA", "Older");
    long long newer = read_mail("IZ3CCC", "ALL", "Newer");
    as("IZ1AAA", "S");
    // Key 5 needs a station, or it would stop at "Cannot send here." and not ask for the
    // recipient.
    b.station = &station;
    const Lines list{" NO. FROM    DATE  SUBJECT", "  1  IZ3CCC  " + date(newer).substr(0, 5) + " Newer",
                     "  2  IZ2BBB  " + date(older).substr(0, 5) + " Older", "  (* new, ! urgent)  press the number ",
                     "(1)>"};
    Lines menu;
    for (auto& l : MENU_WIDE) menu.push_back(fit(l, 38));  // the smartphone's screen cuts the wide menu
    menu.push_back("(1)>");
    const std::string rule(38, '-');
    // Each entry answers one screen: want[i] is what the user sees when entry i is read. The same
    // "1" reads a message while a list is open and opens the New list from the menu.
    link.type({"2", "7", "xyz", "", "1", "", "*", "1", "*", "", "4", "5", "", std::nullopt});
    EXPECT_EQ(b.message_base(), Step::gone);  // the time-out at the zone prompt ends the session
    const std::vector<Lines> want{
        menu,
        list,                            // 2: the All list
        Lines{"Not there."} + list,      // 7: not on the list
        Lines{"0=menu *=back", "(1)>"},  // text where a number was expected
        list,                            // empty line with a list: the list again
        {"No.1 from IZ3CCC to ALL", date(newer), rule, "Newer body", rule, "(1)>"},  // 1 reads
        list,                                                                        // closed: back to the list
        menu,                                                                        // back from the list
        Lines{"No messages.", "(1)>"},                                               // 1 at the menu: the New list
        menu,                                                                        // back from the empty list
        menu,                                                                        // empty line at the menu
        Lines{"", fit("  Unsent messages are the ones your radio could not hand over.", 38),
              fit("  They stay in the radio and you resend them from there.", 38), "", "(1)>"},
        Lines{"To (ALL=everyone):"},  // 5: writing
        Lines{"Cancelled."} + menu,
    };
    auto got = screens();
    // The sizes must agree before the loop compares by index. A lost or extra screen would shift
    // all that follow.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
}

TEST_F(Messages, RadioZoneSentListResendAndUnsent) {
    // Marked read so that the user's own message to ALL does not start the walk, and so that it
    // shows no "*" in the list.
    long long mine = st.add_message("IZ1AAA", "ALL", "To all", "x");
    st.mark_read(mine, "IZ1AAA");
    long long personal = st.add_message("IZ1AAA", "IZ2BBB", "To him", "y");
    as("IZ1AAA", "R");
    // "*" and "+" both close the message and return to the Sent list, but "*" forgets it. The
    // message is therefore opened again and closed with "+", so that R has one to resend.
    link.type({"3", "1", "*", "1", "+", "R", "*", "5", "4", "*"});
    EXPECT_EQ(b.message_base(), Step::done);
    auto got = screens();
    ASSERT_EQ(got.size(), 10u);
    const Lines sent{VT + "1 IZ1AAA To all", "(1)>"};
    // The personal message is missing: the radio keeps its own sent mail, so the list holds only
    // what went to ALL.
    EXPECT_EQ(got[1], sent);
    EXPECT_EQ(got[2], document({"1 IZ1AAA>ALL", date(mine) + " To all", "x", "--- end ---"}) + Lines{"(1)>"});
    EXPECT_EQ(got[3], sent);  // closed: the Sent list again
    EXPECT_EQ(got[4], got[2]);
    EXPECT_EQ(got[5], sent);
    EXPECT_EQ(got[6], (Lines{"Cannot resend", "a message to ALL.", "(1)>"}));  // R resends the one just read
    EXPECT_EQ(got[7], MENU_R + Lines{"(1)>"});
    EXPECT_EQ(got[8], (Lines{"Write from the PC,", "or from the pager.", "(1)>"}));
    // The radio gets a code line of its own first, and then the text for the user.
    EXPECT_EQ(got[9], (Lines{"^UNSENT", "Unsent: see radio", "(1)>"}));

    // Resending needs a message that is still there, and the engine's routing.
    b.last_read = 0;
    // Id 0 is no message, and the personal one exists but the session has no station to route it.
    // The call returns true in both cases because the answer has been given.
    for (auto [id, want] : {std::pair{0LL, Lines{"Not there."}}, std::pair{personal, Lines{"Cannot resend here."}}}) {
        EXPECT_TRUE(b.resend_message(id));
        EXPECT_EQ(queued(), want);
    }
}

// Each script answers recipient, subject, urgency and text in turn. The routed message is compared
// after clean-up: recipient in capitals, subject cut from 50 to 40, text line from 250 to 200.
TEST_F(Messages, WritingFromATerminal) {
    const std::string long_subject(50, 's'), long_line(250, 'x');
    struct Case {
        Script script;
        std::optional<Stored> routed;
        // What the station returns. A note replaces the usual "Saved no." line on screen, and
        // number 0 means no copy was kept here.
        Instradato answer;
        std::string said;  // the last line on screen
    } cases[] = {
        {{"iz2bbb", "Antenna", "1", "line one", "line two", ""},
         Stored{"IZ2BBB", "Antenna", "line one\nline two", true},
         {7, "", true},
         "Saved no. 7 URGENT"},
        // A network address goes to the station's routing like any other recipient.
        {{"NC0001@NB0042", long_subject, "2", long_line, std::nullopt},
         Stored{"NC0001@NB0042", long_subject.substr(0, 40), long_line.substr(0, 200), false},
         {0, "Sent to the network.", false},
         "Sent to the network."},
        {{"all", "Net", "no", "tonight", ""}, Stored{"ALL", "Net", "tonight", false}, {8, "", false}, "Saved no. 8"},
        {{""}, std::nullopt, {}, "Cancelled."},
        {{std::nullopt}, std::nullopt, {}, "Cancelled."},
        {{"ALL", ""}, std::nullopt, {}, "Cancelled."},
        {{"ALL", "Net", "2", "first", "/a"}, std::nullopt, {}, "Cancelled."},
        {{"ALL", "Net", "2", ""}, std::nullopt, {}, "Empty: cancelled."},
        {{"ALL", "Net", std::nullopt}, std::nullopt, {}, ""},
    };
    b.station = &station;
    as("IZ1AAA", "P");
    for (auto& c : cases) {
        SCOPED_TRACE(c.said);
        station.routed.clear();
        station.answer = c.answer;
        link.sent.clear();
        link.logged.clear();
        // A silence has different results by place: at the recipient it cancels, at the urgency
        // question it ends without a word, and in the text it closes the message, which is still
        // sent.
        for (auto& l : c.script) link.input.push_back(l);
        b.write_message();
        // Nothing may be left over: an unread line would mean the dialogue ended too soon or
        // skipped a question.
        EXPECT_TRUE(link.input.empty());
        Lines said = queued();
        EXPECT_EQ(said, c.said.empty() ? Lines{} : Lines{c.said});
        expect_routed(c.routed);
        if (!c.routed) continue;
        // The text is read without a prompt, after what was queued went out.
        EXPECT_EQ(link.sent.back(), "Text (empty=end)\r\n");
        // Only a message kept here has a number to log.
        EXPECT_EQ(link.logged_contains("MSG "), c.answer.numero != 0);
        if (c.answer.numero == 7) {
            EXPECT_TRUE(link.logged_contains("MSG 7 da IZ1AAA a IZ2BBB URGENTE: Antenna (2 righe)"));
        }
    }

    // Without a station to route through, nothing is asked.
    b.station = nullptr;
    link.input.push_back("IZ2BBB");
    b.write_message();
    EXPECT_EQ(queued(), Lines{"Cannot send here."});
    // The recipient typed in advance is still there, which shows that the refusal came before the
    // first question.
    EXPECT_EQ(link.input.size(), 1u);
}

// A whole message on one line: recipient, an optional "!" for urgent, and the text, which also
// serves as subject. The subject is cut to 32 characters and the text to 200. A callsign is cut to
// 9, while an address with @ stays whole.
TEST_F(Messages, OneLineMessages) {
    b.station = &station;
    const std::string long_text(250, 't');
    struct Case {
        std::string line;
        const char* profile;
        std::optional<Stored> routed;
        Instradato answer;
        Lines said;
    } cases[] = {
        {"MSG IZ2BBB hello there", "R", Stored{"IZ2BBB", "hello there", "hello there"}, {5, "", true},
         {"^MSGOK", "Saved no. 5"}},
        {"msg iz2bbb !  help", "S", Stored{"IZ2BBB", "help", "help", true}, {6, "", false}, {"Saved no. 6 URGENT"}},
        {"MSG NC0001@NB0042 hi", "R", Stored{"NC0001@NB0042", "hi", "hi"}, {0, "", false}, {"^MSGOK", "Sent."}},
        {"MSG NC0001@NB0042 hi", "P", Stored{"NC0001@NB0042", "hi", "hi"}, {0, "Queued for the net.", false},
         {"Queued for the net."}},
        {"MSG IZ9ZZZ hi", "P", Stored{"IZ9ZZZ", "hi", "hi"}, {9, "Saved, waits for net.", false},
         {"Saved, waits for net."}},
        {"MSG IZ2BBBCCCDDD x", "P", Stored{"IZ2BBBCCC", "x", "x"}, {10, "", false}, {"Saved no. 10"}},
        {"MSG ALL " + long_text, "R", Stored{"ALL", long_text.substr(0, 32), long_text.substr(0, 200)},
         {11, "", false}, {"^MSGOK", "Saved no. 11"}},
        {"MSG IZ2BBB", "R", std::nullopt, {}, {"MSG <call> <text>"}},
        {"MSG IZ2BBB !", "R", std::nullopt, {}, {"MSG <call> <text>"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        as("IZ1AAA", c.profile);
        station.routed.clear();
        station.answer = c.answer;
        link.logged.clear();
        // True means that the line was recognised, not that anything was sent: the two lines
        // without text only get the usage hint. On R a successful one is headed by "^MSGOK".
        EXPECT_TRUE(b.riga_messaggio(c.line));
        EXPECT_EQ(queued(), c.said);
        // Only a message kept here has a number to log.
        if (c.answer.numero) {
            // Reading routed here is sound because every case whose answer has a number also
            // expects a message.
            EXPECT_TRUE(link.logged_contains("MSG " + std::to_string(c.answer.numero) + " da IZ1AAA a " +
                                             c.routed->to + (c.routed->urgent ? " URGENTE" : "") +
                                             " (dalla radio, una riga)"));
        } else {
            EXPECT_FALSE(link.logged_contains("MSG "));
        }
        expect_routed(c.routed);
    }
    // MSG has to stand as a word of its own. False leaves the line to whoever asked, so "1" can
    // still be a menu choice.
    for (const char* other : {"MESSAGE IZ2BBB hi", "MSGIZ2BBB hi", "1"}) EXPECT_FALSE(b.riga_messaggio(other)) << other;

    // Taken in the zone and at the main menu alike.
    station.answer = {12, "", false};
    link.type({"MSG IZ2BBB in zone", "*"});
    EXPECT_EQ(b.message_base(), Step::done);
    EXPECT_EQ(screens().at(1), (Lines{"^MSGOK", "Saved no. 12", "(1)>"}));

    // A second session on the same link and store, run from the login line on, to reach the main
    // menu. It needs its own station, as the fixture's session does not share one.
    Bbs radio(link, st, "IZ0ABC", nullptr, "JN61fo");
    radio.station = &station;
    st.user_register("IZ5EEE");
    st.user_set_key("IZ5EEE", kKey);
    station.routed.clear();
    link.sent.clear();
    link.type({"MSG IZ2BBB from the menu", "*"});
    // The first line carries profile, callsign and the check made from the key, which is why the
    // user is registered with kKey above. The script then types the message at the menu, and "*"
    // leaves.
    radio.run_one("#R IZ5EEE " + crc4(kKey));
    ASSERT_EQ(station.routed.size(), 1u);
    EXPECT_EQ(station.routed[0].text, "from the menu");
    ASSERT_GE(link.sent.size(), 2u);
    EXPECT_EQ(lines_of(link.sent[1]).at(0), "^MSGOK");

    b.station = nullptr;
    EXPECT_TRUE(b.riga_messaggio("MSG IZ2BBB hi"));
    EXPECT_EQ(queued(), Lines{"Cannot send here."});
}

TEST_F(Messages, ResendsGoThroughTheStation) {
    b.station = &station;
    as("IZ1AAA", "R");
    long long id = st.add_message("IZ1AAA", "IZ9ZZZ", "hello", "hello body", true);
    // Without a note the session names the recipient. With one it shows the note, since the
    // message may be waiting here and not on its way.
    for (auto [answer, said] : {std::pair{Instradato{3, "", false}, std::string("Sent again to IZ9ZZZ")},
                                std::pair{Instradato{4, "Saved, waits for net.", false},
                                          std::string("Saved, waits for net.")}}) {
        station.routed.clear();
        station.answer = answer;
        EXPECT_TRUE(b.resend_message(id));
        EXPECT_EQ(queued(), Lines{said});
        ASSERT_EQ(station.routed.size(), 1u);
        const auto& m = station.routed[0];
        // The copy is routed with the old subject, text and urgency, and through the station like
        // a new message.
        EXPECT_EQ(std::tie(m.sender, m.dest, m.subject, m.text, m.urgent),
                  std::make_tuple("IZ1AAA", "IZ9ZZZ", "hello", "hello body", true));
        // The log names the message that was resent, not the number the station gave to the copy.
        EXPECT_TRUE(link.logged_contains("RINVIO IZ1AAA -> IZ9ZZZ (dal messaggio " + std::to_string(id) + ")"));
    }
}

TEST_F(Messages, GermanSessionShowsGermanTexts) {
    b.lang = "de";
    long long first = st.add_message("IZ2BBB", "IZ1AAA", "Eins", "a");
    long long second = st.add_message("IZ2BBB", "IZ1AAA", "Zwei", "b");
    as("IZ1AAA", "R");
    // "1" goes on to the second message, the first "*" closes it and the second leaves the menu.
    // Both are read afterwards, so the next visit on S opens on the menu.
    link.type({"1", "*", "*"});
    EXPECT_EQ(b.message_base(), Step::done);
    auto got = screens();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], document({"1 IZ2BBB>IZ1AAA", date(first) + " Eins", "a", "--- Ende ---", "1 weiter  EXIT Ende"}) +
                          Lines{"(1)>"});
    // Only some entries have a German text; "Sent" and "Unsent" are expected in English on this
    // menu.
    EXPECT_EQ(got[2], (Lines{"1 Neue", "2 Alle", "3 Sent", "4 Unsent", "(1)>"}));

    as("IZ1AAA", "S");
    link.sent.clear();
    link.type({"2", "1", "D", "1", "*", "*"});
    EXPECT_EQ(b.message_base(), Step::done);
    got = screens();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[1].at(0), " NR. VON     DATUM BETREFF");
    // Exactly 38 characters, the width of S, so nothing is cut. The umlaut is written as "ue", as
    // in the other German lines here.
    EXPECT_EQ(got[1].at(got[1].size() - 2), "  (* neu, ! dringend)  Nummer druecken");
    const std::string id = std::to_string(second);  // the newest, first on the list
    EXPECT_EQ(got[3], Lines{"Nr. " + id + " loeschen? (1=ja) "});
    EXPECT_EQ(got[4].at(0), "Nachr. " + id + " geloescht.");
}

}  // namespace
