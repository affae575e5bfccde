/*
 * Exercises the archive, an SQLite file opened through Store, by writing through its methods and
 * then reading the result back. Where a result must hold outside the object that wrote it, the
 * tests look again through a raw Db connection, a second Store on the same file, another thread or
 * a forked process. Most cases share a fixture that gives them a new archive in a temporary
 * folder, and dates are made predictable by shifting the process-wide Clock, which has to be reset
 * afterwards. The cases at the end run parent and child on one file and start them together
 * through a pipe.
 */
#include "azkbbs/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

#include "azkbbs/common.hpp"
#include "azkbbs/store/db.hpp"
#include "support/support.hpp"

using namespace azk;
using store_detail::Db;

namespace {

// Puts the clock on a local date and time.
void set_clock(int year, int month, int day, int hour = 12, int minute = 0) {
    // std::tm counts years from 1900 and months from 0, so 5 March 2027 goes in as 127, 2, 5. With
    // tm_isdst at -1, mktime works out for itself whether summer time holds on that date. The
    // clock is then moved by the distance from its present reading to the target, which is
    // negative for a date in the past.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    const double target = static_cast<double>(std::mktime(&t));
    Clock::reset();
    Clock::advance(target - Clock::now());
}

std::vector<std::string> column_names(const Db& db, const std::string& table) {
    std::vector<std::string> names;
    auto st = db.prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid");
    st.bind_all(table);
    while (st.step()) names.push_back(st.text(0));
    return names;
}

// The expected order matters: a new archive and an upgraded one must end with the same list.
// SQLite's ALTER TABLE adds a column at the end, so a later column belongs at the end here too.
const std::vector<std::string> USER_COLUMNS = {"call", "visits", "last",  "pw",        "key",     "pending", "banned",
                                               "name", "qth",    "lang",  "enroll_at", "last_at", "profile"};

// Keeps the order of the messages it is given, so a comparison with a literal list checks the
// sorting as well as the contents.
std::vector<long long> ids_of(const std::vector<Message>& ms) {
    std::vector<long long> ids;
    for (const auto& m : ms) ids.push_back(m.id);
    return ids;
}

class StoreTest : public ::testing::Test {
protected:
    // The clock's shift belongs to the process, not to the fixture. Without the reset, a date set
    // by one test would carry over into the next one run in the same process.
    void TearDown() override { Clock::reset(); }

    // One event-log row, written at once as the station's log writer does.
    void log_event(const std::string& kind, const std::string& call, const std::string& text) {
        // ASSERT_TRUE leaves only this helper when it fails. The calling test is marked as failed
        // but goes on to its next line.
        ASSERT_TRUE(st.log_events_now({{kind, call, text, Clock::now()}}));
    }

    // The order of these three members matters. The path is built from the folder and the Store
    // from the path, and destruction runs backwards, so the archive is closed before the folder
    // object goes.
    test::TempDir dir;
    std::string file = (dir / "bbs.db").string();
    Store st{file};
};

}  // namespace

// --- Opening and layout ---

TEST_F(StoreTest, NewFileHasTheTenTablesInWalMode) {
    // A second connection to the file the fixture's Store has already opened, so what is checked
    // is the layout on disk and not what the Store holds in memory.
    Db db(file);
    std::vector<std::string> tables;
    // sqlite_sequence is left out because SQLite makes it by itself as soon as a table uses
    // AUTOINCREMENT.
    auto q = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' ORDER BY name");
    while (q.step()) tables.push_back(q.text(0));
    EXPECT_EQ(tables, (std::vector<std::string>{"board", "chiamate", "cmd", "heard", "hidden", "log", "messages", "meta",
                                                "reads", "users"}));
    EXPECT_EQ(column_names(db, "users"), USER_COLUMNS);
    EXPECT_EQ(column_names(db, "messages"), (std::vector<std::string>{"id", "sender", "recipient", "subject", "body",
                                                                      "date", "urgent", "deleted", "alerted"}));
    EXPECT_EQ(db.text("PRAGMA journal_mode"), "wal");
    // Only the indexes SQLite makes for primary keys.
    EXPECT_EQ(db.int64("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%'"),
              0);
}

TEST(StoreUpgrade, OlderUserTablesGainTheLaterColumnsInOrder) {
    const std::vector<std::string> layouts = {
        "CREATE TABLE users (call TEXT PRIMARY KEY, visits INTEGER DEFAULT 0, last TEXT DEFAULT '', pw TEXT DEFAULT '')",
        "CREATE TABLE users (call TEXT PRIMARY KEY, visits INTEGER DEFAULT 0, last TEXT DEFAULT '', pw TEXT DEFAULT '', "
        "key TEXT DEFAULT '', pending INTEGER DEFAULT 0, banned INTEGER DEFAULT 0)",
    };
    // The first layout stops at pw, the second already has key, pending and banned. Starting from
    // either, opening the Store must lead to the full column list with the old row still in place.
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout);
        test::TempDir dir;
        const std::string file = (dir / "bbs.db").string();
        {
            // The old table is written by a raw connection in its own block, so that connection is
            // closed before the Store opens the file and upgrades it.
            Db db(file);
            db.run(layout);
            db.run("INSERT INTO users (call, visits, last, pw) VALUES ('IZ1ABC', 7, '01/02 10:00', '')");
        }
        // The second round opens an archive that has already been upgraded: adding the columns
        // must be skipped then, and the row must still read the same.
        for (int opening = 0; opening < 2; ++opening) {
            Store st(file);
            EXPECT_EQ(column_names(Db(file), "users"), USER_COLUMNS);
            auto u = st.user("IZ1ABC");
            ASSERT_TRUE(u);
            EXPECT_EQ(u->visits, 7);
            EXPECT_EQ(u->last, "01/02 10:00");
            EXPECT_EQ(u->key, "");
            EXPECT_FALSE(u->pending);
            EXPECT_EQ(u->profile, "");
            // A row older than the last_at column has no login time to fill in, so it reads as 0.0
            // although its last text holds a date.
            EXPECT_EQ(st.recenti().at(0).last_at, 0.0);
        }
    }
}

TEST(StoreOpen, AFileThatIsNotAnArchiveRaisesStoreError) {
    test::TempDir dir;
    // 4096 bytes of x lack the header that an SQLite file starts with. The refusal must come from
    // the constructor, so that no half-open Store reaches the caller.
    test::write_file(dir / "bbs.db", std::string(4096, 'x'));
    EXPECT_THROW(Store((dir / "bbs.db").string()), StoreError);
}

