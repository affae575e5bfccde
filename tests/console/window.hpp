// Helpers of the window tests: a data folder with a configuration, answering the message boxes
// the window opens, waiting for the window's ticks.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "azkbbs/store.hpp"
#include "azkbbs/tessera.hpp"
#include "support/support.hpp"

namespace azk::test {

// A data folder whose bbs.conf holds a station that needs nothing from outside (the radio is
// searched for and none is found; no HTTP, no announce, no network, no bulletins), with `extra`
// set on top.
using Valori = std::map<std::string, std::string>;

struct Cartella {
    explicit Cartella(const Valori& extra = {}) {
        std::map<std::string, std::string> v = {{"call", "TEST1"},     {"sysop", "IZ0SYS"},      {"lat", "41.64"},
                                                {"lon", "13.34"},      {"port", "auto"},         {"tcp", "0"},
                                                {"node_url", ""},      {"api_port", "0"},        {"announce_port", "0"},
                                                {"bulletins", "no"}};
        for (const auto& [k, x] : extra) v[k] = x;
        std::string text = "[bbs]\n";
        for (const auto& [k, x] : v) text += k + " = " + x + "\n";
        write_file(dir.path() / "bbs.conf", text);
    }
    std::string data() const { return dir.str(); }
    std::string conf() const { return (dir.path() / "bbs.conf").string(); }
    TempDir dir;
};

// Answers the next message box with `button` and keeps its text in `seen`; bounded by `limit`.
class Risposta {
public:
    explicit Risposta(QMessageBox::StandardButton button, std::chrono::milliseconds limit = std::chrono::seconds(20))
        : button_(button), timer_(std::make_unique<QTimer>()) {
        auto start = std::chrono::steady_clock::now();
        QObject::connect(timer_.get(), &QTimer::timeout, [this, start, limit] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                seen = box->text().toStdString();
                title = box->windowTitle().toStdString();
                timer_->stop();
                if (auto* b = box->button(button_))
                    b->click();
                else
                    box->close();
            } else if (std::chrono::steady_clock::now() - start > limit) {
                timer_->stop();
            }
        });
        timer_->start(20);
    }
    std::string seen, title;

private:
    QMessageBox::StandardButton button_;
    std::unique_ptr<QTimer> timer_;
};

// Runs the window's event loop until `ok` holds or `limit` has passed; its last answer.
inline bool finche(const std::function<bool()>& ok, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QTest::qWait(20);
    }
    return true;
}

// A data folder for a telnet station on a free port, with one enrolled user IK0ABC; its HTTP
// interface on `api_port` when that is not 0.
struct Stazione {
    explicit Stazione(int api = 0)
        : tcp(azk::test::free_port()),
          api_port(api),
          cartella(azk::test::Valori{{"tcp", std::to_string(tcp)}, {"api_port", std::to_string(api)}, {"api_bind", "127.0.0.1"},
                    {"api_admin_token", "segreto-di-prova"}, {"call", "STAZ1"}}) {
        azk::Store st((cartella.dir.path() / "bbs.db").string());
        st.user_register("IK0ABC");
        st.user_set_key("IK0ABC", azk::test::kKey);
    }
    std::unique_ptr<azk::test::Process> servizio() {
        auto p = std::make_unique<azk::test::Process>(
            std::vector<std::string>{azk::test::station_binary(), "--servizio", "--data", cartella.data()});
        EXPECT_TRUE(p->wait_for_output("pronta come", std::chrono::seconds(20))) << p->output();
        return p;
    }
    std::unique_ptr<azk::test::TcpClient> utente() {
        auto c = std::make_unique<azk::test::TcpClient>(tcp);
        EXPECT_TRUE(c->wait_for("Callsign:", std::chrono::seconds(10))) << c->received();
        c->send_line("IK0ABC " + azk::crc4(azk::test::kKey));
        EXPECT_TRUE(c->wait_for("\r\n>", std::chrono::seconds(10))) << c->received();
        return c;
    }
    int tcp, api_port;
    Cartella cartella;
};

// Stops the station politely; it must end cleanly.
inline void ferma(azk::test::Process& p) {
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(std::chrono::seconds(20)), 0) << p.output();
}

}  // namespace azk::test
