// The radio drivers on a pseudo-terminal the test plays the modem on: the frame reader, the output
// queues and their rotation, pacing, the readable traffic form, single-session lines, port
// discovery, administration answers that never go to the wrong requester, and the supervisor.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <future>
#include <random>
#include <thread>

#include "azkbbs/radio.hpp"
#include "azkbbs/radio/supervisor.hpp"
#include "support/radio_sim.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;

namespace {

// Plays the modem against the real drivers, on a pseudo-terminal written by the test or with a
// simulated radio where commands need answers. A greeting is written before a driver is built on
// the terminal, so that it is already waiting when the port opens. The frame-reader tests skip the
// port and feed bytes with a chosen time to a Lettore, whose results come back through the
// driver's callbacks into vectors. The queue tests put texts in with accoda and take out by hand
// what would be sent next. Where a second thread can log or call a hook, the collected results are
// guarded by a mutex.
const std::string kGreeting = "*** AZK MERAK TEST1 MODE SERVER TO ALL ACK OFF RETRY 4 FREQ 433.5000\r\n";

// A pseudo-terminal whose master side the test writes as the modem would.
struct Pty {
    Pty() {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        termios t{};
        tcgetattr(slave, &t);
        // Without raw mode the terminal would turn CR into LF, echo what the master writes and
        // hold it back until a line ends; the tests depend on every byte arriving as written.
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        path = ttyname(slave);
    }
    // Closing the master hangs up the line for a driver that still has the path open. The
    // lost-port test destroys a Pty for just this effect.
    ~Pty() {
        close(master);
        close(slave);
    }
    // The write waits when the terminal's buffer is full, so a long text has to be written from
    // another thread while the driver reads. A failed ASSERT leaves only this function, not the
    // test that called it.
    void modem_says(const std::string& bytes) const { ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    int master = -1, slave = -1;
    std::string path;
};

// A multiplexing driver on a pty, opened on a greeting so it needs no waiting.
struct Driver {
    Driver() {
        pty.modem_says(kGreeting);
        // The callbacks hold `this`, so a Driver has to stay where it was built and cannot be
        // moved.
        m = std::make_unique<azk::ServerModem>(pty.path, 115200, [this](const std::string& l) { logged.push_back(l); });
        m->on_line = [this](const std::string& call, const std::string& line) { lines.emplace_back(call, line); };
        m->on_noack = [this](const std::string& call) { noack.push_back(call); };
    }
    // Declared before the driver, so that the terminal is still open while the driver is being
    // destroyed.
    Pty pty;
    std::unique_ptr<azk::ServerModem> m;
    std::vector<std::pair<std::string, std::string>> lines;
    std::vector<std::string> noack, logged;
};

using Lines = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST(Leggibile, NamesFramingBytesAndCutsLongTexts) {
    // The literal is split because a hex escape takes in every hex digit that follows: written in
    // one piece, the A, B and C would become part of the first byte.
    EXPECT_EQ(azk::leggibile("\x01" "ABC\x02hi\r\n"), "<SOH>ABC<STX>hi<CR><LF>");
    EXPECT_EQ(azk::leggibile("\x80"), "<80>");
    EXPECT_EQ(azk::leggibile("\x03\x05\x07\x08\x09\x11\x13\x1b\x7f"), "<ETX><ENQ><BEL><BS><TAB><XON><XOFF><ESC><7F>");
    EXPECT_EQ(azk::leggibile(std::string(10, 'x'), 4), "xxxx...");
    // The default limit is 200 characters, and the three dots make 203.
    EXPECT_EQ(azk::leggibile(std::string(250, 'x')).size(), 203u);
}

TEST(Pacing, AllowanceFollowsTheAirSpeedWithinBounds) {
    // These values fit a tenth of the argument, held between 8 and 60: 100 gives 10 and 200 gives
    // 20, while 10 would give 1 and is raised to 8, and 1000 would give 100 and is lowered to 60.
    EXPECT_DOUBLE_EQ(azk::ServerModem::attesa_per(100), 10);
    EXPECT_DOUBLE_EQ(azk::ServerModem::attesa_per(10), 8);
    EXPECT_DOUBLE_EQ(azk::ServerModem::attesa_per(1000), 60);
    EXPECT_DOUBLE_EQ(azk::ServerModem::attesa_per(200), 20);
}

TEST(FrameReader, CutsLinesPerSenderAndSurvivesNoise) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        Lines expected;
    };
    // Longer than RIGA_MAX, so the line case shows that the excess is dropped and does not come
    // out as a second line.
    const std::string endless(10000, 'z');
    // Each chunk is a separate read. In the third case X1's HEL is kept while Y2 completes OK,
    // then LO ends it as HELLO, so Y2's line comes out first. A tag runs from SOH to STX and only
    // its first six characters count; a new SOH before the STX throws the unfinished tag away.
    std::vector<Case> cases = {
        {"one line", {"\x01" "AB1CD\x02HELLO\r"}, {{"AB1CD", "HELLO"}}},
        {"long tag cut to six", {"\x01" "AB1CDEFG\x02HI\r"}, {{"AB1CDE", "HI"}}},
        {"partial line survives another sender",
         {"\x01X1\x02HEL", "\x01Y2\x02OK\r", "\x01X1\x02LO\r"},
         {{"Y2", "OK"}, {"X1", "HELLO"}}},
        {"CR LF is one line end", {"\x01" "A1\x02" "ONE\r\nTWO\n"}, {{"A1", "ONE"}, {"A1", "TWO"}}},
        {"control bytes dropped", {"\x01" "A1\x02" "1\x07\x05\x1f" "2\r"}, {{"A1", "12"}}},
        {"no sender is the modem's", {"\x01\x02" "hello\r", "\x01  \x02" "x\r"}, {}},
        {"truncated tag restarts at SOH", {"\x01" "AB", "\x01" "CD\x02hi\r"}, {{"CD", "hi"}}},
        {"endless tag keeps six", {"\x01" + endless, "\x02hi\r"}, {{"zzzzzz", "hi"}}},
        {"endless line is cut", {"\x01" "A1\x02" + endless + "\r"}, {{"A1", std::string(azk::ServerModem::RIGA_MAX, 'z')}}},
        {"empty lines ignored", {"\x01" "A1\x02\r\r\n\n"}, {}},
    };
    for (auto& c : cases) {
        // A new driver and reader for each case, so no half line or tag carries over into the
        // next.
        Driver d;
        azk::ServerModem::Lettore r(*d.m);
        for (auto& chunk : c.chunks) r.feed(chunk, 1000);
        EXPECT_EQ(d.lines, c.expected) << c.name;
    }
}

