// The HTTP interface inside one process with its engine: the rate table on the moving clock, the
// opener's log lines, and the routes whose far end (network, radio) is a stand-in here.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "azkbbs/api.hpp"
#include "azkbbs/config.hpp"
#include "azkbbs/engine.hpp"
#include "azkbbs/store.hpp"
#include "support/fake_driver.hpp"
#include "support/fake_nodo.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using namespace azk;
using azk::test::http_call;
using azk::test::DriverFinto;
using azk::test::TempDir;
using nlohmann::json;

namespace {

TEST(RateTable, SixAMinutePerAddressAndExpiredAddressesForgotten) {
    // A virtual clock moves only through advance(), so the seconds below are exact.
    Clock::set_virtual(true);
    RateTable t;
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(t.consenti("10.0.0.1", 6)) << i;
        Clock::advance(5);
    }
    // The six messages went out at seconds 0 to 25, and it is now second 30: all six still count.
    EXPECT_FALSE(t.consenti("10.0.0.1", 6));
    // Each address has its own count.
    EXPECT_TRUE(t.consenti("10.0.0.2", 6));
    EXPECT_EQ(t.indirizzi(), 2u);
    // Sixty seconds after the first message its slot is free again, and only that one.
    Clock::advance(30);
    // At second 60 the message of second 0 no longer counts, exactly at the limit. It also shows
    // that the attempt refused at second 30 was not recorded, or there would still be six.
    EXPECT_TRUE(t.consenti("10.0.0.1", 6));
    EXPECT_FALSE(t.consenti("10.0.0.1", 6));
    // No limit: nothing is recorded.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(t.consenti("10.0.0.3", 0));
    EXPECT_EQ(t.indirizzi(), 2u);
    Clock::advance(120);
    EXPECT_TRUE(t.consenti("10.0.0.4", 1));
    // At second 180 the last messages of the first two addresses, from seconds 60 and 30, are long
    // expired; only the new address remains, so the table does not grow forever.
    EXPECT_EQ(t.indirizzi(), 1u);
    // The clock is shared by the whole process; later tests need the real one back.
    Clock::reset();
    Clock::set_virtual(false);
}

// The central server's mail desk, keeping what it was handed.
class ReteFinta : public azk::test::NodoMuto {
public:
    std::vector<std::string> texts;
    EsitoPosta manda_posta(const std::string&, const std::string&, const std::string&, const std::string& text,
                           bool) override {
        texts.push_back(text);
        // Answers as if the mail had been delivered at once, with an id of the network.
        return {true, "NB0007", "consegnato", "", ""};
    }
};

class ApiInProcess : public ::testing::Test {
protected:
    // An engine with telnet only; its own interface is configured by `api`.
    void start(const std::string& api) {
        // The text of `api` goes last and therefore still belongs to the [bbs] section. Free ports
        // let several engines and test runs share a machine.
        azk::test::write_file(dir / "bbs.conf",
                              "[bbs]\ncall = TEST1\nlat = 41.64\nlon = 13.34\nport =\ntcp = " +
                                  std::to_string(azk::test::free_port()) +
                                  "\nannounce_port = 0\nnode_url =\nbulletins = no\napi_admin_token = pw\n" + api);
        engine = std::make_unique<Engine>(config::read((dir / "bbs.conf").string()), dir.str(), logger());
        ASSERT_TRUE(engine->start());
    }
    // Keeps every log line without its time.
    Logger logger() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> g(m_);
            // The time takes nine characters, "HH:MM:SS" and a blank; a shorter line would make
            // substr throw.
            log_.push_back(line.substr(9));
            cv_.notify_all();
        };
    }
    bool wait_logged(const std::string& line) {
        std::unique_lock<std::mutex> g(m_);
        // The condition looks through the lines already kept before it waits, so a line logged
        // earlier is found as well. It gives up after ten seconds.
        return cv_.wait_for(g, 10s, [&] { return std::find(log_.begin(), log_.end(), line) != log_.end(); });
    }
    void TearDown() override {
        // The log and its lock are declared after the engine and so destroyed before it; stopping
        // here ends the engine's work while they still exist. The pointer is empty when start()
        // failed early.
        if (engine) engine->stop();
    }

    TempDir dir;
    std::unique_ptr<Engine> engine;

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> log_;
};