// The umask alone decides who may write what the station makes: under the service's 0007 a sysop
// of its group gives orders through the archive (its write-ahead log and index included) and
// learns from the lock that the station holds it.
TEST(StoreOpen, UnderTheServicesUmaskTheGroupMayWriteTheArchiveAndOpenTheLock) {
    test::TempDir dir;
    // The umask belongs to the whole process, so the earlier value is kept here and put back at
    // the end for the tests that follow.
    const mode_t before = ::umask(0007);
    {
        Store st((dir / "bbs.db").string());
        LockFile lock((dir / "bbs_telnet.lock").string());
        ASSERT_TRUE(lock.take());
        // The files are looked at while the Store is still open, because SQLite normally removes
        // the -wal and -shm files when the last connection closes. The expected mode is 0666 with
        // the bits of 0007 taken away, which is 0660: read and write for owner and group, nothing
        // for others.
        for (const char* name : {"bbs.db", "bbs.db-wal", "bbs.db-shm", "bbs_telnet.lock"}) {
            struct stat s {};
            ASSERT_EQ(::stat((dir / name).c_str(), &s), 0) << name;
            EXPECT_EQ(s.st_mode & 0777, 0660u) << name;
        }
    }
    ::umask(before);
}

// --- Messages ---

TEST_F(StoreTest, TextsOfAnyContentComeBackExactly) {
    // Each text is picked to upset a different layer: SQL quoting, line ends, multi-byte
    // characters, printf and SQLite placeholder marks, control bytes and the empty string. Text
    // pasted into a statement instead of bound to it would fail here.
    const std::vector<std::string> texts = {
        "it's \"quoted\"; DROP TABLE messages; --", "line1\nline2\r\n\ttab", "caffè ☕ 📡 ÀÉÎ", "%s %d ? ?1 :a @b $c",
        std::string("\x01\x7f bytes"), "",
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        const long long id = st.add_message("O'NEIL;", t, t, t, false);
        st.mark_read(id, t);
        auto m = st.message(id);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->from, "O'NEIL;");
        EXPECT_EQ(m->to, t);
        EXPECT_EQ(m->subject, t);
        EXPECT_EQ(m->body, t);
        // The reader's name is free text too, so even the empty string has to come back as a set
        // of one element and not as an empty set.
        EXPECT_EQ(m->read, std::set<std::string>{t});
        st.add_board(t, t);
        EXPECT_EQ(st.board().back().text, t);
        st.user_register(t);
        st.set_user_info(t, t, t, t);
        EXPECT_EQ(st.user(t)->qth, t);
        st.push_cmd("radio", "send", t);
        EXPECT_EQ(st.pop_cmds("radio").at(0).arg, t);
        // With two arguments meta_value stores the value and returns it, with one it reads it
        // back. Here the same text serves as both key and value.
        EXPECT_EQ(st.meta_value(t, t), t);
        EXPECT_EQ(st.meta_value(t), t);
    }
    EXPECT_EQ(st.messages().size(), texts.size());
}

TEST_F(StoreTest, NewMessageRecord) {
    set_clock(2027, 3, 5, 9, 7);
    const long long id = st.add_message("IZ1ABC", "IK2XYZ", "subj", "body", true);
    auto m = st.message(id);
    ASSERT_TRUE(m);
    // The stored date is day/month and hour:minute, without a year. That is why the purge tests
    // further down care about the turn of the year.
    EXPECT_EQ(m->date, "05/03 09:07");
    EXPECT_TRUE(m->urgent);
    EXPECT_FALSE(m->deleted);
    EXPECT_FALSE(m->alerted);
    EXPECT_TRUE(m->read.empty());
    Clock::advance(120);
    // The alert time is taken from the clock when set_alerted runs: 09:07 plus 120 seconds gives
    // 09:09, while the message's own date stays as it was.
    st.set_alerted(id);
    EXPECT_EQ(st.message(id)->alerted, "05/03 09:09");
    EXPECT_FALSE(st.message(id + 1));
}

// The number must come from a counter that outlives the row. Taking the highest id plus one would
// hand a removed number out again, and reads or hides kept by number could then attach to the
// wrong message.
TEST_F(StoreTest, IdsOfRemovedMessagesAreNeverReused) {
    st.add_message("A", "B", "s", "b");
    const long long top = st.add_message("A", "B", "s", "b");
    EXPECT_TRUE(st.remove_message(top));
    EXPECT_GT(st.add_message("A", "B", "s", "b"), top);
    const long long before = st.messages().back().id;
    st.remove_message(before);
    // A second Store on the same file must know the removed number as well, so the counter has to
    // be in the file and not in the object.
    Store again(file);
    EXPECT_GT(again.add_message("A", "B", "s", "b"), before);
}

// Writers at the same moment share commits: each still gets the number of its own message, and
// a message the archive refuses fails alone, even when it came in a batch with others.
TEST_F(StoreTest, SimultaneousWritersGetTheirOwnNumbersAndFailAlone) {
    // The trigger makes the archive itself refuse one subject. RAISE(ABORT) undoes the failing
    // statement but leaves its transaction open, so other messages in the same commit can still be
    // kept.
    Db raw(file);
    raw.run("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.subject = 'refused' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The write lock held elsewhere for a moment: the writers pile up behind the first one.
    raw.run("BEGIN IMMEDIATE");
    constexpr int WRITERS = 6, EACH = 20;
    // The outer vector gets its full size before the threads start, and each thread appends only
    // to its own inner vector, so no lock is needed. The count of refusals is shared by the
    // threads and is therefore atomic.
    std::vector<std::vector<long long>> ids(WRITERS);
    std::atomic<int> refused = 0;
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < EACH; ++i) {
                const std::string body = std::to_string(w) + "/" + std::to_string(i);
                try {
                    ids[w].push_back(st.add_message("W" + std::to_string(w), "ALL", i == 3 ? "refused" : "s", body));
                } catch (const StoreError&) {
                    ++refused;
                }
            }
        });
    // While the raw connection holds the write lock, the writers have 300 ms to queue up. This is
    // what makes shared commits likely; without it they might pass one at a time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    raw.run("COMMIT");
    for (auto& t : writers) t.join();

    // Every writer has one refused message, its number 3, so there are 6 refusals and 6 times 19,
    // or 114, stored messages.
    EXPECT_EQ(refused.load(), WRITERS);
    std::set<long long> seen;
    for (int w = 0; w < WRITERS; ++w) {
        ASSERT_EQ(ids[w].size(), static_cast<size_t>(EACH - 1));
        for (size_t k = 0; k < ids[w].size(); ++k) {
            EXPECT_TRUE(seen.insert(ids[w][k]).second);
            const auto m = st.message(ids[w][k]);
            ASSERT_TRUE(m);
            // The refused message left no id, so from index 3 on the list is one behind the loop
            // counter: index 2 belongs to message 2, index 3 to message 4 and index 18 to message
            // 19. A number handed to the wrong writer shows up as a wrong body or sender.
            const int i = static_cast<int>(k < 3 ? k : k + 1);
            EXPECT_EQ(m->body, std::to_string(w) + "/" + std::to_string(i));
            EXPECT_EQ(m->from, "W" + std::to_string(w));
        }
    }
    EXPECT_EQ(st.messages().size(), seen.size());
    // Inside one commit a message is written at once, with the rest of that commit.
    st.in_one_commit([&] { st.add_message("A", "B", "inside", "b"); });
    EXPECT_EQ(st.messages().back().subject, "inside");
}

