// One thread that runs jobs in the order they were handed over, from a bounded queue: for work that
// may wait (on the archive's write lock, say) and must never hold up the thread that hands it over.
// A job that finds the queue full is dropped and counted; a job's exception is logged.
//
// Threads: any thread adds; the worker's own thread runs the jobs; `close` (the owner) lets the
// worker run what waits, then joins it. Nothing is locked while a job runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "azkbbs/common.hpp"

namespace azk {

class Worker {
public:
    Worker(std::string name, size_t max, Logger log) : name_(std::move(name)), max_(max), log_(std::move(log)) {
        thread_ = std::thread([this] { loop(); });
    }
    ~Worker() { close(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // False, and the job dropped, when the queue is full or the worker closed.
    bool add(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> g(m_);
            if (closed_ || jobs_.size() >= max_) {
                ++lost_;
                return false;
            }
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
        return true;
    }
    // Runs what waits, then ends the thread; later jobs are refused.
    void close() {
        {
            std::lock_guard<std::mutex> g(m_);
            closed_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }
    long long lost() const {
        std::lock_guard<std::mutex> g(m_);
        return lost_;
    }

private:
    void loop() {
        std::unique_lock<std::mutex> g(m_);
        while (true) {
            cv_.wait(g, [&] { return closed_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            g.unlock();
            run(job);
            g.lock();
        }
    }
    void run(const std::function<void()>& job) {
        try {
            job();
        } catch (const std::exception& e) {
            if (log_) log_(name_ + ": " + e.what());
        } catch (...) {
            if (log_) log_(name_ + ": errore sconosciuto");
        }
    }

    std::string name_;
    size_t max_;
    Logger log_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool closed_ = false;
    long long lost_ = 0;
    std::thread thread_;
};

}  // namespace azk