TEST(FrameReader, NoiseNeverKeepsItFromTheNextFrame) {
    Driver d;
    azk::ServerModem::Lettore r(*d.m);
    // The fixed seed repeats the same noise at each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int chunk = 0; chunk < 4000; ++chunk) {
        std::string noise(256, '\0');
        for (auto& c : noise) c = static_cast<char>(byte(gen));
        // The clock advances with the chunks, from 1000 to just under 1040, as it would on a live
        // port.
        r.feed(noise, 1000 + chunk * 0.01);
    }
    r.feed("\x01IK0ABC\x02HELLO\r", 1100);
    ASSERT_FALSE(d.lines.empty());
    // Only the last line is compared, because random bytes can form valid frames and leave lines
    // of their own before it.
    EXPECT_EQ(d.lines.back(), (std::pair<std::string, std::string>{"IK0ABC", "HELLO"}));
}

TEST(FrameReader, ManySendersMakeRoomForTheNewest) {
    Driver d;
    azk::ServerModem::Lettore r(*d.m);
    const size_t n = azk::ServerModem::MITTENTI_MAX + 1;
    // One sender more than the limit, each leaving the half line x a little later than the one
    // before, so that S0 is clearly the oldest and the first to go.
    for (size_t i = 0; i < n; ++i) r.feed("\x01S" + std::to_string(i) + "\x02x", 1000 + i * 0.001);
    // The first sender's half line made room for the last one (and S0 coming back, for S1's);
    // the others are all kept.
    r.feed("\x01S0\x02y\r\x01S2\x02y\r\x01S" + std::to_string(n - 1) + "\x02y\r", 1001);
    // A lone y means the sender's half line had been dropped; xy means it was still there to be
    // completed.
    EXPECT_EQ(d.lines, (Lines{{"S0", "y"}, {"S2", "xy"}, {"S" + std::to_string(n - 1), "xy"}}));
}