TEST_F(StoreTest, MessagesCarryTheirReadersLikeOneByOneLookups) {
    // On a new file the ids run from 1 to 6. Odd ones go to B and even ones to ALL.
    for (int i = 0; i < 6; ++i) st.add_message("A", i % 2 ? "ALL" : "B", "s", "b");
    st.mark_read(1, "B");
    st.mark_read(1, "B");
    st.mark_read(1, "C");
    st.mark_read(4, "X");
    st.mark_read(6, "B");
    st.mark_read(99, "B");  // a read of a message that does not exist attaches to nothing
    st.remove_message(3);
    const auto all = st.messages();
    EXPECT_EQ(ids_of(all), (std::vector<long long>{1, 2, 4, 5, 6}));
    // The list and the single lookup must agree on the readers of each message. Message 1 was read
    // twice by B, which still counts as one reader, and the removal of 3 must not shift the
    // readers of its neighbours.
    for (const auto& m : all) EXPECT_EQ(m.read, st.message(m.id)->read) << m.id;
    EXPECT_EQ(all[0].read, (std::set<std::string>{"B", "C"}));
    EXPECT_FALSE(st.message(99));
}

TEST_F(StoreTest, DeleteRestoreRemove) {
    const long long id = st.add_message("A", "B", "s", "b");
    // Restoring answers whether the message exists, not whether anything changed. Deleting is
    // stricter: a second delete of the same message returns false.
    EXPECT_TRUE(st.restore_message(id));  // not deleted: still true
    EXPECT_TRUE(st.delete_message(id));
    EXPECT_TRUE(st.message(id)->deleted);
    EXPECT_FALSE(st.delete_message(id));
    EXPECT_TRUE(st.restore_message(id));
    EXPECT_FALSE(st.message(id)->deleted);
    EXPECT_FALSE(st.delete_message(99));
    EXPECT_FALSE(st.restore_message(99));

    // The message gets a reader, a hide and a call counter under its own msg: key. Final removal
    // must take the hide and that counter along with the row, while the counter of the callsign,
    // call:B, stays.
    st.mark_read(id, "B");
    st.hide_message(id, "C");
    st.chiamata_segna("msg:" + std::to_string(id), 5.0);
    st.chiamata_segna("call:B", 6.0);
    EXPECT_TRUE(st.remove_message(id));
    EXPECT_FALSE(st.message(id));
    EXPECT_TRUE(st.hidden_for("C").empty());
    EXPECT_EQ(st.chiamata_stato("msg:" + std::to_string(id)).n, 0);
    EXPECT_EQ(st.chiamata_stato("call:B").n, 1);
    EXPECT_FALSE(st.remove_message(id));
}

TEST_F(StoreTest, HideByRecipientDeletesHideOfAllOnlyHides) {
    const long long personal = st.add_message("A", "IK2XYZ", "s", "b");
    const long long to_all = st.add_message("A", "ALL", "s", "b");
    // The recipient is recognised whatever the case of the letters, so this hide counts as a
    // delete by the addressee.
    EXPECT_TRUE(st.hide_message(personal, "ik2xyz"));
    EXPECT_TRUE(st.message(personal)->deleted);
    EXPECT_TRUE(st.hide_message(to_all, "IK2XYZ"));
    EXPECT_FALSE(st.message(to_all)->deleted);
    // Hides are stored under the name exactly as it was given. The personal message was hidden as
    // ik2xyz and the one to ALL as IK2XYZ, so each spelling finds just its own.
    EXPECT_EQ(st.hidden_for("IK2XYZ"), std::set<long long>{to_all});
    EXPECT_EQ(st.hidden_for("ik2xyz"), std::set<long long>{personal});
    EXPECT_TRUE(st.hidden_for("").empty());
    // Someone else hiding a personal message does not take it from its recipient.
    const long long other = st.add_message("A", "IK2XYZ", "s", "b");
    st.hide_message(other, "A");
    EXPECT_FALSE(st.message(other)->deleted);
    // Hiding a message that does not exist still answers true, unlike delete and restore, which
    // answer false.
    EXPECT_TRUE(st.hide_message(99, "A"));
}

// What waits for a user is counted in the archive with the rules of the unread walk: personal and
// ALL messages count until read, deleted or hidden; other users' mail never does.
TEST_F(StoreTest, WaitingForCountsUnreadPersonalAndAllMessages) {
    st.add_message("A", "IK2XYZ", "plain", "b");
    st.add_message("A", "IK2XYZ", "urgent", "b", true);
    st.add_message("A", "ALL", "to all", "b", true);
    st.add_message("A", "IK0OTH", "someone else's", "b");
    const long long read = st.add_message("A", "IK2XYZ", "read", "b");
    st.mark_read(read, "IK2XYZ");
    const long long deleted = st.add_message("A", "IK2XYZ", "deleted", "b");
    st.delete_message(deleted);
    const long long hidden = st.add_message("A", "ALL", "hidden", "b");
    st.hide_message(hidden, "IK2XYZ");

    const Store::Waiting mine = st.waiting_for("IK2XYZ");
    // The messages are numbered 1 to 7 in the order they were added. For IK2XYZ numbers 1, 2 and 3
    // are left, since 5 is read, 6 deleted and 7 hidden, and 2 and 3 of them are urgent. For
    // IK0OTH the count is 4, 3 and 7, with 3 urgent.
    EXPECT_EQ(mine.fresh, 3);
    EXPECT_EQ(mine.urgent, 2);
    const Store::Waiting other = st.waiting_for("IK0OTH");
    EXPECT_EQ(other.fresh, 3);  // its own, and both ALL messages it has not hidden
    EXPECT_EQ(other.urgent, 1);
    EXPECT_EQ(st.open_urgent(), 1);  // the ALL shout is no one's to read; the personal one is
    st.mark_read(2, "IK2XYZ");
    EXPECT_EQ(st.open_urgent(), 0);
}

TEST_F(StoreTest, CallsOnTheAir) {
    EXPECT_EQ(st.chiamata_stato("call:B").n, 0);
    EXPECT_EQ(st.chiamata_stato("call:B").quando, 0.0);
    st.chiamata_segna("call:B", 100.5);
    // The count adds up, but only the latest time is kept. A key that was never marked reads as
    // zero calls at time 0.0.
    st.chiamata_segna("call:B", 200.25);
    EXPECT_EQ(st.chiamata_stato("call:B").n, 2);
    EXPECT_EQ(st.chiamata_stato("call:B").quando, 200.25);
}

TEST_F(StoreTest, Board) {
    set_clock(2027, 11, 4);
    st.add_board("IZ1ABC", "first");
    st.add_board("IK2XYZ", std::string(300, 'n'));
    auto b = st.board();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].from, "IZ1ABC");
    EXPECT_EQ(b[0].date, "04/11");
    EXPECT_EQ(b[1].text.size(), 300u);
    EXPECT_LT(b[0].id, b[1].id);
    st.clear_board();
    EXPECT_TRUE(st.board().empty());
}

// --- Purge ---

