// The remote-station client against the real station: the same records as the local archive, the
// operations that cannot be served remotely, and empty results with the reason when the password
// is wrong or the station is gone.
#include <gtest/gtest.h>
#include <signal.h>

#include "azkbbs/client.hpp"
#include "azkbbs/store.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using azk::test::Process;
using azk::test::TempDir;

namespace {

// Runs one station on a temporary data directory and checks that a remote client reads from it
// what a local store reads from the same database file. The records are written first, then the
// station starts on them, and the two views are compared field by field while nothing has changed
// yet. After that come a removal, the refused operations, a wrong password and finally a stopped
// station, so the order of the steps matters: each one relies on the state left before it.
const std::string kAdmin = "s3cret-pass";

TEST(Remoto, SameRecordsAsTheArchiveAndEmptyAnswersWithTheirReason) {
    // Declared before the station process, so it is destroyed after it and the directory outlives
    // the program using it.
    TempDir dir;
    {
        // The inner block closes this store before the station opens the same file.
        azk::Store st((dir / "bbs.db").string());
        st.user_register("IK0ABC");
        st.user_set_key("IK0ABC", azk::test::kKey);
        st.user_visit("IK0ABC");
        st.user_register("IK0XYZ");
        st.set_banned("IK0XYZ", true);
        st.set_user_info("IK0XYZ", "Anna", "Roma");
        st.enroll_begin("NC0001", "QRSTUVWXYZABCDEF");
        st.add_message("IK0XYZ", "IK0ABC", "first", "body one", true);
        // The ids 1 and 2 count on a new database numbering its messages from 1.
        st.mark_read(1, "IK0ABC");
        st.add_message("IK0ABC", "ALL", "hello all", "body two");
        st.delete_message(2);
        st.heard("IW0AAA");
        st.heard("IW0BBB", "login");
        st.add_board("IK0ABC", "first notice");
    }
    const int api = azk::test::free_port();
    azk::test::write_file(dir / "bbs.conf", "[bbs]\ncall = TEST1\nlat = 41.64\nlon = 13.34\nport =\ntcp = " +
                                                std::to_string(azk::test::free_port()) + "\napi_port = " +
                                                std::to_string(api) + "\napi_bind = 127.0.0.1\nannounce_port = 0\n"
                                                "node_url =\nbulletins = no\napi_admin_token = " + kAdmin + "\n");
    Process station({azk::test::station_binary(), "--servizio", "--data", dir.str()});
    ASSERT_TRUE(station.wait_for_output("(HTTP)", 20s)) << station.output();

    azk::Remoto r("http://127.0.0.1:" + std::to_string(api) + "/", kAdmin);
    // A full URL with its final slash and a bare host:port must come down to the same address.
    EXPECT_EQ(r.url(), azk::Remoto("127.0.0.1:" + std::to_string(api)).url());
    {
        azk::Store local((dir / "bbs.db").string());
        auto here = local.messages(), there = r.messages();
        ASSERT_EQ(there.size(), here.size()) << r.errore();
        for (size_t i = 0; i < here.size(); ++i) {
            EXPECT_EQ(there[i].id, here[i].id);
            EXPECT_EQ(there[i].from, here[i].from);
            EXPECT_EQ(there[i].to, here[i].to);
            EXPECT_EQ(there[i].subject, here[i].subject);
            EXPECT_EQ(there[i].body, here[i].body);
            EXPECT_EQ(there[i].date, here[i].date);
            EXPECT_EQ(there[i].urgent, here[i].urgent);
            EXPECT_EQ(there[i].deleted, here[i].deleted);
            EXPECT_EQ(there[i].read, here[i].read);
        }
        auto users_here = local.users(), users_there = r.users();
        ASSERT_EQ(users_there.size(), users_here.size());
        for (auto& [call, u] : users_here) {
            SCOPED_TRACE(call);
            // With equal sizes already asserted, finding each local callsign here proves that both
            // maps hold the same keys; at() throws on a missing one.
            const azk::User& t = users_there.at(call);
            EXPECT_EQ(t.visits, u.visits);
            EXPECT_EQ(t.last, u.last);
            // A user with a key shows sixteen asterisks, one without a key an empty string, so the
            // client can still tell the two apart.
            EXPECT_EQ(t.key, u.key.empty() ? "" : std::string(16, '*'));  // the key itself never travels
            EXPECT_EQ(t.pending, u.pending);
            EXPECT_EQ(t.banned, u.banned);
            EXPECT_EQ(t.name, u.name);
            EXPECT_EQ(t.qth, u.qth);
        }
        auto board_here = local.board(), board_there = r.board();
        ASSERT_EQ(board_there.size(), 1u);
        EXPECT_EQ(board_there[0].text, board_here[0].text);
        EXPECT_EQ(board_there[0].date, board_here[0].date);
        auto heard_here = local.heard(), heard_there = r.heard();
        ASSERT_EQ(heard_there.size(), heard_here.size());
        for (size_t i = 0; i < heard_here.size(); ++i) {
            EXPECT_EQ(heard_there[i].call, heard_here[i].call);
            EXPECT_EQ(heard_there[i].kind, heard_here[i].kind);
            EXPECT_EQ(heard_there[i].count, heard_here[i].count);
        }
    }
    EXPECT_EQ(r.errore(), "");
    EXPECT_TRUE(r.running());
    // The third user is NC0001, which the seed data creates through enroll_begin alone.
    EXPECT_EQ(r.stats().at("users"), 3);
    EXPECT_EQ(r.message(1)->subject, "first");
    EXPECT_TRUE(r.drop_heard("IW0AAA"));
    EXPECT_EQ(r.heard().size(), 1u);
    // With node_url empty this is a valid empty answer; on failure the same call throws, as the
    // checks further down show.
    auto nodes = r.nodi_rete();
    EXPECT_TRUE(nodes.first.empty());
    EXPECT_FALSE(nodes.second);

    // The order itself decides: notify is accepted for the same target for which send is refused.
    EXPECT_NO_THROW(r.push_cmd("radio", "notify", "IK0ABC|1"));
    EXPECT_THROW(r.push_cmd("radio", "send", "IK0ABC|hi"), azk::NonDaQui);
    EXPECT_THROW(r.backup("/tmp/x.db"), azk::NonDaQui);

    azk::Remoto wrong("127.0.0.1:" + std::to_string(api), "nope");
    EXPECT_TRUE(wrong.users().empty());
    EXPECT_FALSE(wrong.errore().empty());
    EXPECT_THROW(wrong.nodi_rete(), std::runtime_error);

    station.signal(SIGINT);
    // Waiting for the exit makes sure that the next requests find no station that could still
    // answer.
    ASSERT_EQ(station.wait(30s), 0) << station.output();
    EXPECT_TRUE(r.messages().empty());
    EXPECT_FALSE(r.errore().empty());
    auto status = r.status();
    // Even without a station the status is a usable object, carrying the same reason as errore().
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["error"], r.errore());
    EXPECT_THROW(r.nodi_rete(), std::runtime_error);
}

}  // namespace