TEST_F(ApiInProcess, OpenerTellsWhereItListensAndWhyNot) {
    const int port = azk::test::free_port();
    start("api_port = " + std::to_string(port) + "\napi_bind = 127.0.0.1\n");
    EXPECT_TRUE(wait_logged("interfaccia programmi in ascolto su 127.0.0.1:" + std::to_string(port) + " (HTTP)"));
    EXPECT_TRUE(wait_logged("attenzione: l'interfaccia risponde SOLO da questo computer (api_bind = 127.0.0.1). "
                            "Per usarla dal cercapersone su un altro computer serve api_bind = 0.0.0.0"));
    EXPECT_EQ(http_call(port, "/api/status").status, 200);

    // The same port a second time: the other service already serves it.
    Api second(*engine, port, "127.0.0.1");
    try {
        second.start();
        ADD_FAILURE() << "a taken port was opened twice";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EADDRINUSE);
    }
    EXPECT_FALSE(second.listening());
    // Stopping an interface that never opened has to do nothing, and port 0 is a quiet "false",
    // not an exception.
    second.stop();
    Api off(*engine, 0);
    EXPECT_FALSE(off.start());
    EXPECT_FALSE(off.listening());

    TempDir other;
    // A whole second engine with the same settings and its own data folder: here the taken port is
    // no error. The station starts, and the log says who serves the interface.
    Engine taken(config::read((dir / "bbs.conf").string()), other.str(), logger());
    ASSERT_TRUE(taken.start());
    EXPECT_TRUE(wait_logged("interfaccia programmi: la serve gia' l'altro servizio"));
    taken.stop();
}

TEST_F(ApiInProcess, PortZeroSwitchesTheInterfaceOff) {
    start("api_port = 0\n");
    EXPECT_TRUE(wait_logged("interfaccia programmi spenta (api_port = 0): il cercapersone e gli altri programmi non "
                            "possono collegarsi a questa stazione"));
}

TEST_F(ApiInProcess, NetworkGetsTheTextCutTo600AndRawScreensGoToTheDriversQueue) {
    const int port = azk::test::free_port();
    // A limit of 0 turns the rate table off, so the calls in this test cannot use up the minute's
    // allowance.
    start("api_port = " + std::to_string(port) + "\napi_bind = 127.0.0.1\napi_rate = 0\n");
    ASSERT_TRUE(wait_logged("interfaccia programmi in ascolto su 127.0.0.1:" + std::to_string(port) + " (HTTP)"));
    auto rete = std::make_shared<ReteFinta>();
    engine->set_nodo(rete);
    auto a = http_call(port, "/api/message",
                       json({{"to", "IZ9FAR"}, {"from", "IW0BBB"}, {"text", std::string(700, 't')}}).dump());
    // The caller is told only that the text left for the network: id 0 and not delivered, although
    // ReteFinta answered "consegnato" with an id.
    EXPECT_EQ(a.body, json({{"ok", true}, {"id", 0}, {"to", "IZ9FAR"}, {"urgent", false}, {"delivered", false},
                            {"note", "Sent to the network."}}));
    ASSERT_EQ(rete->texts.size(), 1u);
    // 700 characters went in; the cut happens before the network sees the text.
    EXPECT_EQ(rete->texts[0], std::string(600, 't'));
    EXPECT_TRUE(wait_logged("API da 127.0.0.1: in rete per IZ9FAR"));

    auto drv = std::make_shared<DriverFinto>();
    engine->router()->set_modem(drv);
    const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer pw"}};
    // A control character, a line break and double blanks, all things a tidying step would change;
    // the driver must get them untouched, while the addressee is trimmed and put in capitals.
    const std::string screen = "\x01 line one\r\n  line two \xC3\xA8";
    auto raw = http_call(port, "/api/admin/raw", json({{"to", " iw0bbb "}, {"text", screen}}).dump(), auth);
    // The string is 25 bytes of UTF-8, but è counts once, hence 24 here and in the log.
    EXPECT_EQ(raw.body, json({{"ok", true}, {"to", "IW0BBB"}, {"bytes", 24}}));
    EXPECT_EQ(drv->queued, (std::vector<std::pair<std::string, std::string>>{{"IW0BBB", screen}}));
    EXPECT_TRUE(wait_logged("SYSOP (rete): videata grezza a IW0BBB, 24 byte"));
    EXPECT_EQ(http_call(port, "/api/admin/raw", json({{"to", "IW0BBB"}}).dump(), auth).body,
              json({{"ok", false}, {"error", "to and text required"}}));
    // The driver takes screens, but offers no way to talk to the modem itself.
    EXPECT_EQ(http_call(port, "/api/admin/radio", std::nullopt, auth).status, 503);
    engine->router()->set_modem(nullptr);
    engine->set_nodo(nullptr);
}

}  // namespace
