// A multiplexing radio driver that keeps what it was asked to send; a test can make its direct
// lines fail.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "azkbbs/modem.hpp"

namespace azk::test {

class DriverFinto : public ServerDriver {
public:
    bool fails = false;
    std::vector<std::pair<std::string, std::string>> queued;   // screens, per station
    std::vector<std::pair<std::string, std::string>> written;  // direct lines, per station

    bool accoda(const std::string& call, const std::string& text, bool) override {
        queued.emplace_back(call, text);
        return true;
    }
    bool alert(const std::string&, const std::string&) override { return true; }
    bool write_to(const std::string& call, const std::string& text) override {
        if (fails) throw std::runtime_error("write timeout");
        written.emplace_back(call, text);
        return true;
    }
    bool occupato() const override { return false; }
    std::optional<double> ultimo_traffico() const override { return std::nullopt; }
    int muti(const std::string&) const override { return 0; }
    void azzera_muti(const std::string&) override {}
};

}  // namespace azk::test
