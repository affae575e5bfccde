// The station engine: starts, watches over and stops everything a station runs.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "azkbbs/common.hpp"
#include "azkbbs/config.hpp"
#include "azkbbs/nodo.hpp"
#include <memory>

namespace azk {

class Engine {
public:
    Engine(Conf conf, std::string data_dir, Logger on_log = {}, std::string conf_path = "");
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // False only when the configuration fails its check (then error() holds the problems).
    bool start();
    void stop();

    template <class... Parts>
    void log(const Parts&... parts) {
        log_text(join_parts(parts...));
    }
    void log_text(const std::string& text);
    // The engine's log as a function that other components can keep.
    Logger logger();

    std::string error() const;
    bool running() const { return running_.load(); }
    std::deque<std::string> lines() const;
    const Conf& conf() const { return conf_; }
    const std::string& data_dir() const { return data_dir_; }
    const std::string& conf_path() const { return conf_path_; }

    // The remote node of the central server, or nothing while the station works alone.
    std::shared_ptr<Nodo> nodo() const;
    void set_nodo(std::shared_ptr<Nodo> nodo);

private:
    Conf conf_;
    std::string data_dir_;
    std::string conf_path_;
    Logger on_log_;

    mutable std::mutex lines_lock_;
    std::deque<std::string> lines_;
    size_t max_lines_;

    mutable std::mutex state_lock_;
    std::string error_;
    std::atomic<bool> running_{false};
    std::shared_ptr<Nodo> nodo_;
};

}  // namespace azk
