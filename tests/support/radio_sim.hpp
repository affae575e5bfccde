// The simulated radio run as a child process for the tests: its control connection, the reports
// of what the station transmitted, and the hardware id that lets the station's search find it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace azk::test {

class RadioSim {
public:
    // Starts the simulator with its link at `link` and the given extra options.
    explicit RadioSim(const std::filesystem::path& link, const std::vector<std::string>& options = {});

    const std::string& link() const { return link_; }
    int users_port() const { return users_; }
    // The AZK_BBS_SERIAL_PORTS entry that shows the link as the radio's USB port.
    std::string serial_ports() const { return link_ + "=USB VID:PID=1209:5740 SER=SIM"; }

    // Sends one control command and answers its answer line ("OK", "ERROR ...", "SETTINGS ...").
    std::string command(const std::string& line);
    // Waits until a report line holding `text` arrived at or after report `from`; false after `timeout`.
    bool wait_report(const std::string& text, std::chrono::milliseconds timeout, size_t from = 0);
    // The report lines (TX and CMD) received so far.
    std::vector<std::string> reports();
    size_t count() { return reports().size(); }

private:
    void pump(std::chrono::milliseconds wait);
    std::unique_ptr<Process> proc_;
    std::unique_ptr<TcpClient> ctl_;
    std::string link_;
    int users_ = 0;
    size_t letto_ = 0;
    std::vector<std::string> righe_;
};

std::string radio_sim_binary();

}  // namespace azk::test
