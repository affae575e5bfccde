// A station on loopback walked by telnet users: login, menus, board, bulletins, time-out, status file.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using azk::test::Process;
using azk::test::TcpClient;
using azk::test::TempDir;

namespace {

using azk::test::kKey;

// Starts a fresh station process for each test and talks to it over TCP as its users would. SetUp
// writes the configuration, seeds three callsigns that share one key and waits until the station
// reports ready; TearDown interrupts it and wants a zero exit code. The tests log in, wait for a
// prompt or text before most of their answers, and check what comes back, in some cases also the
// station's output, its status file or its database. The database is opened a second time while
// the station runs, so those checks follow a reply showing that the work is done.
class TelnetStation : public ::testing::Test {
protected:
    void SetUp() override {
        port = azk::test::free_port();
        // The short session_timeout lets the time-out test finish within its wait, but it also
        // limits how long the other tests may stay silent.
        azk::test::write_file(dir / "bbs.conf",
                              "[bbs]\ncall = TEST1\nsysop = ik0sys\nadmin = IK0ADM\nlat = 41.64\nlon = 13.34\nport =\ntcp = " +
                                  std::to_string(port) +
                                  "\napi_port = 0\nannounce_port = 0\nnode_url =\nbulletins = no\n"
                                  "session_timeout = 4\nresend_after = 0\n");
        {
            // The store is closed at the end of this block, before the station opens the same
            // file.
            azk::Store st((dir / "bbs.db").string());
            for (const char* call : {"IK0ABC", "IK0XYZ", "IK0ADM"}) {
                st.user_register(call);
                st.user_set_key(call, kKey);
            }
        }
        station = std::make_unique<Process>(
            std::vector<std::string>{azk::test::station_binary(), "--servizio", "--data", dir.str()});
        ASSERT_TRUE(station->wait_for_output("pronta come", 20s)) << station->output();
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when the assertion in SetUp fails; the pointer is already
        // set by then, since the process is created before that check.
        station->signal(SIGINT);
        EXPECT_EQ(station->wait(20s), 0) << station->output();
    }

    // Connects and logs in as `call` with the right tessera; the main menu is on screen after it.
    std::unique_ptr<TcpClient> login(const std::string& call) {
        // The checks here are EXPECT because ASSERT cannot be used in a function that returns a
        // value; after a failure the caller still gets a client and goes on.
        auto c = std::make_unique<TcpClient>(port);
        EXPECT_TRUE(c->wait_for("Callsign:", 10s)) << c->received();
        // The tessera is computed from the same key that SetUp stored for the callsign.
        c->send_line(call + " " + azk::crc4(kKey));
        EXPECT_TRUE(c->wait_for("Hello " + call + "!", 10s)) << c->received();
        EXPECT_TRUE(c->wait_for("\r\n>", 10s)) << c->received();
        return c;
    }

    // From the main menu into the messages and through the questions of a new message, not urgent;
    // true once the station waits for its text.
    static bool start_writing(TcpClient& c, const std::string& to, const std::string& subject) {
        c.send_line("1");
        if (!c.wait_for("  5  Write a message", 10s) || !c.wait_for("(1)>", 10s)) return false;
        c.send_line("5");
        // The last answer is an explicit std::string so that the three pairs have one type, which
        // the braced list needs.
        for (auto [prompt, answer] : {std::pair{"To (ALL=everyone):", to}, std::pair{"Subject:", subject},
                                      std::pair{"Urgent? (1=yes)", std::string("2")}}) {
            if (!c.wait_for(prompt, 10s)) return false;
            c.send_line(answer);
        }
        return c.wait_for("Text (empty=end)\r\n", 10s);
    }

    // Declared before the process and therefore destroyed after it.
    TempDir dir;
    int port = 0;
    std::unique_ptr<Process> station;
};

}  // namespace

TEST_F(TelnetStation, BannerAndPromptComeFirstThenWelcomeAndMenu) {
    TcpClient c(port);
    ASSERT_TRUE(c.wait_for("Callsign:", 10s));
    // Telnet options first, then the banner with the locator and the prompt with no line end.
    EXPECT_EQ(c.received(), std::string("\xff\xfb\x01\xff\xfb\x03") + "* AZK BBS JN61qp *\r\nCallsign:");
    c.send_line("IK0ABC " + azk::crc4(kKey));
    ASSERT_TRUE(c.wait_for("\r\n>", 10s)) << c.received();
    std::string screen = c.received();
    for (const char* text : {"A Z K   B B S", "Node TEST1 JN61qp   Sysop IK0SYS", "Hello IK0ABC!", "  2  Bulletins",
                             "  *  Exit             end of session"})
        EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
    // IK0ABC is not the configured admin, so its menu must lack this entry.
    EXPECT_EQ(screen.find("9  Sysop"), std::string::npos);
}

