// The presence beacon, the calls that ring a radio for waiting mail and the shouts to ALL, on a
// driver with no radio behind it and the clock moved by hand.
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "azkbbs/air.hpp"
#include "azkbbs/store.hpp"
#include "support/fake_radio.hpp"
#include "support/fake_station.hpp"
#include "support/support.hpp"

using namespace azk;
using Calls = std::vector<std::pair<std::string, std::string>>;

namespace {

class OnTheAir : public ::testing::Test {
protected:
    azk::test::TempDir dir;
    Store st{(dir / "bbs.db").string()};
    azk::test::FakeStation station;
    azk::test::FakeRadio radio;
    std::vector<std::string> logged;
    std::unique_ptr<Air> air;

    OnTheAir() {
        Clock::set_virtual(true);
        rebuild({});
    }
    // The air of a station IZ0ABC in JN61fo, with the settings changed by `change`.
    void rebuild(std::function<void(AirSettings&)> change) {
        AirSettings s;
        s.call = "IZ0ABC";
        s.grid = "JN61fo";
        if (change) change(s);
        AirHooks h;
        h.log = [this](const std::string& text) { logged.push_back(text); };
        h.sessions = [this] { return station.sessions(); };
        air = std::make_unique<Air>(st, s, h);
    }
    bool logged_contains(const std::string& part) const {
        for (auto& l : logged)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    ~OnTheAir() override {
        Clock::set_virtual(false);
        Clock::reset();
    }

    // Moves the clock to `second` (fractional) of the next minute, or of the current slot of `slot`.
    static void to_second(double second, double slot = 60) {
        double now = Clock::now();
        double target = (std::floor(now / slot) + 1) * slot + second;
        Clock::advance(target - now);
    }
    // The next round, `alert_every` after the last one.
    void next_round() {
        Clock::advance(air->settings().alert_every + 1);
        air->alert_round(radio);
    }
    Calls take_calls() { return radio.take_alerts(); }
};

TEST_F(OnTheAir, BeaconOnlyInTheFirstSecondsOfAQuietMinute) {
    struct Case {
        double quiet_for;  // seconds since the last traffic
        double second;     // of the minute when the beacon is asked for
        bool goes;
    };
    for (auto c : {Case{61, 1, true}, Case{61, 0, true}, Case{61, 2.4, true}, Case{61, 3, false},
                   Case{30, 1, false}}) {
        to_second(c.second);
        air->beacon_il = Clock::now() - c.quiet_for;
        take_calls();
        EXPECT_EQ(air->beacon_solo(radio), c.goes) << c.quiet_for << " " << c.second;
        Calls sent = take_calls();
        if (c.goes) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].first, "ALL");
            EXPECT_EQ(sent[0].second, "IZ0ABC JN61fo " + Clock::format_now("%H:%M"));
        } else {
            EXPECT_TRUE(sent.empty());
        }
    }
}

TEST_F(OnTheAir, BeaconHeldBackByAWorkingStationOrWhenOff) {
    to_second(1);
    air->beacon_il = Clock::now() - 100;
    station.live = {SessionInfo{"IK0AAA", Clock::now() - 300, Clock::now() - 20, 3, "menu", "radio"}};
    EXPECT_FALSE(air->beacon_solo(radio));
    // A session idle for more than a minute does not hold the channel.
    station.live[0].last = Clock::now() - 70;
    rebuild([](AirSettings& s) { s.beacon_on = false; });
    air->beacon_il = Clock::now() - 100;
    EXPECT_FALSE(air->beacon_solo(radio));
    rebuild({});
    air->beacon_il = Clock::now() - 100;
    // Nor does a driver writing a page to a station.
    radio.busy = true;
    EXPECT_FALSE(air->beacon_solo(radio));
    radio.busy = false;
    EXPECT_TRUE(air->beacon_solo(radio));
    // An engine that cannot list its sessions does not silence the station.
    station.sessions_fail = true;
    Clock::advance(60);
    EXPECT_TRUE(air->beacon_solo(radio));
}

TEST_F(OnTheAir, RangeTestBeaconEveryFifteenSeconds) {
    air->set_beacon_every(15);
    to_second(59.5);
    air->beacon_il = Clock::now() - 100;
    std::vector<int> sent_at;
    for (int step = 0; step < 120; ++step) {  // one minute in half-seconds
        Clock::advance(0.5);
        if (air->beacon_solo(radio)) sent_at.push_back(static_cast<int>(std::lround(std::fmod(Clock::now(), 60))));
    }
    EXPECT_EQ(sent_at, (std::vector<int>{0, 15, 30, 45}));
}