TEST_F(StoreTest, PurgeByAgeAndFlags) {
    set_clock(2027, 6, 15);  // 2027 has no 29/02
    // Moves the clock back, writes the message and moves the clock forward by the same amount, so
    // the message gets an old date while the deletion, the read mark and the purge happen today. A
    // date given as text overwrites the stored one through a separate connection, to plant values
    // that add_message would not write.
    auto add = [&](int days_back, bool deleted, bool read, const std::string& date = "") {
        Clock::advance(-days_back * 86400.0);
        const long long id = st.add_message("A", "B", "s", "b");
        Clock::advance(days_back * 86400.0);
        if (deleted) st.delete_message(id);
        if (read) st.mark_read(id, "C");
        if (!date.empty()) Db(file).run("UPDATE messages SET date = ? WHERE id = ?", date, id);
        return id;
    };
    const long long today = add(0, false, false);
    const long long old = add(40, false, false);
    const long long old_deleted = add(40, true, false);
    const long long old_read = add(40, false, true);
    const long long edge = add(30, false, false);
    const long long edge_minus = add(29, false, false);
    const long long damaged = add(0, false, false, "garbage");
    const long long feb29 = add(0, false, false, "29/02 10:00");
    // Forty days before 15 June is 6 May: 15 days back to 31 May, then 25 more.
    EXPECT_EQ(st.message(old)->date.substr(0, 5), "06/05");

    // The first flag limits the purge to deleted messages, the second to read ones, so each of
    // these calls takes one of the three 40-day-old messages. The plain call then takes the
    // remaining old one and the one aged exactly 30 days: the limit itself is included, and 29
    // days stays.
    EXPECT_EQ(st.purge(30, true), 1);
    EXPECT_FALSE(st.message(old_deleted));
    EXPECT_EQ(st.purge(30, false, true), 1);
    EXPECT_FALSE(st.message(old_read));
    EXPECT_EQ(st.purge(30), 2);
    // A date that cannot be read, or that does not exist in the current year, gives no age, so a
    // purge by age leaves the message alone.
    EXPECT_EQ(ids_of(st.messages()), (std::vector<long long>{today, edge_minus, damaged, feb29}));
    EXPECT_FALSE(st.message(edge));
    EXPECT_EQ(st.purge(0, true), 0);
    // Without an age limit the date plays no part, and the four messages left go, the two with
    // unusable dates among them.
    EXPECT_EQ(st.purge(), 4);
    EXPECT_TRUE(st.messages().empty());
}

TEST_F(StoreTest, PurgeAcrossNewYearCountsDecemberDatesAsLastYear) {
    set_clock(2026, 12, 1);
    const long long dec1 = st.add_message("A", "B", "s", "b");
    set_clock(2026, 12, 25);
    const long long dec25 = st.add_message("A", "B", "s", "b");
    set_clock(2027, 1, 10);
    // The stored dates have no year. Read as 2027, both December dates would lie in the future on
    // 10 January and nothing would go. Read as last year, 1 December is 40 days back and is
    // purged, and 25 December is 16 days back and stays.
    EXPECT_EQ(st.purge(30), 1);
    EXPECT_FALSE(st.message(dec1));
    EXPECT_TRUE(st.message(dec25));
}

// --- Counters and snapshot ---

TEST_F(StoreTest, StatsCountWhatTheSupervisorSees) {
    const long long personal_read = st.add_message("A", "B", "s", "b", true);
    st.mark_read(personal_read, "B");
    const long long personal_read_by_other = st.add_message("A", "B", "s", "b");
    st.mark_read(personal_read_by_other, "C");
    const long long to_all = st.add_message("A", "ALL", "s", "b", true);
    st.mark_read(to_all, "B");
    const long long gone = st.add_message("A", "B", "s", "b", true);
    st.delete_message(gone);
    st.add_board("A", "x");
    for (int i = 0; i < 3; ++i) st.user_visit("IZ1ABC");
    st.user_visit("IK2XYZ");
    for (const char* c : {"U1", "U2", "U3", "U4", "U5"}) st.user_visit(c);
    st.user_register("BAD");
    st.set_banned("BAD", true);
    st.heard("H1");
    const Stats s = st.stats();
    // Calls are visits added up: 3 for IZ1ABC, 1 for IK2XYZ and 5 for U1 to U5. BAD is registered
    // without a visit, so it is the eighth user but adds no call.
    EXPECT_EQ(s.calls, 9);
    EXPECT_EQ(s.last_caller, "U5");
    EXPECT_EQ(s.messages, 3);
    EXPECT_EQ(s.deleted, 1);
    // The deleted urgent message is not counted; the personal one and the one to ALL are, even
    // though both have been read.
    EXPECT_EQ(s.urgent, 2);
    EXPECT_EQ(s.board, 1);
    EXPECT_EQ(s.users, 8);
    EXPECT_EQ(s.banned, 1);
    EXPECT_EQ(s.heard, 1);
    ASSERT_EQ(s.top.size(), 5u);
    EXPECT_EQ(s.top[0], (std::pair<std::string, long long>{"IZ1ABC", 3}));
    // Six callsigns tie at one visit, so only the number is checked here and not who comes second.
    EXPECT_EQ(s.top[1].second, 1);
    EXPECT_EQ(s.unread, 2);  // the one read by someone else, and the one to ALL however read
}

// The counters are kept between calls, so every change must show in the next call: made through
// this Store, through another connection of this process, or by another process.
TEST_F(StoreTest, StatsFollowEveryWriterOfTheFile) {
    // This first call fills the kept counters. Without it the next one would count from scratch
    // and could not show a stale value.
    EXPECT_EQ(st.stats().messages, 0);
    const long long n = st.add_message("A", "B", "s", "b");
    EXPECT_EQ(st.stats().messages, 1);
    st.mark_read(n, "B");
    EXPECT_EQ(st.stats().unread, 0);
    {
        Store other(file);
        other.add_message("A", "ALL", "s", "b");
        other.add_board("A", "x");
    }
    Stats s = st.stats();
    EXPECT_EQ(s.messages, 2);
    EXPECT_EQ(s.board, 1);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Store third(file);
        third.delete_message(n);
        // _exit ends the child on the spot, so it does not return into its own copy of the test
        // runner and run the remaining tests a second time.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    s = st.stats();
    EXPECT_EQ(s.messages, 1);
    EXPECT_EQ(s.deleted, 1);
    // Writes that change nothing leave the counts as they are.
    st.clear_board();
    // The first clear removed the one note, so this one finds an empty board.
    st.clear_board();
    EXPECT_EQ(st.stats().board, 0);
}