TEST(FrameReader, NoAckIsReportedAndLoggedNeverRouted) {
    Driver d;
    azk::ServerModem::Lettore r(*d.m);
    r.feed("\x01" "A1\x02" "*** NO ACK iz1abc\r", 1000);
    // With no new SOH this text still belongs to A1's frame. The form without spaces must be
    // recognised too, and both callsigns are reported in upper case.
    r.feed("***NO ACK***IZ2BBB\r", 1000);
    EXPECT_TRUE(d.lines.empty());
    EXPECT_EQ(d.noack, (std::vector<std::string>{"IZ1ABC", "IZ2BBB"}));
    // The log keeps the modem's text as it came, lower case included.
    EXPECT_NE(std::find(d.logged.begin(), d.logged.end(), "modem: *** NO ACK iz1abc"), d.logged.end());
}

TEST(FrameReader, SilentSendersAreForgotten) {
    Driver d;
    azk::ServerModem::Lettore r(*d.m);
    // The time is an argument, so the test can jump past the limit without waiting.
    r.feed("\x01" "A1\x02HAL", 1000);
    // An hour later the half line of A1 is gone: noise cannot pile up senders.
    r.feed("\x01" "B2\x02x\r", 1000 + azk::ServerModem::MITTENTE_SCORDATO_S + 61);
    r.feed("\x01" "A1\x02LO\r", 1000 + azk::ServerModem::MITTENTE_SCORDATO_S + 62);
    // Had the half line survived, the two pieces of A1 would have joined into HALLO.
    EXPECT_EQ(d.lines, (Lines{{"B2", "x"}, {"A1", "LO"}}));
}

TEST(Queues, OverflowDropsTheOldestAndOneFrameJoinsTheRest) {
    Driver d;
    // The seventh text finds six already queued and pushes out t1, so t2 to t7 leave together as
    // one transmission.
    for (int i = 1; i <= 7; ++i) d.m->accoda("IK0ABC", "t" + std::to_string(i));
    auto t = d.m->prossima_trasmissione(0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->first, "IK0ABC");
    EXPECT_EQ(t->second, "t2t3t4t5t6t7");
    EXPECT_NE(std::find(d.logged.begin(), d.logged.end(), "coda piena verso IK0ABC: butto la videata piu' vecchia"),
              d.logged.end());
}

TEST(Queues, StationsTakeTurnsAndLowPriorityGoesLast) {
    Driver d;
    d.m->accoda("CALLA", "a1");
    d.m->accoda("CALLB", "b1");
    d.m->accoda("CALLC", "c1", true);
    // CALLA is already waiting, so a2 joins a1 in the same turn and does not take a new place
    // behind CALLC.
    d.m->accoda("CALLA", "a2");
    d.m->accoda("LONGCALL9", "x");  // cut to six characters
    std::vector<std::pair<std::string, std::string>> order;
    // Four stations have text queued, so each of the four calls has something to return. LONGCA
    // was queued after CALLC but goes before it, because CALLC's text has low priority.
    for (int i = 0; i < 4; ++i) order.push_back(*d.m->prossima_trasmissione(0));
    EXPECT_EQ(order, (Lines{{"CALLA", "a1a2"}, {"CALLB", "b1"}, {"LONGCA", "x"}, {"CALLC", "c1"}}));
    // A station served leaves the rotation: its next text waits behind the others.
    d.m->accoda("CALLB", "b2");
    d.m->accoda("CALLA", "a3");
    EXPECT_EQ(d.m->prossima_trasmissione(0)->first, "CALLB");
    EXPECT_EQ(d.m->prossima_trasmissione(0)->first, "CALLA");
}

