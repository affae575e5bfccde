// A station stand-in for screen tests: records what the sessions ask of it and answers as told.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "azkbbs/station.hpp"

namespace azk::test {

class FakeStation : public Station {
public:
    struct Routed {
        std::string dest, sender, subject, text;
        bool urgent = false;
    };

    Instradato instrada(const std::string& dest, const std::string& sender, const std::string& subject,
                        const std::string& text, bool urgent) override {
        std::lock_guard<std::mutex> g(m_);
        routed.push_back({dest, sender, subject, text, urgent});
        return answer;
    }
    std::shared_ptr<Nodo> nodo() const override {
        std::lock_guard<std::mutex> g(m_);
        return node;
    }
    void visto(const std::string& call) override {
        std::lock_guard<std::mutex> g(m_);
        seen.push_back(call);
    }
    StationSummary summary() const override {
        std::lock_guard<std::mutex> g(m_);
        return now;
    }
    void beacon_now() override {
        std::lock_guard<std::mutex> g(m_);
        ++beacons;
    }

    std::vector<SessionInfo> sessions() override {
        std::lock_guard<std::mutex> g(m_);
        if (sessions_fail) throw std::runtime_error("sessions unavailable");
        return live;
    }

    // What the station answers, set by the test.
    Instradato answer{1, "", false};
    std::shared_ptr<Nodo> node;
    StationSummary now;
    std::vector<SessionInfo> live;
    bool sessions_fail = false;
    // What the sessions asked for.
    std::vector<Routed> routed;
    std::vector<std::string> seen;
    int beacons = 0;

private:
    mutable std::mutex m_;
};

}  // namespace azk::test
