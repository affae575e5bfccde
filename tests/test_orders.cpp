// Orders left in the archive by a console: each carried out once, in order; bad ones logged and
// skipped without stopping the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "azkbbs/config.hpp"
#include "azkbbs/engine.hpp"
#include "azkbbs/store.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;

namespace {

class Orders : public ::testing::Test {
protected:
    azk::test::TempDir dir;
    std::unique_ptr<azk::Engine> e;

    Orders() {
        azk::Conf c = azk::config::DEFAULTS();
        c["call"] = std::string("TEST1");
        c["lat"] = std::string("41.64");
        c["lon"] = std::string("13.34");
        c["port"] = std::string("auto");  // a radio station, searching for its radio
        c["tcp"] = 0LL;
        c["node_url"] = std::string("");
        c["api_port"] = 0LL;
        c["announce_port"] = 0LL;
        c["bulletins"] = false;
        c["log_lines"] = 5000LL;
        e = std::make_unique<azk::Engine>(c, dir.str());
    }
    ~Orders() override { e->stop(); }

    // Index of the first log line after `after` containing `part`, or -1.
    long index_of(const std::string& part, long after = -1) const {
        auto lines = e->lines();
        auto it = std::find_if(lines.begin() + (after + 1), lines.end(),
                               [&](const std::string& l) { return l.find(part) != std::string::npos; });
        return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
    }
    size_t count(const std::string& part) const {
        size_t n = 0;
        for (auto& l : e->lines()) n += l.find(part) != std::string::npos;
        return n;
    }
};

TEST_F(Orders, EachKindCarriedOutInOrderAndBadOnesSkipped) {
    ASSERT_TRUE(e->start());
    azk::Store& st = *e->store();
    struct Case {
        const char* kind;
        const char* arg;
        const char* logged;
    };
    const Case cases[] = {
        {"notify", "NB0041|1", "posta urgente per NB0041: in coda"},
        {"notify", "nb0042|yes", "posta per NB0042: in coda"},
        {"notify", "NB0043|True", "posta urgente per NB0043: in coda"},
        {"notify", "NB0044", "posta per NB0044: in coda"},
        {"notify", "|1", "ordine notify fallito"},
        {"reboot", "", "ordine sconosciuto dalla console: reboot"},
        {"\x07\xc3\x28", "\xff", "ordine sconosciuto dalla console: "},
        {"update", "", "ordine sconosciuto dalla console: update"},
        {"send", "NB0045", "ordine send fallito"},
        {"send", "NB0045|hello|world", "ordine send a NB0045: nessuna radio"},
        {"kick", "", "ordine kick fallito"},
        {"kick", "NB0046", "ordine kick: nessuna sessione di NB0046"},
        {"beacon_test", "15", "prova di portata: beacon ogni 15 s"},
        {"beacon_test", "\x01\xff", "prova di portata finita"},
        {"beacon", "", "beacon richiesto dal sysop"},
        {"stop", "", "ordine di spegnimento vecchio: ignorato"},
    };
    for (auto& c : cases) st.push_cmd("radio", c.kind, c.arg);
    st.push_cmd("telnet", "beacon_test", "20");  // another role's order stays for it
    // The status loop takes them by itself, every two seconds.
    for (int i = 0; i < 80 && index_of("ordine di spegnimento vecchio") < 0; ++i) std::this_thread::sleep_for(100ms);

    long last = -1;
    for (auto& c : cases) {
        long at = index_of(c.logged, last);
        EXPECT_GE(at, 0) << "missing or out of order: " << c.logged;
        if (at >= 0) last = at;
    }
    EXPECT_EQ(count("ordine kick: nessuna sessione di NB0046"), 1u);
    EXPECT_TRUE(e->running());
    EXPECT_TRUE(st.pop_cmds("radio").empty());
    EXPECT_EQ(st.pop_cmds("telnet").size(), 1u);
}

TEST_F(Orders, ManyOrdersWrittenByAnotherProcessAreEachCarriedOutOnceInOrder) {
    ASSERT_TRUE(e->start());
    // The console's own connection to the archive, writing while the station takes them.
    azk::Store console((dir / "bbs.db").string());
    constexpr int N = 400;
    auto call = [](int i) { return "NB" + std::to_string(1000 + i); };
    for (int i = 0; i < N; ++i) console.push_cmd("radio", i % 2 ? "notify" : "kick", call(i) + (i % 2 ? "|1" : ""));
    for (int i = 0; i < 200 && index_of("posta urgente per " + call(N - 1) + ":") < 0; ++i) std::this_thread::sleep_for(100ms);

    long last = -1;
    for (int i = 0; i < N; ++i) {
        const std::string logged = i % 2 ? "posta urgente per " + call(i) + ":" : "nessuna sessione di " + call(i);
        EXPECT_EQ(count(logged), 1u) << logged;
        long at = index_of(logged, last);
        EXPECT_GT(at, last) << "out of order: " << logged;
        if (at >= 0) last = at;
    }
    EXPECT_TRUE(e->running());
    EXPECT_TRUE(console.pop_cmds("radio").empty());
}

}  // namespace