TEST(SingleSession, EveryLineEndCutsALine) {
    Pty pty;
    pty.modem_says("*** AZK MERAK TEST1 MODE P2P TO LAST ACK OFF RETRY 4\r\n");
    azk::Modem m(pty.path, 115200, [](const std::string&) {});
    // A CR-ended line followed by a CR LF-ended one stays two lines; a CR LF pair split between
    // two reads gives no empty line; the modem's own lines are not answers.
    pty.modem_says("1\r2\r\n*** NO ACK IK0ABC\r\nthree\r");
    EXPECT_EQ(m.readline(2), "1");
    EXPECT_EQ(m.readline(2), "2");
    EXPECT_EQ(m.readline(2), "three");
    pty.modem_says("\nfour\n\r\n");
    EXPECT_EQ(m.readline(2), "four");
    // An empty line that was really sent is an empty string; no line within the time allowed is
    // nullopt, as the next check shows.
    EXPECT_EQ(m.readline(2), "");
    EXPECT_EQ(m.readline(0.2), std::nullopt);
}

TEST(SingleSession, EndlessLineIsCut) {
    Pty pty;
    pty.modem_says("*** AZK MERAK TEST1 MODE P2P TO LAST ACK OFF RETRY 4\r\n");
    azk::Modem m(pty.path, 115200, [](const std::string&) {});
    // More than the terminal's buffer holds: the modem writes while the driver reads.
    auto modem = std::async(std::launch::async, [&] { pty.modem_says(std::string(100000, 'z') + "\rnext\r"); });
    auto line = m.readline(10);
    ASSERT_TRUE(line);
    // The line is cut to the limit and the rest is discarded up to the CR, so the next read gives
    // the line after it and not a leftover piece.
    EXPECT_EQ(line->size(), azk::Modem::RIGA_MAX);
    EXPECT_EQ(line->find_first_not_of('z'), std::string::npos);
    EXPECT_EQ(m.readline(10), "next");
    modem.get();
}

TEST(SingleSession, LostPortIsReportedOnceAndReadsAnswerNothing) {
    // On the heap so that the terminal can be destroyed while the driver built on it is still
    // alive.
    auto pty = std::make_unique<Pty>();
    pty->modem_says("*** AZK MERAK TEST1 MODE P2P TO LAST ACK OFF RETRY 4\r\n");
    std::vector<std::string> logged;
    azk::Modem m(pty->path, 115200, [&](const std::string& l) { logged.push_back(l); });
    int lost = 0;
    m.on_lost = [&] { ++lost; };
    pty.reset();  // the radio is unplugged
    EXPECT_EQ(m.readline(2), std::nullopt);
    // The second read meets the same dead port: it must return nothing again without a second call
    // to on_lost or a second log line.
    EXPECT_EQ(m.readline(2), std::nullopt);
    EXPECT_EQ(lost, 1);
    EXPECT_TRUE(m.persa());
    // rfind with position 0 matches only at the start of the line, so text found further in does
    // not count.
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](auto& l) { return l.rfind("radio persa (", 0) == 0; }),
              1);
}

