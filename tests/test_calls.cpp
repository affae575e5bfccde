// The presence beacon, the calls that ring a radio for waiting mail and the shouts to ALL, on a
// scripted link with the clock moved by hand.
#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"
#include "support/fake_station.hpp"
#include "support/screen_station.hpp"

using namespace azk;
using Calls = std::vector<std::pair<std::string, std::string>>;

namespace {

class OnTheAir : public ::testing::Test, protected azk::test::ScreenStation {
protected:
    azk::test::FakeStation station;

    OnTheAir() {
        Clock::set_virtual(true);
        b.station = &station;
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
        Clock::advance(b.alert_every + 1);
        b.alert_round();
    }
    Calls take_calls() {
        Calls out;
        out.swap(link.alerts);
        return out;
    }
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
        b.beacon_il = Clock::now() - c.quiet_for;
        link.alerts.clear();
        EXPECT_EQ(b.beacon_solo(), c.goes) << c.quiet_for << " " << c.second;
        if (c.goes) {
            ASSERT_EQ(link.alerts.size(), 1u);
            EXPECT_EQ(link.alerts[0].first, "ALL");
            EXPECT_EQ(link.alerts[0].second, "IZ0ABC JN61fo " + Clock::format_now("%H:%M"));
        } else {
            EXPECT_TRUE(link.alerts.empty());
        }
    }
}

TEST_F(OnTheAir, BeaconHeldBackByAWorkingStationOrWhenOff) {
    to_second(1);
    b.beacon_il = Clock::now() - 100;
    station.live = {SessionInfo{"IK0AAA", Clock::now() - 300, Clock::now() - 20, 3, "menu", "radio"}};
    EXPECT_FALSE(b.beacon_solo());
    // A session idle for more than a minute does not hold the channel.
    station.live[0].last = Clock::now() - 70;
    b.beacon_on = false;
    EXPECT_FALSE(b.beacon_solo());
    b.beacon_on = true;
    EXPECT_TRUE(b.beacon_solo());
    // An engine that cannot list its sessions does not silence the station.
    station.sessions_fail = true;
    Clock::advance(60);
    EXPECT_TRUE(b.beacon_solo());
}

TEST_F(OnTheAir, RangeTestBeaconEveryFifteenSeconds) {
    b.beacon_every = 15;
    to_second(59.5);
    b.beacon_il = Clock::now() - 100;
    std::vector<int> sent_at;
    for (int step = 0; step < 120; ++step) {  // one minute in half-seconds
        Clock::advance(0.5);
        if (b.beacon_solo()) sent_at.push_back(static_cast<int>(std::lround(std::fmod(Clock::now(), 60))));
    }
    EXPECT_EQ(sent_at, (std::vector<int>{0, 15, 30, 45}));
}

TEST_F(OnTheAir, BeaconLineWithoutLocatorKeepsBothBlanks) {
    azk::test::ScriptedLink l2;
    Bbs plain{l2, st, "NB0001", nullptr, ""};
    EXPECT_EQ(plain.riga_beacon(), "NB0001  " + Clock::format_now("%H:%M"));
}

TEST_F(OnTheAir, TwoMessagesOneCallWithTheOlderSender) {
    long long a = st.add_message("IK0AAA", "IK0BBB", "one", "text");
    long long c = st.add_message("IK0CCC", "IK0BBB", "two", "text");
    next_round();
    EXPECT_EQ(take_calls(), (Calls{{"IK0BBB", "\aMAIL from IK0AAA"}}));
    EXPECT_TRUE(st.message(a)->alerted);
    EXPECT_TRUE(st.message(c)->alerted);
    EXPECT_NE(b.last_alert_text(), "-");
    next_round();
    EXPECT_TRUE(take_calls().empty());
}

TEST_F(OnTheAir, RoundWithinSpacingOrWhileSomeoneWorksDoesNothing) {
    st.add_message("IK0AAA", "IK0BBB", "one", "text");
    b.last_alert = Clock::now() - 10;
    b.alert_round();
    EXPECT_TRUE(take_calls().empty());
    Clock::advance(b.alert_every);
    station.live = {SessionInfo{"IK0ZZZ", Clock::now(), Clock::now() - 5, 1, "menu", "radio"}};
    b.alert_round();
    EXPECT_TRUE(take_calls().empty());
    EXPECT_EQ(b.last_alert_text(), "-");
    Clock::advance(60);
    b.alert_round();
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
    link.alert_answer = false;
    std::vector<long long> called_in;
    for (int i = 0; i < 14; ++i) {
        next_round();
        if (!take_calls().empty()) called_in.push_back(b.giro_n);
    }
    EXPECT_EQ(called_in, (std::vector<long long>{1, 2, 3, 6, 12}));
    EXPECT_TRUE(link.logged_contains("IK0BBB non risponde da tre chiamate: si rallenta"));
    // An answer restores the normal rhythm.
    link.alert_answer = true;
    while (b.giro_n % 6 != 5) next_round();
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
    b.alert_round(true, "ik0bbb");
    EXPECT_EQ(take_calls(), (Calls{{"IK0BBB", "\aURGENT from IK0AAA"}}));
}

TEST_F(OnTheAir, UrgentAllShoutedThreeRoundsAndNeverAgainAfterRestart) {
    long long n = st.add_message("INGV", "ALL", "M5.0", "EARTHQUAKE", true);
    st.add_message("IK0AAA", "ALL", "plain", "text");
    b.alert_round(true, "ALL");
    EXPECT_EQ(take_calls(), (Calls{{"ALL", "\aURGENT ALL from INGV"}}));
    EXPECT_TRUE(st.message(n)->alerted);
    // Neither an immediate round nor one for another station shouts again within the spacing.
    Clock::advance(60);
    b.alert_round(true, "ALL");
    b.alert_round(true, "IK0BBB");
    EXPECT_TRUE(take_calls().empty());
    next_round();
    next_round();
    EXPECT_EQ(take_calls().size(), 2u);
    next_round();
    EXPECT_TRUE(take_calls().empty());

    // The same archive under a fresh session object, as after a restart of the station.
    Store again{st.path()};
    azk::test::ScriptedLink l2;
    Bbs restarted{l2, again, "IZ0ABC", nullptr, "JN61fo"};
    Clock::advance(restarted.alert_every + 1);
    restarted.alert_round();
    EXPECT_TRUE(l2.alerts.empty());
}

TEST_F(OnTheAir, NothingCalledWhenUrgentAlertsAreOff) {
    st.add_message("IK0AAA", "IK0BBB", "s", "t", true);
    st.add_message("IK0AAA", "ALL", "s", "t", true);
    b.urgent_on = false;
    next_round();
    EXPECT_TRUE(take_calls().empty());
    EXPECT_NE(b.last_alert_text(), "-");
}

}  // namespace