TEST_F(OnTheAir, BeaconLineWithoutLocatorKeepsBothBlanks) {
    Air plain{st, AirSettings{"NB0001", ""}, AirHooks{}};
    EXPECT_EQ(plain.riga_beacon(), "NB0001  " + Clock::format_now("%H:%M"));
}

TEST_F(OnTheAir, TwoMessagesOneCallWithTheOlderSender) {
    long long a = st.add_message("IK0AAA", "IK0BBB", "one", "text");
    long long c = st.add_message("IK0CCC", "IK0BBB", "two", "text");
    next_round();
    EXPECT_EQ(take_calls(), (Calls{{"IK0BBB", "\aMAIL from IK0AAA"}}));
    EXPECT_TRUE(st.message(a)->alerted);
    EXPECT_TRUE(st.message(c)->alerted);
    EXPECT_EQ(air->last_round_text(), Clock::format_now("%H:%M"));
    next_round();
    EXPECT_TRUE(take_calls().empty());
}

TEST_F(OnTheAir, RoundWithinSpacingOrWhileSomeoneWorksDoesNothing) {
    st.add_message("IK0AAA", "IK0BBB", "one", "text");
    air->last_alert = Clock::now() - 10;
    air->alert_round(radio);
    EXPECT_TRUE(take_calls().empty());
    Clock::advance(air->settings().alert_every);
    station.live = {SessionInfo{"IK0ZZZ", Clock::now(), Clock::now() - 5, 1, "menu", "radio"}};
    air->alert_round(radio);
    EXPECT_TRUE(take_calls().empty());
    EXPECT_EQ(air->last_round_text(), "-");
    Clock::advance(60);
    air->alert_round(radio);
    EXPECT_EQ(take_calls().size(), 1u);
}

TEST_F(OnTheAir, UrgentCalledOnlyOnceTheRecipientLeavesAndUntilRead) {
    long long n = st.add_message("IK0AAA", "IK0BBB", "help", "text", true);
    station.live = {SessionInfo{"ik0bbb", Clock::now(), Clock::now() - 120, 1, "menu", "radio"}};
    next_round();
    EXPECT_TRUE(take_calls().empty());
    station.live.clear();
    next_round();
    EXPECT_EQ(take_calls(), (Calls{{"IK0BBB", "\aURGENT from IK0AAA"}}));
    next_round();
    EXPECT_EQ(take_calls().size(), 1u) << "urgent mail is called every round until read";
    st.mark_read(n, "IK0BBB");
    next_round();
    EXPECT_TRUE(take_calls().empty());
}

TEST_F(OnTheAir, AtMostThreeRecipientsPerRoundSkippingMailThatNeedsNoCall) {
    st.add_message("IK0AAA", "ALL", "hi", "text");
    st.add_message("IK0AAA", "NB0001@HUB", "far", "text");
    long long gone = st.add_message("IK0AAA", "IK0ZZZ", "gone", "text");
    st.delete_message(gone);
    for (auto to : {"IK0B01", "IK0B02", "IK0B03", "IK0B04"}) st.add_message("IK0AAA", to, "s", "t");
    next_round();
    Calls calls = take_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].first, "IK0B01");
    EXPECT_EQ(calls[2].first, "IK0B03");
    next_round();
    EXPECT_EQ(take_calls(), (Calls{{"IK0B04", "\aMAIL from IK0AAA"}}));
}

TEST_F(OnTheAir, UnansweredStationCalledOnlyEverySixthRound) {
    st.add_message("IK0AAA", "IK0BBB", "s", "t", true);
    radio.alert_answer = false;
    std::vector<long long> called_in;
    for (int i = 0; i < 14; ++i) {
        next_round();
        if (!take_calls().empty()) called_in.push_back(air->giro_n);
    }
    EXPECT_EQ(called_in, (std::vector<long long>{1, 2, 3, 6, 12}));
    EXPECT_TRUE(logged_contains("IK0BBB non risponde da tre chiamate: si rallenta"));
    // An answer restores the normal rhythm.
    radio.alert_answer = true;
    while (air->giro_n % 6 != 5) next_round();
    next_round();
    take_calls();
    next_round();
    EXPECT_EQ(take_calls().size(), 1u);
}

TEST_F(OnTheAir, ImmediateCallIgnoresTheSpacingAndNamesOneStation) {
    st.add_message("IK0AAA", "IK0BBB", "s", "t", true);
    st.add_message("IK0AAA", "IK0CCC", "s", "t", true);
    next_round();
    EXPECT_EQ(take_calls().size(), 2u);
    Clock::advance(60);
    air->alert_round(radio, true, "ik0bbb");
    EXPECT_EQ(take_calls(), (Calls{{"IK0BBB", "\aURGENT from IK0AAA"}}));
}