TEST(SingleSession, ReleasedWhileTheModemTakesNothingIsNoLoss) {
    Pty pty;
    pty.modem_says("*** AZK MERAK TEST1 MODE P2P TO LAST ACK OFF RETRY 4\r\n");
    std::vector<std::string> logged;
    // The log callback can run on the releasing thread while this one is inside send().
    std::mutex logged_lock;
    azk::Modem m(pty.path, 115200, [&](const std::string& l) {
        std::lock_guard<std::mutex> g(logged_lock);
        logged.push_back(l);
    });
    int lost = 0;
    m.on_lost = [&] { ++lost; };
    // The pause applies to the terminal and not to one descriptor, so stopping it through the
    // test's own slave also holds back what the driver writes.
    ASSERT_EQ(tcflow(pty.slave, TCOOFF), 0);  // the modem stops taking bytes
    // The station releases the radio (its watchdog, or the stop) while a page waits to go out.
    auto release = std::async(std::launch::async, [&] {
        // Gives send() time to fill the terminal and be waiting when the port is released.
        std::this_thread::sleep_for(300ms);
        m.chiudi();
    });
    auto start = std::chrono::steady_clock::now();
    m.send(std::string(1000, 'x'));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Once the other thread has finished nothing else writes to the log, so it can be read below
    // without the lock.
    release.get();
    // A release asked for by the station is not a loss: on_lost stays silent, persa() stays false
    // and nothing is logged as lost.
    EXPECT_EQ(lost, 0);
    EXPECT_FALSE(m.persa());
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(), [](auto& l) { return l.rfind("radio persa (", 0) == 0; }), 0);
    tcflow(pty.slave, TCOON);
}

TEST(Greeting, AlreadySetUpComparesWhatTheModeNeeds) {
    Pty pty;
    pty.modem_says("*** AZK MERAK test1 MODE SERVER TO ALL ACK OFF RETRY 4 FREQ 433.5000 TXDELAY 100\r\n");
    std::vector<std::string> logged;
    azk::Modem m(pty.path, 115200, [&](const std::string& l) { logged.push_back(l); });
    EXPECT_EQ(m.freq(), "433.5000");
    EXPECT_EQ(m.riassunto(), "test1 MODE SERVER TO ALL ACK OFF RETRY 4 TXDELAY 100");
    // Letter case is ignored, and in SERVER mode the destination is not compared: NC0001 is
    // accepted although the modem says ALL.
    EXPECT_TRUE(m.gia_a_posto("test1", "SERVER", "NC0001", "off", "4", "100"));
    EXPECT_FALSE(m.gia_a_posto("TEST1", "SERVER", "ALL", "OFF", "3", "0"));
    // Only the settings that differ are named: retry is 4 instead of 3 and txdelay 100 instead of
    // 0, while TEST1 matches test1.
    EXPECT_EQ(logged.back(), "il modem e' test1 MODE SERVER TO ALL ACK OFF RETRY 4 TXDELAY 100: da correggere retry, txdelay");
    EXPECT_FALSE(m.gia_a_posto("TEST1", "P2P", "ALL", "OFF", "4", "100"));
    EXPECT_EQ(logged.back(), "il modem e' test1 MODE SERVER TO ALL ACK OFF RETRY 4 TXDELAY 100: da correggere mode");
}

TEST(Greeting, FoundInNoiseAndNeverBrokenByEndlessFields) {
    struct Case {
        const char* name;
        std::string text;
        const char* call;  // "" when no greeting is found
        const char* freq;
    };
    // As a field this is a number too long for any integer type. The reader must get past it and
    // still give the callsign that came before.
    const std::string run(200000, '7');
    const std::string line = "*** AZK MERAK TEST1 MODE SERVER TO ALL ACK OFF RETRY 4";
    std::vector<Case> cases = {
        {"endless callsign", "*** AZK MERAK " + std::string(200000, 'x'), "", ""},
        {"endless retry", line + run, "TEST1", ""},
        {"endless frequency", line + " FREQ " + run + ".5\r\n", "TEST1", ""},
        {"endless transmit delay", line + " TXDELAY " + run, "TEST1", ""},
        {"false start, then the greeting",
         "*** AZK MERAK\r\n" + std::string(5000, '#') + "\r\n" + line + " FREQ 433.5000\r\n", "TEST1", "433.5000"},
    };
    for (auto& c : cases) {
        // Empty at each round, so a greeting without a usable frequency must leave it empty and
        // cannot show the value of an earlier case.
        std::string freq;
        auto s = azk::trova_saluto(c.text, &freq);
        EXPECT_EQ(s ? s->call : "", c.call) << c.name;
        EXPECT_EQ(freq, c.freq) << c.name;
    }
}

