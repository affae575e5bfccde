/*
 * Switches the station engine on and off, and keeps its log and the state that other threads read.
 * A start succeeds only if the configuration passes its check; otherwise the problems are left for
 * error(). Log lines go to a bounded buffer, to standard output and to an optional listener. The
 * buffer has its own mutex, apart from the one guarding the error text and the node, and readers
 * get copies.
 */
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "azkbbs/server.hpp"

namespace azk {

Engine::Engine(Conf conf, std::string data_dir, Logger on_log, std::string conf_path)
    : conf_(std::move(conf)), data_dir_(std::move(data_dir)), conf_path_(std::move(conf_path)),
      on_log_(std::move(on_log)) {
    // Tests and reads the members, since the parameters have already been moved from.
    if (conf_path_.empty()) conf_path_ = (std::filesystem::path(data_dir_) / "bbs.conf").string();
    long long n = config::integer(conf_, "log_lines");
    // Zero or a negative setting falls back to 500 lines.
    max_lines_ = n > 0 ? static_cast<size_t>(n) : 500;
}

Engine::~Engine() { stop(); }

void Engine::log_text(const std::string& text) {
    std::string line = Clock::format_now("%H:%M:%S") + " " + text;
    {
        // Held for the buffer alone, so the listener below may call lines() without deadlock.
        std::lock_guard<std::mutex> g(lines_lock_);
        lines_.push_back(line);
        while (lines_.size() > max_lines_) lines_.pop_front();
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (on_log_) {
        try {
            on_log_(line);
        } catch (...) {
            // The listener's faults are its own.
        }
    }
}

Logger Engine::logger() {
    // Captures this, so no copy of the function may be called after the engine is destroyed.
    return [this](const std::string& text) { log_text(text); };
}

std::string Engine::error() const {
    std::lock_guard<std::mutex> g(state_lock_);
    return error_;
}

std::deque<std::string> Engine::lines() const {
    std::lock_guard<std::mutex> g(lines_lock_);
    return lines_;
}

std::shared_ptr<Nodo> Engine::nodo() const {
    std::lock_guard<std::mutex> g(state_lock_);
    return nodo_;
}

void Engine::set_nodo(std::shared_ptr<Nodo> nodo) {
    std::lock_guard<std::mutex> g(state_lock_);
    nodo_ = std::move(nodo);
}

bool Engine::start() {
    if (running_.load()) return true;
    {
        std::lock_guard<std::mutex> g(state_lock_);
        error_.clear();
    }
    // This entry only causes a warning; the check below still decides whether the start goes
    // ahead.
    if (auto it = conf_.find(config::CONF_ROTTO); it != conf_.end()) {
        log(std::string("ATTENZIONE: il bbs.conf non si legge (") + config::as_text(it->second) + ").");
        log("  la stazione parte con i valori di serie: correggi il file e riavvia");
    }
    auto problems = config::check(conf_);
    if (!problems.empty()) {
        std::string joined;
        for (size_t i = 0; i < problems.size(); ++i) joined += (i ? "; " : "") + problems[i];
        {
            std::lock_guard<std::mutex> g(state_lock_);
            error_ = joined;
        }
        log("configurazione da correggere:", joined);
        return false;
    }
    running_.store(true);
    return true;
}

void Engine::stop() {
    // The exchange lets one caller through, so the destructor's call after an explicit stop does
    // nothing.
    if (!running_.exchange(false)) return;
    log("BBS fermata");
}

}  // namespace azk
