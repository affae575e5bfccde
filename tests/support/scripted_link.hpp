// A link whose station is a script: the lines it will type, and a record of what it was sent.
// A missing line stands for silence: the read waits its whole timeout, which the link spends by
// moving the clock, so that time-outs cost no real time.
#pragma once

#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "azkbbs/common.hpp"
#include "azkbbs/link.hpp"
#include "azkbbs/screens.hpp"

namespace azk::test {

class ScriptedLink : public Link {
public:
    // Lines the station types, in order; std::nullopt is one read that times out.
    std::deque<std::optional<std::string>> input;
    // Every text handed to send, one entry per call (one transmission).
    std::vector<std::string> sent;
    // Every alert call made through this link.
    std::vector<std::pair<std::string, std::string>> alerts;
    // Every log line.
    std::vector<std::string> logged;
    // Raise ConnectionLost once the script has run out instead of timing out.
    bool lost_when_done = false;
    bool alert_answer = true;

    ScriptedLink() {
        logger = [this](const std::string& text) { logged.push_back(text); };
    }

    void type(std::initializer_list<std::optional<std::string>> lines) {
        for (auto& l : lines) input.push_back(l);
    }

    void send(const std::string& text) override { sent.push_back(text); }

    std::optional<std::string> readline(double timeout) override {
        if (input.empty()) {
            if (lost_when_done) throw ConnectionLost("script finished");
            Clock::advance(timeout);
            return std::nullopt;
        }
        auto line = input.front();
        input.pop_front();
        if (!line) Clock::advance(timeout);
        return line;
    }

    bool alert(const std::string& call, const std::string& text) override {
        alerts.emplace_back(call, text);
        return alert_answer;
    }

    // Everything sent, joined.
    std::string all_sent() const {
        std::string s;
        for (auto& t : sent) s += t;
        return s;
    }
    bool logged_contains(const std::string& part) const {
        for (auto& l : logged)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

// The lines of one transmission of any profile: CR LF and lone CR both end a line; the ENQ of the
// radio's prompt and the final LF are dropped.
inline std::vector<std::string> lines_of(std::string text) {
    std::erase(text, '\n');
    std::erase(text, '\x05');
    std::vector<std::string> out;
    size_t start = 0, cr;
    while ((cr = text.find('\r', start)) != std::string::npos) {
        out.push_back(text.substr(start, cr - start));
        start = cr + 1;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

}  // namespace azk::test

namespace azk {

// A screen's result as a failed assertion shows it.
inline void PrintTo(const Step& s, std::ostream* os) {
    static const char* const names[] = {"done", "back", "gone"};
    *os << names[s.esito];
    if (s.key) *os << " handing back " << repr(*s.key);
}

}  // namespace azk