TEST(Greeting, StatusAnswerIsTheGreetingEvenAfterOtherModemLines) {
    Driver d;
    // A station that did not answer is reported just before the status: the answer is still the
    // modem's greeting, which is what the watchdog looks for.
    d.pty.modem_says("*** NO ACK IK0ABC ***\r\n*** AZK MERAK TEST1 MODE SERVER TO ALL ACK OFF RETRY 4 FREQ 433.5000 ***\r\n");
    auto st = d.m->chiedi_stato(2);
    ASSERT_TRUE(st);
    // The stars on both sides are taken off, and the NO ACK line does not appear in the answer.
    EXPECT_EQ(*st, "AZK MERAK TEST1 MODE SERVER TO ALL ACK OFF RETRY 4 FREQ 433.5000");
}

TEST(Greeting, StatusTextIsTakenFromTheGreetingThatMatched) {
    // A line that only begins like a greeting comes first: the status text, the greeting and the
    // frequency all come from the real one after it.
    auto st = azk::trova_stato("*** AZK MERAK ?\r\n*** AZK MERAK NB0001 MODE P2P TO ALL ACK ON RETRY 3 FREQ 144.9750 *** fine");
    ASSERT_TRUE(st);
    // The text stops before the closing stars, so the word after them is left out.
    EXPECT_EQ(st->testo, "AZK MERAK NB0001 MODE P2P TO ALL ACK ON RETRY 3 FREQ 144.9750");
    EXPECT_EQ(st->saluto.call, "NB0001");
    EXPECT_EQ(st->freq, "144.9750");
    // With only the false start there is no status at all, rather than an incomplete one.
    EXPECT_FALSE(azk::trova_stato("*** AZK MERAK ?\r\n"));
}

TEST(Ports, GroupsByHardwareIdAndExtraPortsFromTheEnvironment) {
    // The hardware id decides the group: 1209:5740 is taken for a radio, another USB id goes among
    // the USB ports, and a port without one among the system's.
    auto g = azk::porte_per_gruppo({{"/dev/ttyACM0", "USB VID:PID=1209:5740 SER=A1"},
                                    {"/dev/ttyUSB0", "USB VID:PID=0403:6001"},
                                    {"/dev/ttyS0", "n/a"}});
    EXPECT_EQ(g.radio, std::vector<std::string>{"/dev/ttyACM0"});
    EXPECT_EQ(g.usb, std::vector<std::string>{"/dev/ttyUSB0"});
    EXPECT_EQ(g.sistema, std::vector<std::string>{"/dev/ttyS0"});

    azk::test::TempDir dir;
    Pty pty;
    auto link = dir / "radio";
    std::filesystem::create_symlink(pty.path, link);
    // Entries are separated by semicolons, each a path, an equals sign and a hardware id. The link
    // gets the radio's id, which puts it ahead of ordinary ports.
    setenv("AZK_BBS_SERIAL_PORTS", (link.string() + "=USB VID:PID=1209:5740;" + (dir / "gone").string() + "=USB").c_str(), 1);
    auto cand = azk::porte_candidate();
    EXPECT_EQ(cand.front(), link.string());
    EXPECT_EQ(std::count(cand.begin(), cand.end(), (dir / "gone").string()), 0);  // not plugged in
    EXPECT_TRUE(azk::porta_esiste(link.string()));
    EXPECT_FALSE(azk::porta_esiste((dir / "gone").string()));
    EXPECT_FALSE(azk::porta_esiste(""));
    // The link itself exists but its target does not, and the port must count as absent.
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_FALSE(azk::porta_esiste((dir / "dangling").string()));
    // The variable is shared by the whole process and would reach the tests that run after this
    // one.
    unsetenv("AZK_BBS_SERIAL_PORTS");
}