TEST_F(StoreTest, SnapshotOfEmptyAndUsedArchive) {
    Snapshot empty = st.d();
    EXPECT_EQ(empty.calls, 0);
    EXPECT_EQ(empty.last_caller, "");
    EXPECT_TRUE(empty.messages.empty());
    st.add_message("A", "B", "s", "b");
    st.delete_message(1);
    st.add_board("A", "n");
    st.user_visit("IZ1ABC");
    st.set_profile("IZ1ABC", "r");
    Snapshot s = st.d();
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.last_caller, "IZ1ABC");
    ASSERT_EQ(s.messages.size(), 1u);
    // The snapshot still lists deleted messages, marked as such, while stats counts them apart.
    EXPECT_TRUE(s.messages[0].deleted);
    EXPECT_EQ(s.board.size(), 1u);
    ASSERT_EQ(s.users.count("IZ1ABC"), 1u);
    EXPECT_FALSE(s.users["IZ1ABC"].profile);  // the map leaves the profile out
    // A single lookup does give the profile, stored as a capital letter although it was set in
    // lower case.
    EXPECT_EQ(st.user("IZ1ABC")->profile, "R");
}

// --- Users ---

TEST_F(StoreTest, VisitsCountAndRememberThePreviousLogin) {
    set_clock(2027, 4, 2, 8, 30);
    Visit first = st.user_visit("IZ1ABC");
    EXPECT_EQ(first.visits, 1);
    // A visit returns the login before this one, so a first visit gives an empty text. The new
    // time is stored in the user's row and comes back at the next visit: 08:30 is returned at
    // 09:30.
    EXPECT_EQ(first.last, "");
    EXPECT_EQ(st.meta_value("calls"), "1");
    Clock::advance(3600);
    Visit second = st.user_visit("IZ1ABC");
    EXPECT_EQ(second.visits, 2);
    EXPECT_EQ(second.last, "02/04 08:30");
    EXPECT_EQ(st.meta_value("calls"), "2");
    EXPECT_EQ(st.meta_value("last_caller"), "IZ1ABC");
    auto u = st.user("IZ1ABC");
    EXPECT_EQ(u->last, "02/04 09:30");
    EXPECT_EQ(u->pw, "");
    // A registered user keeps his visits; registering again changes nothing.
    st.user_register("IZ1ABC");
    EXPECT_EQ(st.user("IZ1ABC")->visits, 2);
    EXPECT_FALSE(st.user("NOBODY"));
}