TEST_F(TelnetStation, BareCallsignOfAnEnrolledRadioIsRefused) {
    TcpClient c(port);
    ASSERT_TRUE(c.wait_for("Callsign:", 10s));
    c.send_line("IK0ABC");
    // SetUp gave this callsign a key, so the name without a tessera is not enough to log in.
    EXPECT_TRUE(c.wait_for("Callsign in use.", 10s)) << c.received();
    EXPECT_TRUE(c.wait_for("NO CARRIER", 10s));
    EXPECT_TRUE(c.closed_by_peer(10s));
}

TEST_F(TelnetStation, BoardPostAndReadBack) {
    auto c = login("IK0ABC");
    c->send_line("3");
    ASSERT_TRUE(c->wait_for("Board is empty.", 10s)) << c->received();
    ASSERT_TRUE(c->wait_for("(3)>", 10s));
    c->send_line("1");
    ASSERT_TRUE(c->wait_for("Notice:", 10s));
    c->send_line("Net tonight on 145.500");
    ASSERT_TRUE(c->wait_for("Posted.", 10s)) << c->received();
    c->send_line("+");
    ASSERT_TRUE(c->wait_for("IK0ABC    Net tonight on 145.500", 10s)) << c->received();
}

TEST_F(TelnetStation, BulletinAndInfoScreens) {
    auto c = login("IK0ABC");
    c->send_line("2");
    ASSERT_TRUE(c->wait_for("1 Weather", 10s)) << c->received();
    c->send_line("1");
    // The screen breaks this sentence over two lines, hence two waits; with bulletins = no there
    // is nothing to show.
    ASSERT_TRUE(c->wait_for("Weather not", 10s)) << c->received();
    ASSERT_TRUE(c->wait_for("downloaded yet.", 10s));
    // From an open bulletin it takes two steps to get back to the main menu, where 6 is then
    // accepted.
    c->send_line("*");
    c->send_line("*");
    ASSERT_TRUE(c->wait_for("\r\n>", 10s));
    c->send_line("6");
    ASSERT_TRUE(c->wait_for("AZK BBS 1.0.48 on a Quansheng K5", 10s)) << c->received();
    ASSERT_TRUE(c->wait_for("(6)>", 10s)) << c->received();
}

TEST_F(TelnetStation, SilentSessionTimesOut) {
    auto c = login("IK0ABC");
    EXPECT_TRUE(c->wait_for("Timed out.", 15s)) << c->received();
    EXPECT_TRUE(c->wait_for("NO CARRIER", 5s));
    EXPECT_TRUE(c->closed_by_peer(10s));
}

