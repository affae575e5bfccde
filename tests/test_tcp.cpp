// The telnet link over the loopback address: line editing, telnet bytes, closing from either side.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "azkbbs/modem.hpp"
#include "support/support.hpp"

using namespace azk;
using azk::test::TcpClient;
using namespace std::chrono_literals;

namespace {

const std::string NEGOTIATION("\xff\xfb\x01\xff\xfb\x03", 6);

// A listener on a free port whose log lines are kept for the test.
struct Listener {
    std::mutex m;
    std::vector<std::string> lines;
    TcpLink link{0, [this](const std::string& s) {
                     std::lock_guard<std::mutex> g(m);
                     lines.push_back(s);
                 }};

    std::vector<std::string> logged() {
        std::lock_guard<std::mutex> g(m);
        return lines;
    }
};

// A client connected and accepted, with the telnet negotiation already read.
struct Session {
    TcpClient client;
    std::shared_ptr<TcpConn> conn;

    explicit Session(TcpLink& link, int receive_buffer = 0)
        : client(link.port(), receive_buffer), conn(link.accept_conn()) {
        EXPECT_EQ(client.read(NEGOTIATION.size()), NEGOTIATION);
    }
};

// A readline in its own thread that cannot hang the test: the connection is closed when the
// answer does not come.
std::optional<std::string> answer_of(std::future<std::optional<std::string>>& f, TcpConn& conn) {
    if (f.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "readline did not return";
        conn.end_session();
    }
    return f.get();
}

}  // namespace

TEST(TcpLink, OffersTelnetOptionsAndLogsPortAndPeer) {
    Listener l;
    Session s(l.link);  // reads and checks the negotiation bytes
    auto lines = l.logged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "in ascolto TCP sulla porta " + std::to_string(l.link.port()));
    EXPECT_EQ(lines[1], "connessione da 127.0.0.1");
    EXPECT_NE(l.link.port(), 0);
}

TEST(TcpLink, PortInUseRaisesTheSocketError) {
    Listener l;
    try {
        TcpLink second(l.link.port(), [](const std::string&) {});
        FAIL() << "a second listener on the same port";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EADDRINUSE);
    }
}

struct Chunk {
    std::string bytes;
    std::string echo;  // what the client must see back once these bytes are handled
};

struct Typing {
    const char* name;
    std::vector<Chunk> chunks;  // sent one after another, each once the previous one was echoed
    std::vector<std::string> lines;
};

void PrintTo(const Typing& t, std::ostream* os) { *os << t.name; }

class TcpTyping : public ::testing::TestWithParam<Typing> {};

TEST_P(TcpTyping, GivesTheLinesAndEchoes) {
    const Typing& t = GetParam();
    Listener l;
    Session s(l.link);
    auto reader = std::async(std::launch::async, [&] {
        std::vector<std::string> got;
        while (got.size() < t.lines.size()) {
            auto line = s.conn->readline(10);
            if (!line) break;
            got.push_back(*line);
        }
        return got;
    });
    for (const auto& c : t.chunks) {
        s.client.send(c.bytes);
        EXPECT_EQ(s.client.read(c.echo.size()), c.echo);
    }
    EXPECT_EQ(reader.get(), t.lines);
    // Whatever the last line end left behind is not another line.
    EXPECT_EQ(s.conn->readline(0), std::nullopt);
}