TEST_F(StoreTest, OneCommitKeepsAllOrNothing) {
    Store other(file);
    // The calls inside the block join one outer transaction instead of committing one by one. The
    // second connection can tell the difference: it sees no user before the block ends, and the
    // user with visit and profile afterwards.
    st.in_one_commit([&] {
        st.user_register("IZ1ABC");
        st.set_profile("IZ1ABC", "R");
        st.user_visit("IZ1ABC");
        // Not committed yet: the other connection does not see it.
        EXPECT_FALSE(other.user("IZ1ABC"));
    });
    ASSERT_TRUE(other.user("IZ1ABC"));
    EXPECT_EQ(other.user("IZ1ABC")->visits, 1);
    EXPECT_EQ(other.user("IZ1ABC")->profile, "R");

    // An exception from the block must undo the user rows and the shared calls counter together,
    // and reach the caller with its own type.
    EXPECT_THROW(st.in_one_commit([&] {
        st.user_visit("IZ1ABC");
        st.user_register("IK2XYZ");
        throw std::runtime_error("the screen failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(st.user("IZ1ABC")->visits, 1);
    EXPECT_FALSE(st.user("IK2XYZ"));
    EXPECT_EQ(st.meta_value("calls"), "1");
    // The archive takes commits as before.
    st.user_visit("IZ1ABC");
    EXPECT_EQ(other.user("IZ1ABC")->visits, 2);
}

TEST_F(StoreTest, RecentUsersLatestFirstAndWithinAWindow) {
    st.user_register("OLD");  // never logged in: last_at 0
    Clock::advance(-7200);
    st.user_visit("A");
    // The logins of C and B end up 200 seconds old and that of A two hours old. B comes before C
    // either as the later login or, on equal times, by callsign.
    Clock::advance(7000);
    st.user_visit("C");
    st.user_visit("B");
    Clock::advance(200);
    st.user_visit("D");
    auto calls = [](const std::vector<Recent>& rs) {
        std::vector<std::string> out;
        for (const auto& r : rs) out.push_back(r.call);
        return out;
    };
    EXPECT_EQ(calls(st.recenti()), (std::vector<std::string>{"D", "B", "C", "A", "OLD"}));
    // The window is in hours: 1.0 keeps the logins 0 and 200 seconds old and drops A at 7200
    // seconds. OLD has last_at 0 and so falls outside too.
    EXPECT_EQ(calls(st.recenti(1.0)), (std::vector<std::string>{"D", "B", "C"}));
    EXPECT_EQ(st.recenti(1.0).at(0).visits, 1);
    // Equal times go by callsign.
    Db(file).run("UPDATE users SET last_at = (SELECT last_at FROM users WHERE call = 'B') WHERE call = 'C'");
    EXPECT_EQ(calls(st.recenti(1.0)), (std::vector<std::string>{"D", "B", "C"}));
    Db(file).run("UPDATE users SET last_at = (SELECT last_at FROM users WHERE call = 'D') WHERE call = 'C'");
    EXPECT_EQ(calls(st.recenti(1.0)), (std::vector<std::string>{"C", "D", "B"}));
}

TEST_F(StoreTest, BanInfoProfileAndRemoval) {
    // Banning changes a row that exists and does not create one, so an unknown callsign stays
    // unknown and is not reported as banned.
    st.set_banned("GHOST", true);
    EXPECT_FALSE(st.is_banned("GHOST"));
    EXPECT_FALSE(st.user("GHOST"));
    st.user_register("IZ1ABC");
    st.set_banned("IZ1ABC", true);
    EXPECT_TRUE(st.is_banned("IZ1ABC"));
    st.set_banned("IZ1ABC", false);
    EXPECT_FALSE(st.is_banned("IZ1ABC"));

    st.set_user_info("IZ1ABC", "Mario", "Roma", "it");
    // A field passed as nullopt, or left out, keeps its stored value: only the place changes,
    // while name and language stay.
    st.set_user_info("IZ1ABC", std::nullopt, "Milano");
    auto u = st.user("IZ1ABC");
    EXPECT_EQ(u->name, "Mario");
    EXPECT_EQ(u->qth, "Milano");
    EXPECT_EQ(u->lang, "it");

    // An empty profile creates no user. A non-empty one does, with no visits, and is stored as its
    // first letter in upper case, so smartphone becomes S.
    st.set_profile("NEWP", "");
    EXPECT_FALSE(st.user("NEWP"));
    st.set_profile("NEWP", "smartphone");
    EXPECT_EQ(st.user("NEWP")->profile, "S");
    EXPECT_EQ(st.user("NEWP")->visits, 0);

    const long long msg = st.add_message("IZ1ABC", "IK2XYZ", "s", "b");
    EXPECT_TRUE(st.delete_user("IZ1ABC"));
    EXPECT_FALSE(st.delete_user("IZ1ABC"));
    EXPECT_TRUE(st.user_delete("NEWP"));
    EXPECT_FALSE(st.user_delete("NEWP"));
    // Deleting a user leaves the messages that user sent in place.
    EXPECT_TRUE(st.message(msg));
}

// --- Keys and enrollment ---

TEST_F(StoreTest, NextCallTakesTheLowestFreeNumber) {
    EXPECT_EQ(st.next_call(), "NC0001");
    st.user_visit("NC0001");
    st.enroll_begin("NC0002", "K2");
    // A number is taken once its callsign has visits or an enrollment in progress: here 0001 by a
    // visit and 0002 by a trial.
    EXPECT_EQ(st.next_call(), "NC0003");
    st.user_register("NC0003");  // no visits, no trial: free
    st.user_visit("nc4");        // any case, any padding
    st.user_visit("NC000X");     // not digits
    st.user_visit("NC");         // no number
    EXPECT_EQ(st.next_call(), "NC0003");
    st.user_visit("NC0003");
    // The earlier visit of nc4 counts as number 4, so once 0003 is taken the lowest free number is
    // 5. NC000X and NC carry no number and block nothing.
    EXPECT_EQ(st.next_call(), "NC0005");
    EXPECT_EQ(st.next_call("TMP", 2), "TMP01");
    for (int i = 1; i <= 9; ++i) st.user_visit("Q" + std::to_string(i));
    // The second argument is the least number of digits, filled with zeros: 2 gives TMP01. With 0
    // there is no padding, and after Q1 to Q9 the number grows to Q10.
    EXPECT_EQ(st.next_call("Q", 0), "Q10");
}

TEST_F(StoreTest, ExpiredTrialFreesItsNumber) {
    st.enroll_begin("NC0001", "K1");
    EXPECT_EQ(st.next_call(), "NC0002");
    Clock::advance(121);
    // The trial is 121 seconds old against a limit of 120. Expiry removes it, and its number is
    // the lowest free one again.
    EXPECT_EQ(st.enroll_expire(120), 1);
    EXPECT_EQ(st.next_call(), "NC0001");
}

TEST_F(StoreTest, EnrollmentCycle) {
    st.enroll_begin("OLD", "KEYOLD");
    Clock::advance(61);
    st.enroll_begin("NEW", "KEYNEW");
    // A key set directly is not a trial: HUB is not pending, so expiry leaves it alone however old
    // it gets.
    st.user_set_key("HUB", "KEYHUB");
    Clock::advance(60);
    EXPECT_EQ(st.enroll_expire(120), 1);  // OLD began 121 s ago, NEW 60 s ago
    EXPECT_FALSE(st.user("OLD"));
    auto fresh = st.user("NEW");
    EXPECT_TRUE(fresh->pending);
    EXPECT_EQ(fresh->key, "KEYNEW");
    EXPECT_EQ(fresh->visits, 0);

    // Committing clears the pending mark and keeps the key. From then on neither expiry nor abort
    // touches the user, whereas an abort during the trial removes the row.
    st.enroll_commit("NEW");
    EXPECT_FALSE(st.user("NEW")->pending);
    Clock::advance(1000);
    EXPECT_EQ(st.enroll_expire(120), 0);
    st.enroll_abort("NEW");  // enrolled: untouched
    EXPECT_EQ(st.user_key("NEW"), "KEYNEW");

    st.enroll_begin("TRY", "K");
    st.enroll_abort("TRY");
    EXPECT_FALSE(st.user("TRY"));

    EXPECT_EQ(st.user_key("HUB"), "KEYHUB");
    EXPECT_FALSE(st.user("HUB")->pending);
    st.clear_key("NEW");
    EXPECT_EQ(st.user_key("NEW"), "");
    EXPECT_FALSE(st.user("NEW")->pending);
    EXPECT_EQ(st.user_key("NOBODY"), "");
}

// --- Heard list ---

TEST_F(StoreTest, HeardCountsKeepsFirstAndTakesLastKind) {
    set_clock(2027, 5, 1, 10, 0);
    st.heard("IZ1ABC");
    Clock::advance(60);
    st.heard("IZ1ABC", "login");
    Clock::advance(60);
    st.heard("IZ1ABC", "BBS");
    auto h = st.heard();
    ASSERT_EQ(h.size(), 1u);
    // Three hearings at 10:00, 10:01 and 10:02 make one row: the first time stays, and the last
    // time and the kind follow the newest hearing.
    EXPECT_EQ(h[0].count, 3);
    EXPECT_EQ(h[0].first, "01/05 10:00");
    EXPECT_EQ(h[0].last, "01/05 10:02");
    EXPECT_EQ(h[0].kind, "BBS");
}

TEST_F(StoreTest, HeardListMostRecentFirst) {
    struct Case {
        const char* name;
        int month, day, hour;
    };
    // Heard in this order; listed most recent first, including over New Year's day.
    const std::vector<Case> cases = {{"DEC31", 12, 31, 23}, {"JAN01", 1, 1, 0},  {"AUG31", 8, 31, 9},
                                     {"SEP01", 9, 1, 8},    {"SEP01B", 9, 1, 9}, {"OCT10", 10, 10, 10}};
    // Runs parallel to the cases: only DEC31 falls in 2026, an hour before JAN01.
    const int years[] = {2026, 2027, 2027, 2027, 2027, 2027};
    for (size_t i = 0; i < cases.size(); ++i) {
        set_clock(years[i], cases[i].month, cases[i].day, cases[i].hour);
        st.heard(cases[i].name);
    }
    set_clock(2027, 11, 1);
    std::vector<std::string> order;
    for (const auto& h : st.heard()) order.push_back(h.call);
    // Dates in the day/month form cannot be sorted as text: 31/12 and 31/08 would come before
    // 10/10. The list has to follow real time, so DEC31 comes last although its month is the
    // highest.
    EXPECT_EQ(order, (std::vector<std::string>{"OCT10", "SEP01B", "SEP01", "AUG31", "JAN01", "DEC31"}));
}

TEST_F(StoreTest, DropAndClearHeard) {
    st.heard("IZ1ABC");
    st.heard("IK2XYZ");
    // The callsign is trimmed and put in upper case before the search. A name of blanks only
    // matches nothing and returns false.
    EXPECT_TRUE(st.drop_heard("  iz1abc "));
    EXPECT_FALSE(st.drop_heard("iz1abc"));
    EXPECT_FALSE(st.drop_heard("   "));
    EXPECT_EQ(st.heard().size(), 1u);
    st.clear_heard();
    EXPECT_TRUE(st.heard().empty());
}

// --- Event log ---

TEST_F(StoreTest, LogKeepsItsLatestWindow) {
    {
        // The first 5990 entries in one go, to spare thousands of commits.
        Db raw(file);
        raw.run("BEGIN");
        for (int i = 1; i <= 5990; ++i) raw.run("INSERT INTO log (ts, kind, call, text) VALUES ('', 'info', '', ?)",
                                                "line " + std::to_string(i));
        raw.run("COMMIT");
    }
    // The raw inserts went past the Store, so nothing has been trimmed yet. These last ten go
    // through its log writer, which cuts the table down to its window.
    for (int i = 5991; i <= 6000; ++i) log_event("info", "", "line " + std::to_string(i));
    auto all = st.log_after(0, 10000);
    ASSERT_EQ(all.size(), 5001u);
    EXPECT_EQ(all.front().text, "line 1000");
    EXPECT_EQ(all.back().text, "line 6000");
    auto page = st.log_after(all[10].id, 3);
    ASSERT_EQ(page.size(), 3u);
    // The id given is exclusive: paging from the last id already seen neither repeats nor skips a
    // row.
    EXPECT_EQ(page[0].id, all[11].id);
    EXPECT_EQ(st.log_after().size(), 300u);
}

TEST_F(StoreTest, LogEntryFields) {
    set_clock(2027, 2, 3, 4, 5);
    std::string text;
    for (int i = 0; i < 250; ++i) text += "è";
    log_event("login", "IZ1ABC", text);
    auto e = st.log_after();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].ts, "03/02/2027 04:05:00");
    EXPECT_EQ(e[0].kind, "login");
    EXPECT_EQ(e[0].call, "IZ1ABC");
    // The cut is made by characters and not by bytes. The text has 250 two-byte letters; 200 of
    // them, or 400 bytes, must remain, with no letter split in half.
    EXPECT_EQ(utf8_length(e[0].text), 200u);
}

TEST_F(StoreTest, PruneLogKeepsTheNewestOfOneKind) {
    for (int i = 1; i <= 2000; ++i) {
        log_event("usb", "", "usb " + std::to_string(i));
        if (i % 100 == 0) log_event("login", "", "login " + std::to_string(i));
    }
    // There are 2000 usb rows and 20 login rows, well below the log's general window, so what
    // disappears is due to this call alone. Keeping 1500 drops usb 1 to usb 500.
    st.prune_log("usb", 1500);
    auto all = st.log_after(0, 10000);
    std::vector<std::string> usb;
    int logins = 0;
    for (const auto& e : all) {
        if (e.kind == "usb") usb.push_back(e.text);
        if (e.kind == "login") ++logins;
    }
    ASSERT_EQ(usb.size(), 1500u);
    EXPECT_EQ(usb.front(), "usb 501");
    EXPECT_EQ(usb.back(), "usb 2000");
    EXPECT_EQ(logins, 20);
    // With exactly 1500 left, a second prune finds nothing to remove.
    st.prune_log("usb", 1500);
    EXPECT_EQ(st.log_after(0, 10000).size(), all.size());
}

TEST_F(StoreTest, LogRowsWaitForNoOtherWriterAndOtherWritesStillDo) {
    Db other(file);
    // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write, so the next
    // line is certain to find the archive busy.
    other.run("BEGIN IMMEDIATE");
    EXPECT_FALSE(st.log_events_now({{"info", "", "one", Clock::now()}, {"info", "", "two", Clock::now()}}));
    // Every other statement still waits for the lock: this one gets it once the other lets go.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.run("COMMIT");
    });
    EXPECT_NO_THROW(st.push_cmd("radio", "beacon"));
    release.join();
    // The two refused rows were not put aside for later: after the lock is released the log is
    // still empty, and it is for the caller to keep them when the answer is false.
    EXPECT_TRUE(st.log_after().empty());
    log_event("info", "", "three");
    auto rows = st.log_after();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "three");
}