TEST_F(TelnetStation, TwoClientsAtOnceAreListedInTheStatusFile) {
    auto a = login("IK0ABC");
    auto b = login("IK0XYZ");
    auto listed = [&] {
        auto text = azk::test::read_file(dir / "bbs_status_telnet.json");
        if (text.empty()) return std::set<std::string>{};
        // With exceptions switched off, text that does not parse gives a value that is no object,
        // so the result is an empty set and the polling goes on.
        auto j = nlohmann::json::parse(text, nullptr, false);
        std::set<std::string> calls;
        if (j.is_object())
            for (auto& s : j["sessions_list"]) calls.insert(s["call"].get<std::string>());
        return calls;
    };
    std::set<std::string> want{"IK0ABC", "IK0XYZ"};
    // Up to 40 pauses of 100 ms, about 4 s, for the file to catch up with both logins.
    for (int i = 0; i < 40 && listed() != want; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(listed(), want);
    // Each record whole and in its order, and the file ends with the time, the process and the role.
    auto keys_of = [](const nlohmann::ordered_json& o) {
        std::vector<std::string> keys;
        for (auto& [k, v] : o.items()) keys.push_back(k);
        return keys;
    };
    // ordered_json keeps the keys in file order; the plain json type would sort them and hide a
    // wrong order.
    auto file = nlohmann::ordered_json::parse(azk::test::read_file(dir / "bbs_status_telnet.json"));
    for (auto& s : file["sessions_list"]) {
        EXPECT_EQ(keys_of(s), (std::vector<std::string>{"call", "since", "last", "keys", "where", "kind", "role"}));
        EXPECT_TRUE(s["since"].is_number() && s["last"].is_number() && s["keys"].is_number_integer()) << s;
        EXPECT_EQ(s["kind"], "telnet");
        EXPECT_EQ(s["role"], "telnet");
    }
    const auto top = keys_of(file);
    // Guards the end() - 4 below, and makes sure that the first key is not one of the last four.
    ASSERT_GT(top.size(), 4u);
    EXPECT_EQ(top.front(), "running");
    EXPECT_EQ(std::vector<std::string>(top.end() - 4, top.end()),
              (std::vector<std::string>{"sessions_list", "ts", "pid", "role"}));
    EXPECT_EQ(file["sessions"], 2);
    // Each session answers on its own.
    a->send_line("6");
    b->send_line("3");
    EXPECT_TRUE(a->wait_for("(6)>", 10s));
    EXPECT_TRUE(b->wait_for("(3)>", 10s));
    // Text of the other user's board screen must not turn up in this session.
    EXPECT_EQ(a->unread().find("Board"), std::string::npos);
}

TEST_F(TelnetStation, MessageWrittenByOneUserIsReadByTheOther) {
    {
        auto a = login("IK0ABC");
        // The recipient is typed in lower case and must come back as IK0XYZ when the message is
        // read.
        ASSERT_TRUE(start_writing(*a, "ik0xyz", "Field day"));
        a->send_line("See you on Saturday");
        a->send_line("at the club.");
        a->send_line("");
        ASSERT_TRUE(a->wait_for("Saved no. 1\r\n", 10s)) << a->received();
        // The first * leaves the messages for the main menu, the second ends the session.
        a->send_line("*");
        a->send_line("*");
        ASSERT_TRUE(a->wait_for("NO CARRIER", 10s)) << a->received();
    }
    auto b = login("IK0XYZ");
    EXPECT_NE(b->received().find("  1  Messages         (1 new, 0 urgent)"), std::string::npos) << b->received();
    // With new mail waiting, entering the zone shows the message at once; the empty line sent
    // later brings up its menu.
    b->send_line("1");
    ASSERT_TRUE(b->wait_for("Message 1   from IK0ABC   to IK0XYZ   ", 10s)) << b->received();
    const std::string rule(78, '-');
    ASSERT_TRUE(b->wait_for("Subject: Field day\r\n" + rule + "\r\nSee you on Saturday\r\nat the club.\r\n" + rule, 10s))
        << b->received();
    ASSERT_TRUE(b->wait_for("(1)>", 10s));
    b->send_line("");
    ASSERT_TRUE(b->wait_for("  1  New messages", 10s)) << b->received();
}

TEST_F(TelnetStation, AdministratorUsesZoneNine) {
    auto c = login("IK0ADM");
    ASSERT_NE(c->received().find("  9  Sysop            administration"), std::string::npos) << c->received();
    c->send_line("9");
    ASSERT_TRUE(c->wait_for("6 Heard list\r\n(9)>", 10s)) << c->received();
    c->send_line("4");
    // This fixed text holds because the station has just started: U3 agrees with the three seeded
    // callsigns, and nobody has written a message.
    ASSERT_TRUE(c->wait_for("Up for 0h00\r\nL1 M0 U3 A0\r\nOpen urgent: 0\r\nLast round: -\r\nBulletins: -\r\n(9)>", 10s))
        << c->received();
    c->send_line("2 ik0xyz");
    ASSERT_TRUE(c->wait_for("IK0XYZ reset:\r\nat the next login\r\nregisters again.\r\n(9)>", 10s)) << c->received();
    c->send_line("5");
    ASSERT_TRUE(c->wait_for("Goes at the next\r\nfree round (<1 min).\r\n(9)>", 10s)) << c->received();
    c->send_line("*");
    ASSERT_TRUE(c->wait_for("  *  Exit             end of session\r\n\r\n>", 10s)) << c->received();
    EXPECT_TRUE(station->wait_for_output("SYSOP IK0ADM: azzerato utente IK0XYZ", 10s)) << station->output();
    EXPECT_TRUE(station->wait_for_output("beacon richiesto dal sysop", 10s)) << station->output();
    // The reset was already confirmed on screen, so the user must be gone from the file even while
    // the station is running.
    azk::Store st((dir / "bbs.db").string());
    EXPECT_FALSE(st.user("IK0XYZ"));
}

TEST_F(TelnetStation, NineIsOnlyAHintForOtherUsers) {
    auto c = login("IK0ABC");
    c->send_line("9");
    ASSERT_TRUE(c->wait_for("0=menu *=exit\r\n>", 10s)) << c->received();
    // The refused key must not have opened the administration menu, where this entry would appear.
    EXPECT_EQ(c->received().find("Delete msg"), std::string::npos);
}

// What a user types reaches the log only in a visible escaped form: an 8-bit escape introducer in
// a subject (the telnet link already drops the 7-bit ESC) reaches neither standard output nor the
// event log as such, while the message keeps what was typed.
TEST_F(TelnetStation, ControlBytesFromUsersAreEscapedInTheLog) {
    // The literal is split because a hex escape takes in all hex digits that follow: "\x9b2" would
    // be read as one number too large for a char.
    const std::string subject = "Hi\x9b" "2J\x9b" "31mred";
    auto a = login("IK0ABC");
    ASSERT_TRUE(start_writing(*a, "ik0xyz", subject)) << a->received();
    a->send_line("x");
    a->send_line("");
    ASSERT_TRUE(a->wait_for("Saved no. 1\r\n", 10s)) << a->received();

    // The telnet link reads bytes as Latin-1, so 0x9b arrives as U+009B.
    const std::string escaped = "Hi\\u009b2J\\u009b31mred";
    ASSERT_TRUE(station->wait_for_output("MSG 1 da IK0ABC a IK0XYZ: " + escaped + " (1 righe)", 10s))
        << station->output();
    const std::string out = station->output();
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    // U+009B is the byte pair c2 9b in UTF-8, so this finds the character if it was written
    // unescaped.
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);

    azk::Store st((dir / "bbs.db").string());
    EXPECT_EQ(st.message(1)->subject, "Hi\xc2\x9b" "2J\xc2\x9b" "31mred");
    bool logged = false;
    // Allows up to 100 pauses of 50 ms, about 5 s, for the entry to reach the event log; each pass
    // also checks the entries read for the raw character.
    for (int i = 0; i < 100 && !logged; ++i) {
        for (auto& le : st.log_after(0, 1000)) {
            EXPECT_EQ(le.text.find("\xc2\x9b"), std::string::npos) << le.text;
            logged = logged || le.text.find(escaped) != std::string::npos;
        }
        if (!logged) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(logged);
}

TEST_F(TelnetStation, AWrittenTextEndsAtItsBound) {
    auto c = login("IK0ABC");
    ASSERT_TRUE(start_writing(*c, "ik0xyz", "Long"));
    // Far more than a reader pages through, and never the empty line that ends a text.
    const std::string line(199, 'x');
    // 300 lines of 199 characters plus a line end make about 60000 bytes, far above the 8000
    // allowed.
    for (int i = 0; i < 300; ++i) c->send_line(line);
    // The message is saved although no empty line was sent: reaching the bound ends the text by
    // itself.
    ASSERT_TRUE(c->wait_for("Saved no. 1\r\n", 20s)) << c->unread();
    azk::Store st((dir / "bbs.db").string());
    auto m = st.message(1);
    ASSERT_TRUE(m);
    EXPECT_LE(m->body.size(), 8000u);
    // The lower limit shows that the text was kept up to near the bound and not thrown away; at
    // 200 bytes a line, 40 lines make 8000.
    EXPECT_GE(m->body.size(), 7000u);
    EXPECT_EQ(m->body.substr(0, line.size() + 1), line + "\n");
}

TEST_F(TelnetStation, RecipientsThatAreNoCallsignAreRefused) {
    auto c = login("IK0ABC");
    // Typed as Latin-1, as a plain terminal sends it.
    for (const std::string to : {"';DROP", "\xe9\xe9\xe9\xe9", "A@BBBBBBBBBBBBBBBBBBBB", "IK0XYZ@", "@NB0042", "IK0XYZ@NB@1"}) {
        SCOPED_TRACE(to);
        // The cases are punctuation, letters outside ASCII, an overlong part after the @, nothing
        // after it, nothing before it, and a second @. A refusal keeps the session open, so the
        // next one goes over the same connection.
        c->send_line("MSG " + to + " hello");
        EXPECT_TRUE(c->wait_for("Invalid callsign.", 10s)) << c->unread();
    }
    c->send_line("1");
    c->send_line("5");
    ASSERT_TRUE(c->wait_for("To (ALL=everyone):", 10s)) << c->received();
    // The question in the message menu must refuse the same name as the MSG command does.
    c->send_line("';DROP");
    EXPECT_TRUE(c->wait_for("Invalid callsign.", 10s)) << c->unread();
    // A callsign at its station is a recipient (kept until the network takes it), and so is everybody.
    for (auto [to, answer] : {std::pair{"ik0xyz@nb0042", "Saved, waits for net."}, std::pair{"ALL", "Saved no."}}) {
        c->send_line(std::string("MSG ") + to + " hello");
        EXPECT_TRUE(c->wait_for(answer, 10s)) << c->unread();
    }
    azk::Store st((dir / "bbs.db").string());
    // Just the two accepted recipients left a message; the seven refusals stored nothing.
    EXPECT_EQ(st.messages().size(), 2u);
}

TEST_F(TelnetStation, NotifyOrderFromTheConsoleRingsTheUser) {
    auto c = login("IK0ABC");
    // The temporary store closes at the end of the statement. The user types nothing after logging
    // in, so the notice has to arrive unasked, and the lower-case callsign must still match the
    // session.
    azk::Store((dir / "bbs.db").string()).push_cmd("telnet", "notify", "ik0abc|1");
    EXPECT_TRUE(c->wait_for("\aURGENT: new mail", 4s)) << c->received() << station->output();
}
