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

}  // namespace azk::test