// --- Orders and alert failures ---

TEST_F(StoreTest, OrdersArePoppedOncePerRoleOldestFirst) {
    set_clock(2027, 7, 8, 9, 10);
    st.push_cmd("radio", "beacon");
    st.push_cmd("telnet", "stop");
    st.push_cmd("radio", "send", "IZ1ABC|hello");
    // Popping hands over the orders of one role, oldest first, and removes them. The telnet order
    // pushed in between stays for its own role.
    auto radio = st.pop_cmds("radio");
    ASSERT_EQ(radio.size(), 2u);
    EXPECT_EQ(radio[0].kind, "beacon");
    EXPECT_EQ(radio[0].arg, "");
    EXPECT_EQ(radio[0].ts, "08/07/2027 09:10:00");
    EXPECT_EQ(radio[1].arg, "IZ1ABC|hello");
    EXPECT_LT(radio[0].id, radio[1].id);
    EXPECT_TRUE(st.pop_cmds("radio").empty());
    auto telnet = st.pop_cmds("telnet");
    ASSERT_EQ(telnet.size(), 1u);
    EXPECT_EQ(telnet[0].kind, "stop");
}

TEST_F(StoreTest, AlertFailuresCountPerCallsign) {
    EXPECT_EQ(st.alert_fail("A"), 0);
    EXPECT_EQ(st.alert_fail_add("A"), 1);
    EXPECT_EQ(st.alert_fail_add("A"), 2);
    EXPECT_EQ(st.alert_fail_add("B"), 1);
    st.alert_fail_clear("A");
    EXPECT_EQ(st.alert_fail("A"), 0);
    EXPECT_EQ(st.alert_fail("B"), 1);
    EXPECT_EQ(Store(file).alert_fail("B"), 0);  // per process object, not in the file
}

// --- Records as JSON ---

TEST(StoreRecords, JsonFieldNamesAndRoundTrip) {
    Message m{7, "IZ1ABC", "ALL", "s", "b", "01/02 03:04", true, false, std::nullopt, {"IK2XYZ", "IZ1ABC"}};
    nlohmann::json j = m;
    EXPECT_EQ(j["from"], "IZ1ABC");
    EXPECT_EQ(j["to"], "ALL");
    // Readers are written as an object with the callsign as key and true as value, not as a list.
    // An alert time that is not set leaves its field out altogether, so a reader of the JSON has
    // to test for it.
    EXPECT_EQ(j["read"], (nlohmann::json{{"IK2XYZ", true}, {"IZ1ABC", true}}));
    EXPECT_FALSE(j.contains("alerted"));
    m.alerted = "02/02 10:00";
    j = m;
    auto back = j.get<Message>();
    EXPECT_EQ(back.alerted, m.alerted);
    EXPECT_EQ(back.read, m.read);
    EXPECT_EQ(back.from, m.from);
    EXPECT_TRUE(back.urgent);

    User u;
    u.visits = 3;
    u.key = "K";
    EXPECT_FALSE(nlohmann::json(u).contains("profile"));
    u.profile = "R";
    auto ub = nlohmann::json(u).get<User>();
    EXPECT_EQ(ub.profile, "R");
    EXPECT_EQ(ub.visits, 3);

    Stats s;
    s.top = {{"A", 3}, {"B", 1}};
    // The ranking is written as an array of pairs, which keeps its order; an object keyed by
    // callsign would be sorted by name.
    EXPECT_EQ(nlohmann::json(s)["top"].dump(), R"([["A",3],["B",1]])");
    EXPECT_EQ(nlohmann::json(s).get<Stats>().top, s.top);
    // The fields missing from the JSON do not make the conversion fail.
    EXPECT_EQ((nlohmann::json{{"id", 4}, {"kind", "stop"}}).get<Order>().kind, "stop");
}