TEST_F(OnTheAir, UrgentAllShoutedThreeRoundsAndNeverAgainAfterRestart) {
    long long n = st.add_message("INGV", "ALL", "M5.0", "EARTHQUAKE", true);
    st.add_message("IK0AAA", "ALL", "plain", "text");
    air->alert_round(radio, true, "ALL");
    EXPECT_EQ(take_calls(), (Calls{{"ALL", "\aURGENT ALL from INGV"}}));
    EXPECT_TRUE(st.message(n)->alerted);
    // Neither an immediate round nor one for another station shouts again within the spacing.
    Clock::advance(60);
    air->alert_round(radio, true, "ALL");
    air->alert_round(radio, true, "IK0BBB");
    EXPECT_TRUE(take_calls().empty());
    next_round();
    next_round();
    EXPECT_EQ(take_calls().size(), 2u);
    next_round();
    EXPECT_TRUE(take_calls().empty());

    // The same archive under a fresh air, as after a restart of the station.
    Store again{st.path()};
    azk::test::FakeRadio r2;
    Air restarted{again, AirSettings{"IZ0ABC", "JN61fo"}, AirHooks{}};
    Clock::advance(restarted.settings().alert_every + 1);
    restarted.alert_round(r2);
    EXPECT_TRUE(r2.take_alerts().empty());
}

TEST_F(OnTheAir, NothingCalledWhenUrgentAlertsAreOff) {
    st.add_message("IK0AAA", "IK0BBB", "s", "t", true);
    st.add_message("IK0AAA", "ALL", "s", "t", true);
    rebuild([](AirSettings& s) { s.urgent_on = false; });
    next_round();
    EXPECT_TRUE(take_calls().empty());
    EXPECT_NE(air->last_round_text(), "-");
}


// One loop serves whichever driver is in service: on the single-session driver it hands a calling
// station's line to the session and makes its pass between two waits; on the multiplexing driver
// it only queues; a new driver starts with a fresh schedule.
TEST_F(OnTheAir, OneLoopServesEitherDriver) {
    st.add_message("IK0AAA", "IK0BBB", "s", "t", true);
    std::vector<std::string> opened;  // what each driver's session was asked for
    std::mutex m;
    AirSettings s;
    s.call = "IZ0ABC";
    s.beacon_on = false;
    AirHooks h;
    h.sessions = [this] { return station.sessions(); };
    h.sessioni_su = [&](RadioDriver&) -> std::function<void(const std::string&)> {
        std::lock_guard<std::mutex> g(m);
        opened.push_back("session");
        return [&](const std::string& first) {
            std::lock_guard<std::mutex> g(m);
            opened.push_back(first);
        };
    };
    Air loop_air{st, s, h};
    // Waits, at most ten seconds, for the calls `radio` makes.
    auto calls_of = [](azk::test::FakeRadio& r) {
        Calls got;
        for (int i = 0; i < 1000 && got.empty(); ++i) {
            got = r.take_alerts();
            if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return got;
    };
    const Calls call_bbb{{"IK0BBB", "\aURGENT from IK0AAA"}};

    auto single = std::make_shared<azk::test::FakeRadio>(false);
    single->calls("#R IK0CCC 1A2B");
    loop_air.avvia();
    loop_air.set_driver(single);
    EXPECT_EQ(calls_of(*single), call_bbb);
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(opened, (std::vector<std::string>{"session", "#R IK0CCC 1A2B"}));
    }
    // Within the spacing only an immediate call goes.
    loop_air.chiama("IK0BBB");
    EXPECT_EQ(calls_of(*single), call_bbb);
    EXPECT_FALSE(loop_air.chiamata_in_attesa());

    // IK0BBB was called a moment ago: the new radio's round, which goes at once, skips it.
    st.add_message("IK0AAA", "IK0DDD", "s", "t");
    auto mux = std::make_shared<azk::test::FakeRadio>(true);
    loop_air.set_driver(mux);
    EXPECT_EQ(calls_of(*mux), (Calls{{"IK0DDD", "\aMAIL from IK0AAA"}})) << "a new radio's first round goes at once";
    const int waits = single->waits();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(single->waits(), waits) << "the old driver's port is left alone";
    loop_air.ferma();
    EXPECT_TRUE(single->take_alerts().empty());
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(opened.size(), 2u) << "the multiplexing driver opens no session";
}

}  // namespace