TEST(Ports, WhyAPortDoesNotOpen) {
    struct Case {
        std::string error;
        const char* reason;
    };
    // All three are the same exception type, so the reason can come only from the message. Text
    // that matches neither a refusal nor a missing file falls back to muta.
    for (auto& c : std::vector<Case>{{"[Errno 13] PermissionError: Accesso negato", "occupata"},
                                     {"FileNotFoundError: Impossibile trovare il file", "assente"},
                                     {"timeout", "muta"}})
        EXPECT_EQ(azk::perche_non_si_apre(std::runtime_error(c.error)), c.reason) << c.error;
    try {
        // The cases above use made-up messages; this one checks that the error raised by a real
        // failed open is recognised too.
        azk::SerialPort p("/nonexistent/ttyX", 115200);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(azk::perche_non_si_apre(e), "assente");
    }
}

TEST(Ports, TheClaimRefusesASecondOpenerAndClosesItsPort) {
    Pty pty;
    pty.modem_says(kGreeting);
    azk::Modem first(pty.path, 115200, [](const std::string&) {});
    try {
        azk::Modem second(pty.path, 115200, [](const std::string&) {});
        FAIL() << "second opener not refused";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("e' gia' usata da un altro programma"), std::string::npos) << e.what();
        // The message of a refused claim is not one of those read as occupata, so it gets the
        // fallback reason.
        EXPECT_EQ(azk::perche_non_si_apre(e), "muta");
    }
    // The refused opener left nothing open: once the first goes, the port can be had again.
    first.chiudi();
    // The first driver has already consumed the earlier greeting, so the next one needs its own.
    pty.modem_says(kGreeting);
    EXPECT_NO_THROW(azk::Modem(pty.path, 115200, [](const std::string&) {}));
}

TEST(Search, ProbesOnlyTheGivenPortsAndFindsTheModem) {
    azk::test::TempDir dir;
    azk::test::RadioSim sim(dir / "radio", {"--no-greeting"});
    // Left out of the list on purpose: a probe of this port would add to the log, and exactly two
    // lines are expected.
    Pty silent;
    std::vector<std::string> logged;
    // The missing port comes first, to show that a failure to open does not end the search.
    auto found = azk::trova_radio(115200, [&](const std::string& l) { logged.push_back(l); },
                                  std::vector<std::string>{(dir / "missing").string(), sim.link()});
    EXPECT_EQ(found, sim.link());
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].rfind("cerco la radio: " + (dir / "missing").string() + " non si apre (", 0), 0u) << logged[0];
    EXPECT_EQ(logged[1], "radio trovata su " + sim.link());
    // The modem must also have been sent EXIT by the search. The report arrives on its own time,
    // so it is waited for.
    EXPECT_TRUE(sim.wait_report("CMD EXIT", 5s));
}

