/*
 * Starts the simulator as a child process, learns its ports from what it prints, then talks to it
 * over a TCP control connection. Answers and reports arrive mixed on that connection; `pump` cuts
 * them into lines in `righe_`, which the other methods search. Nothing reads in the background, so
 * new lines appear only when a call pumps. There is no lock: use one object from one thread.
 */
#include "support/radio_sim.hpp"

#include <sstream>
#include <stdexcept>

namespace azk::test {

std::string radio_sim_binary() { return AZK_RADIO_SIM_BIN; }

RadioSim::RadioSim(const std::filesystem::path& link, const std::vector<std::string>& options)
    : link_(link.string()) {
    std::vector<std::string> args{radio_sim_binary(), "--link", link_, "--control", "0", "--users", "0"};
    args.insert(args.end(), options.begin(), options.end());
    proc_ = std::make_unique<Process>(args);
    if (!proc_->wait_for_output("pty ", std::chrono::seconds(10)))
        throw std::runtime_error("radio_sim did not start: " + proc_->output());
    // The output is read only once, so both ports must have been printed by the time "pty " shows
    // up.
    std::istringstream out(proc_->output());
    std::string key;
    int control = 0;
    while (out >> key) {
        if (key == "control") out >> control;
        else if (key == "users") out >> users_;
    }
    ctl_ = std::make_unique<TcpClient>(control);
}

void RadioSim::pump(std::chrono::milliseconds wait) {
    // Every line that is there now, waiting up to `wait` for the first one.
    for (auto w = std::max(wait, std::chrono::milliseconds(5)); ctl_->wait_for("\n", w);)
        w = std::chrono::milliseconds(5);
    const std::string& in = ctl_->received();
    size_t nl;
    // An unfinished line stays for the next pump: after "OK\nTX a", "OK" is stored, `letto_` is 3
    // and "TX a" waits for its newline.
    while ((nl = in.find('\n', letto_)) != std::string::npos) {
        righe_.push_back(in.substr(letto_, nl - letto_));
        letto_ = nl + 1;
    }
}

std::string RadioSim::command(const std::string& line) {
    size_t from = righe_.size();
    ctl_->send(line + "\n");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pump(std::chrono::milliseconds(100));
        for (size_t i = from; i < righe_.size(); ++i) {
            const std::string& r = righe_[i];
            if (r == "OK" || r.rfind("ERROR", 0) == 0 || r.rfind("SETTINGS", 0) == 0) {
                std::string ans = r;
                // Taking the answer out leaves only reports in `righe_`, so counts and `from`
                // positions refer to reports alone.
                righe_.erase(righe_.begin() + static_cast<long>(i));
                return ans;
            }
        }
    }
    // An empty string means that no answer came within 10 s.
    return "";
}

bool RadioSim::wait_report(const std::string& text, std::chrono::milliseconds timeout, size_t from) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The body runs before the clock is checked, so even a zero timeout looks once. A match is not
    // removed: pass a later `from` to wait for a new one.
    do {
        pump(std::chrono::milliseconds(50));
        for (size_t i = from; i < righe_.size(); ++i)
            if (righe_[i].find(text) != std::string::npos) return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

std::vector<std::string> RadioSim::reports() {
    pump(std::chrono::milliseconds(0));
    return righe_;
}

}  // namespace azk::test