const std::string LONG_X(5000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Lines, TcpTyping,
    ::testing::Values(
        Typing{"CrLf", {{"ab\r\ncd\r\n", "ab\r\ncd\r\n"}}, {"ab", "cd"}},
        Typing{"CrNul", {{std::string("ab\r\0cd\r\0", 8), "ab\r\ncd\r\n"}}, {"ab", "cd"}},
        Typing{"LfAlone", {{"ab\n\n", "ab\r\n\r\n"}}, {"ab", ""}},
        Typing{"CrThenLfLater", {{"ab\r", "ab\r\n"}, {"\ncd\r", "cd\r\n"}}, {"ab", "cd"}},
        Typing{"CrThenNulLater", {{"ab\r", "ab\r\n"}, {std::string("\0cd\r", 4), "cd\r\n"}}, {"ab", "cd"}},
        Typing{"Backspace", {{"ab\bc\r", "ab\b \bc\r\n"}}, {"ac"}},
        Typing{"Delete", {{"ab\x7f" "c\r", "ab\b \bc\r\n"}}, {"ac"}},
        Typing{"BackspaceOnEmptyLine", {{"\b\x7fz\r", "z\r\n"}}, {"z"}},
        Typing{"IacDoEcho", {{"a\xff\xfd\x01" "b\r", "ab\r\n"}}, {"ab"}},
        Typing{"IacCutByTheNetwork", {{"a\xff\xfd", "a"}, {"\x01" "b\r", "b\r\n"}}, {"ab"}},
        Typing{"OtherControlBytesIgnored", {{"a\tb\x01\x1b" "c\r", "abc\r\n"}}, {"abc"}},
        Typing{"Trimmed", {{"  hello world   \r\n", "  hello world   \r\n"}}, {"hello world"}},
        Typing{"Latin1", {{"caf\xe9\r", "cafe\r\n"}}, {"caf\xc3\xa9"}},
        Typing{"CappedLine",
               {{LONG_X + "\r", std::string(TCP_LINE_MAX, 'x') + "\r\n"}},
               {std::string(TCP_LINE_MAX, 'x')}},
        Typing{"BackspaceAtTheCap",
               {{LONG_X + "\by\r", std::string(TCP_LINE_MAX, 'x') + "\b \by\r\n"}},
               {std::string(TCP_LINE_MAX - 1, 'x') + "y"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TcpConn, TimeoutDiscardsTheUnfinishedLine) {
    Listener l;
    Session s(l.link);
    auto pending = std::async(std::launch::async, [&] { return s.conn->readline(60); });
    s.client.send("abc");
    ASSERT_EQ(s.client.read(3), "abc");  // typed and echoed: now only the time runs out
    Clock::advance(61);
    auto answer = answer_of(pending, *s.conn);
    Clock::reset();
    EXPECT_EQ(answer, std::nullopt);
    s.client.send("d\r");
    EXPECT_EQ(s.conn->readline(10), "d");
}

TEST(TcpConn, PeerCloseEndsReadAndWrites) {
    Listener l;
    Session s(l.link);
    auto pending = std::async(std::launch::async, [&] { return s.conn->readline(3600); });
    s.client.send("half a li");
    ASSERT_EQ(s.client.read(9), "half a li");
    s.client.close();
    EXPECT_EQ(answer_of(pending, *s.conn), std::nullopt);
    // The first write may still be taken by the system; a later one finds the connection gone.
    std::string error;
    for (int i = 0; i < 100 && error.empty(); ++i) {
        try {
            s.conn->send("anyone there?");
            std::this_thread::sleep_for(10ms);
        } catch (const ConnectionLost& e) {
            error = e.what();
        }
    }
    EXPECT_FALSE(error.empty());
}

TEST(TcpConn, SendIsMadeRadioSafe) {
    Listener l;
    Session s(l.link);
    s.conn->send("citt\xc3\xa0 \xe2\x82\xac 5\r\n");
    const std::string want = "citta EUR 5\r\n";
    EXPECT_EQ(s.client.read(want.size()), want);
}

// Closed by the station (a kick, a stop): the pending read and every later one throw with the
// reason, as on a closed radio link, and a line received before the close is never handed over.
TEST(TcpConn, ClosingFromAnotherThreadWakesTheReader) {
    Listener l;
    Session s(l.link);
    auto pending = std::async(std::launch::async, [&] { return s.conn->readline(3600); });
    s.client.send("a");
    ASSERT_EQ(s.client.read(1), "a");  // the reader is inside readline
    std::thread kicker([&] { s.conn->chiudi("kick"); });
    kicker.join();
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready) << "readline did not return";
    try {
        pending.get();
        ADD_FAILURE() << "the read of a closed connection answered";
    } catch (const ConnectionLost& e) {
        EXPECT_STREQ(e.what(), "kick");
    }
    EXPECT_TRUE(s.client.closed_by_peer());
    EXPECT_THROW(s.conn->send("late"), ConnectionLost);
    EXPECT_THROW(s.conn->readline(10), ConnectionLost);
}

TEST(TcpConn, AClosedConnectionActsOnNoLineReceivedBeforeTheClose) {
    Listener l;
    Session s(l.link);
    s.client.send("1\r2\r");
    ASSERT_EQ(s.conn->readline(10), "1");
    s.conn->chiudi("chiusa dal sysop");
    EXPECT_THROW(s.conn->readline(10), ConnectionLost);
}

TEST(TcpConn, TextsFromTwoThreadsNeverInterleave) {
    Listener l;
    Session s(l.link, 4096);
    // More than the system's socket buffers hold, so that screens leave in several pieces.
    constexpr size_t SIZE = 1000000;
    constexpr int EACH = 6;
    auto writer = [&](char open, char fill, char close) {
        return std::async(std::launch::async, [&s, open, fill, close] {
            for (int i = 0; i < EACH; ++i) s.conn->send(open + std::string(SIZE, fill) + close);
        });
    };
    auto a = writer('[', 'A', ']');
    auto b = writer('{', 'B', '}');
    // Both writers are held up by the full buffers before the client starts to read.
    std::this_thread::sleep_for(300ms);
    std::string got = s.client.read(2 * EACH * (SIZE + 2), 30s);
    a.get();
    b.get();
    ASSERT_EQ(got.size(), 2 * EACH * (SIZE + 2));
    for (size_t at = 0; at < got.size(); at += SIZE + 2) {
        const bool first = got[at] == '[';
        ASSERT_TRUE(first || got[at] == '{') << "screen at " << at;
        ASSERT_EQ(got.find_first_not_of(first ? 'A' : 'B', at + 1), at + 1 + SIZE) << "screen at " << at;
        ASSERT_EQ(got[at + 1 + SIZE], first ? ']' : '}') << "screen at " << at;
    }
}

TEST(TcpLink, CloseEndsAWaitingAccept) {
    Listener l;
    auto accepting = std::async(std::launch::async, [&] { return l.link.accept_conn(); });
    l.link.close();
    ASSERT_EQ(accepting.wait_for(20s), std::future_status::ready);
    EXPECT_THROW(accepting.get(), std::system_error);
    EXPECT_THROW(l.link.accept_conn(), std::system_error);
}

TEST(TcpLink, TwoClientsAreIndependent) {
    Listener l;
    Session a(l.link);
    Session b(l.link);
    a.client.send("al");
    b.client.send("be");
    a.client.send("pha\r");
    b.client.send("ta\r\n");
    EXPECT_EQ(b.conn->readline(10), "beta");
    EXPECT_EQ(a.conn->readline(10), "alpha");
    EXPECT_EQ(a.client.read(7), "alpha\r\n");
    EXPECT_EQ(b.client.read(6), "beta\r\n");

    a.conn->end_session();
    EXPECT_TRUE(a.client.closed_by_peer());
    b.client.send("still here\r");
    EXPECT_EQ(b.conn->readline(10), "still here");
    b.conn->send("yes\r\n");
    EXPECT_EQ(b.client.read(17), "still here\r\nyes\r\n");
}

TEST(TcpLink, SingleConnectionUse) {
    Listener l;
    EXPECT_EQ(l.link.readline(0), std::nullopt);
    EXPECT_THROW(l.link.send("nobody"), ConnectionLost);
    EXPECT_FALSE(l.link.wait_session(0.2));

    TcpClient client(l.link.port());
    ASSERT_TRUE(l.link.wait_session(10));
    EXPECT_EQ(client.read(NEGOTIATION.size()), NEGOTIATION);
    client.send("hi\r");
    EXPECT_EQ(l.link.readline(10), "hi");
    l.link.send("ok\r\n");
    EXPECT_EQ(client.read(8), "hi\r\nok\r\n");

    EXPECT_FALSE(l.link.alert("IZ1ABC", "mail"));
    EXPECT_EQ(l.logged().back(), "avviso (solo prova TCP, niente radio) a IZ1ABC: mail");

    l.link.end_session();
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_EQ(l.link.readline(0), std::nullopt);
    EXPECT_THROW(l.link.send("gone"), ConnectionLost);
}