TEST(Admin, EveryRequesterGetsItsOwnAnswer) {
    azk::test::TempDir dir;
    azk::test::RadioSim sim(dir / "radio", {"--call", "TEST1"});
    azk::ServerModem m(sim.link(), 115200, [](const std::string&) {});
    ASSERT_TRUE(m.setup("TEST1", "ALL", "OFF", "4", "0"));
    // A requester that gives up leaves no answer behind for the next one.
    EXPECT_EQ(m.admin_cmd("RETRY 5", 0.05), "nessuna risposta dal modem");
    // Two threads ask at the same moment and either may go first. Swapped answers would show at
    // once, because only the one to STATUS starts with the greeting and only the one to RETRY has
    // an OK.
    auto status = std::async(std::launch::async, [&] { return m.admin_cmd("STATUS"); });
    auto retry = std::async(std::launch::async, [&] { return m.admin_cmd("RETRY 4"); });
    std::string s = status.get(), r = retry.get();
    EXPECT_EQ(s.rfind("AZK MERAK TEST1 MODE SERVER", 0), 0u) << s;
    EXPECT_NE(r.find("OK"), std::string::npos) << r;
    EXPECT_EQ(r.find("AZK MERAK"), std::string::npos) << r;
}

// A modem without MODE SERVER on a quiet channel, checked by a watchdog that looks often: the
// single-session driver answers STATUS from the loop that owns its port, so the healthy radio is
// never taken for a hung one.
TEST(Supervisor, QuietSingleSessionRadioStaysInServiceForThreeChecks) {
    azk::test::TempDir dir;
    azk::test::RadioSim sim(dir / "radio", {"--call", "TEST1", "--no-server"});
    azk::RadioSettings s;
    s.port = sim.link();
    s.setup.call = "TEST1";
    s.setup.to = "LAST";
    s.radio_check = 0.5;
    s.check_every = 0.5;
    // Guards what the hooks write, since the supervisor calls them from its own thread once it has
    // been started.
    std::mutex m;
    std::vector<std::string> logged, dropped;
    std::shared_ptr<azk::RadioDriver> driver;
    azk::RadioHooks h;
    h.log = [&](const std::string& l) {
        std::lock_guard<std::mutex> g(m);
        logged.push_back(l);
    };
    h.in_service = [&](const azk::RadioInUse& r) {
        std::lock_guard<std::mutex> g(m);
        driver = r.driver;
        EXPECT_EQ(r.mode, "una sessione");
        EXPECT_EQ(r.mux, nullptr);
    };
    h.out_of_service = [&](const std::string& why) {
        std::lock_guard<std::mutex> g(m);
        dropped.push_back(why);
    };
    azk::RadioSupervisor sup(s, h);
    // Opens the radio before it returns, so the in_service hook has already set `driver` when the
    // next lines use it.
    sup.apri();
    ASSERT_EQ(sup.state(), azk::RadioSupervisor::State::in_service);
    ASSERT_FALSE(driver->multiplexing());
    // The setup has to be over before the reports are counted, so that none of its own commands is
    // taken for a check by the watchdog.
    ASSERT_TRUE(sim.wait_report("CMD EXIT", 5s));  // the setup's last command
    size_t from = sim.count();
    sup.avvia();
    // The single-session loop: the owner of the port, waiting for a session that never comes.
    std::atomic<bool> fine{false};
    std::thread owner([&] {
        while (!fine) driver->wait_session(0.2);
    });
    for (int i = 0; i < 3; ++i) {
        // EXPECT and not ASSERT: returning here would destroy a thread that has not been joined,
        // which ends the whole program.
        EXPECT_TRUE(sim.wait_report("CMD STATUS", 20s, from)) << "check " << i;
        // Moving the start past the report just seen makes each round wait for a new STATUS, so
        // three rounds mean three separate checks.
        from = sim.count();
    }
    fine = true;
    owner.join();
    EXPECT_EQ(sup.state(), azk::RadioSupervisor::State::in_service);
    // The same object as at the opening, so the radio was not dropped and opened again in between.
    EXPECT_EQ(sup.driver(), driver);
    // The supervisor is still alive and may log. This lock is declared after it and so is released
    // before the supervisor is destroyed.
    std::lock_guard<std::mutex> g(m);
    EXPECT_TRUE(dropped.empty());
    for (auto& l : logged) EXPECT_EQ(l.find("non risponde a STATUS"), std::string::npos) << l;
}