// --- Backup ---

TEST_F(StoreTest, BackupIsACompleteArchiveWhileWritesGoOn) {
    st.user_visit("IZ1ABC");
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        // The writer is bounded, so the test ends even if the stop flag comes late. The backup
        // starts once 50 messages are in and writing is under way.
        for (int i = 0; i < 5000 && !stop; ++i) {
            st.add_message("W", "ALL", "s", std::string(500, 'w'));
            ++written;
        }
    });
    while (written < 50) std::this_thread::yield();
    // The counter goes up after add_message has returned, so this many messages were certainly
    // stored before the backup began and must be in the copy. More may be there, written while it
    // ran.
    const int before = written;
    const std::string copy = (dir / "copy.db").string();
    EXPECT_EQ(st.backup(copy), copy);
    stop = true;
    writer.join();
    {
        Db raw(copy);
        EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
    }
    Store restored(copy);
    auto ids = ids_of(restored.messages());
    ASSERT_GE(static_cast<int>(ids.size()), before);
    // Ids that run from 1 without a gap show that the copy is one moment of the archive, not a mix
    // of earlier and later pages.
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<long long>(i + 1));
    EXPECT_EQ(restored.user("IZ1ABC")->visits, 1);
}

// --- Two processes on one file ---

namespace {

// Runs `body` in a child process, which ends with body's answer as its exit status.
pid_t fork_child(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 3;
        try {
            // The objects local to the body are destroyed when it returns, before _exit, so its
            // Store is closed and its files are flushed. An exception becomes exit status 2,
            // because it must not travel up into the child's copy of the test runner.
            rc = body();
        } catch (...) {
            rc = 2;
        }
        _exit(rc);
    }
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    // A failed wait or a child ended by a signal gives -1, which no exit status can equal, so a
    // comparison with 0 fails in both cases.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A one-byte pipe signal, so both processes start their work once both archives are open.
struct Gate {
    // Index 0 is the reading end and 1 the writing end. The pipe has to exist before the fork, so
    // that both processes hold it. A byte written early waits in the pipe, so it does not matter
    // which side arrives first.
    int fds[2];
    Gate() {
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
    }
    ~Gate() {
        close(fds[0]);
        close(fds[1]);
    }
    // GCC can warn about an ignored result of write even behind a plain cast to void; the negation
    // uses the value and keeps it quiet.
    void open_gate() { (void)!write(fds[1], "x", 1); }
    bool wait() {
        char c;
        return read(fds[0], &c, 1) == 1;
    }
};

}  // namespace

// No Store may be open in the parent when it forks: the child must start with a clean SQLite.
TEST(StoreProcesses, TwoProcessesWriteAndReadTheSameFile) {
    test::TempDir dir;
    const std::string file = (dir / "bbs.db").string();
    constexpr int N = 300;
    Gate gate;
    pid_t child = fork_child([&] {
        Store st(file);
        gate.open_gate();
        size_t seen = 0;
        for (int i = 0; i < N; ++i) {
            st.add_message("CHILD", "ALL", "s", std::to_string(i));
            st.mark_read(st.add_message("CHILD", "PARENT", "s", "r"), "PARENT");
            auto all = st.messages();
            // Nobody deletes here, so a reader that sees fewer messages than before has been given
            // an older state of the archive.
            if (all.size() < seen) return 1;
            seen = all.size();
        }
        return 0;
    });
    ASSERT_TRUE(gate.wait());
    // Opened only after the gate, when the child has already created the file, and after the fork,
    // so the child inherits no connection.
    Store st(file);
    for (int i = 0; i < N; ++i) {
        st.add_message("PARENT", "ALL", "s", std::to_string(i));
        st.heard("PARENT");
        st.stats();
    }
    ASSERT_EQ(wait_child(child), 0);
    auto all = st.messages();
    // The child writes two messages in each round and the parent one: 600 and 300, together 900,
    // with no number given out twice.
    ASSERT_EQ(all.size(), 3u * N);
    std::map<std::string, int> by_sender;
    std::set<long long> ids;
    for (const auto& m : all) {
        ++by_sender[m.from];
        ids.insert(m.id);
        if (m.to == "PARENT") {
            EXPECT_EQ(m.read, std::set<std::string>{"PARENT"});
        }
    }
    EXPECT_EQ(by_sender["CHILD"], 2 * N);
    EXPECT_EQ(by_sender["PARENT"], N);
    EXPECT_EQ(ids.size(), all.size());
    EXPECT_EQ(st.heard().at(0).count, N);
}

TEST(StoreProcesses, ConcurrentPopsHandEachOrderOutOnce) {
    test::TempDir dir;
    const std::string file = (dir / "bbs.db").string();
    const auto child_log = dir / "child_ids";
    constexpr int N = 400;
    Gate gate;
    pid_t child = fork_child([&] {
        Store st(file);
        std::ofstream out(child_log);
        gate.open_gate();
        for (int pass = 0; pass < 1000000; ++pass) {
            auto got = st.pop_cmds("radio");
            // Within one batch the ids must rise, so the orders come out in the order they were
            // pushed.
            for (size_t i = 1; i < got.size(); ++i)
                if (got[i].id <= got[i - 1].id) return 1;
            for (const auto& o : got) out << o.arg << "\n";
            // The child stops when its pop found nothing and the parent has declared the end.
            // Orders may still arrive between the pop and this check; the parent's last pop
            // gathers them. The limit on passes turns a missing end mark into exit status 4.
            if (got.empty() && st.meta_value("done") == "1") return 0;
        }
        return 4;
    });
    ASSERT_TRUE(gate.wait());
    Store st(file);
    std::vector<std::string> mine;
    for (int i = 0; i < N; ++i) {
        st.push_cmd("radio", "send", std::to_string(i));
        if (i % 3 == 0) st.push_cmd("telnet", "kick", std::to_string(i));
        if (i % 2 == 0)
            for (const auto& o : st.pop_cmds("radio")) mine.push_back(o.arg);
    }
    // Written after the last push, so the child cannot take a short lull in the queue for the end
    // of the work.
    st.meta_value("done", "1");
    ASSERT_EQ(wait_child(child), 0);
    for (const auto& o : st.pop_cmds("radio")) mine.push_back(o.arg);

    std::map<std::string, int> handed;
    for (const auto& a : mine) ++handed[a];
    std::ifstream in(child_log);
    // The child has ended by now, so its file is complete. Both shares go into one count per
    // order: 400 different arguments show that none was lost, and a count of 1 that none was
    // handed out twice.
    for (std::string line; std::getline(in, line);) ++handed[line];
    ASSERT_EQ(handed.size(), static_cast<size_t>(N));
    for (const auto& [arg, times] : handed) EXPECT_EQ(times, 1) << arg;
    // Every third round from 0 to 399 pushed a telnet order, which makes 134, or 402 divided by 3.
    // All of them are still waiting, because both sides popped only for radio.
    EXPECT_EQ(st.pop_cmds("telnet").size(), static_cast<size_t>((N + 2) / 3));
}
