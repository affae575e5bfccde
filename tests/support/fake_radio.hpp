// A radio driver with no radio behind it: it records the calls made on the air, answers them as
// told, and hands out the lines a test left for `wait_session`. Either kind of driver: a test
// says whether it multiplexes. Safe to use from the air's thread and the test's at once.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "azkbbs/radio.hpp"

namespace azk::test {

class FakeRadio : public RadioDriver {
public:
    explicit FakeRadio(bool mux = true) : mux_(mux) {
        logger = [this](const std::string& text) {
            std::lock_guard<std::mutex> g(m_);
            logged_.push_back(text);
        };
    }

    // ---- what the test sets
    bool alert_answer = true;
    std::string admin_answer = NESSUNA_RISPOSTA;  // what every modem command is answered
    std::atomic<bool> busy{false};
    std::optional<double> traffic_at;  // time of the last byte on the port, when known

    // A station calling: the single-session driver hands it out from `wait_session`.
    void calls(const std::string& line) {
        std::lock_guard<std::mutex> g(m_);
        lines_.push_back(line);
    }

    // ---- what the test reads
    std::vector<std::pair<std::string, std::string>> take_alerts() {
        std::lock_guard<std::mutex> g(m_);
        return std::exchange(alerts_, {});
    }
    std::vector<std::string> logged() const {
        std::lock_guard<std::mutex> g(m_);
        return logged_;
    }
    int waits() const {
        std::lock_guard<std::mutex> g(m_);
        return waits_;
    }

    // ---- the driver
    void send(const std::string&) override {}
    std::optional<std::string> readline(double) override { return std::nullopt; }
    bool alert(const std::string& call, const std::string& text) override {
        std::lock_guard<std::mutex> g(m_);
        alerts_.emplace_back(call, text);
        return alert_answer;
    }
    bool occupato() const override { return busy.load(); }
    std::optional<double> ultimo_traffico() const override { return traffic_at; }
    bool prepara(const RadioSetup&) override { return true; }
    std::string admin_cmd(const std::string&, double) override { return admin_answer; }
    bool multiplexing() const override { return mux_; }
    std::optional<std::string> wait_session(double timeout) override {
        std::unique_lock<std::mutex> g(m_);
        ++waits_;
        if (!lines_.empty()) {
            std::string line = lines_.front();
            lines_.pop_front();
            return line;
        }
        g.unlock();
        // Short real waits: the air's loop is bounded by the test, never by this driver.
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout > 0 ? 5 : 0));
        return std::nullopt;
    }
    bool al_padrone(std::function<void(RadioDriver&)> lavoro) override {
        lavoro(*this);
        return true;
    }
    using RadioDriver::chiudi;
    void chiudi() override {}
    void radio_persa(const std::string&) override { persa_ = true; }
    bool persa() const override { return persa_.load(); }
    double visto() const override { return 0; }
    std::string freq() const override { return ""; }

private:
    const bool mux_;
    std::atomic<bool> persa_{false};
    mutable std::mutex m_;
    std::deque<std::string> lines_;
    std::vector<std::pair<std::string, std::string>> alerts_;
    std::vector<std::string> logged_;
    int waits_ = 0;
};

}  // namespace azk::test
