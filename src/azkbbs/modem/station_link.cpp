/*
 * Joins a radio session to the shared driver: output and alerts are forwarded to it, while input
 * passes through a queue that `metti` fills and `readline` empties. `m_` guards the queue, the
 * closed flag and the reason; closing leaves one marker in the queue that ends the reads.
 */
#include <chrono>

#include "azkbbs/modem.hpp"

namespace azk {

StationLink::StationLink(std::shared_ptr<ServerDriver> modem, std::string call)
    : modem_(std::move(modem)), call_(std::move(call)) {
    logger = modem_->logger;
}

void StationLink::send(const std::string& text) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (chiuso_) throw ConnectionLost(motivo_.empty() ? "canale caduto" : motivo_);
    }
    // Two discarded writes in a row count as a lost station; the count is cleared before the
    // throw.
    if (modem_->muti(call_) >= 2) {
        modem_->azzera_muti(call_);
        log(call_ + " non riceve piu': collegamento chiuso");
        throw ConnectionLost(call_ + " non risponde");
    }
    modem_->accoda(call_, text);
}

std::optional<std::string> StationLink::readline(double timeout) {
    std::unique_lock<std::mutex> g(m_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    // The predicate is tested before waiting, so a queued line is returned even with a timeout of
    // 0.
    if (!cv_.wait_until(g, deadline, [&] { return !q_.empty(); })) return std::nullopt;
    Item item = std::move(q_.front());
    q_.pop_front();
    switch (item.kind) {
        case Item::dropped:
            // The marker stays at the front: every later read fails the same way.
            q_.push_front(item);
            throw ConnectionLost(motivo_.empty() ? "canale caduto" : motivo_);
        case Item::line:
            break;
    }
    return item.text;
}

bool StationLink::alert(const std::string& call, const std::string& text) { return modem_->alert(call, text); }

bool StationLink::occupato() const { return modem_->occupato(); }

std::optional<double> StationLink::ultimo_traffico() const { return modem_->ultimo_traffico(); }

void StationLink::chiudi(const std::string& reason) {
    std::lock_guard<std::mutex> g(m_);
    // A second close changes nothing: the first reason is kept.
    if (chiuso_) return;
    motivo_ = reason;
    chiuso_ = true;
    // A closed session acts on nothing it received before the close.
    q_.clear();
    q_.push_back({Item::dropped, ""});
    cv_.notify_all();
}

void StationLink::metti(const std::string& line) {
    std::lock_guard<std::mutex> g(m_);
    // Lines after the close are dropped, so the marker stays alone in the queue.
    if (chiuso_) return;
    q_.push_back({Item::line, line});
    cv_.notify_all();
}

}  // namespace azk
