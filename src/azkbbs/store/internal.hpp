// What the archive's source files share besides the SQLite layer.
#pragma once

#include <string>
#include <string_view>

#include "azkbbs/common.hpp"
#include "azkbbs/store/db.hpp"

namespace azk::store_detail {

inline std::string now_text(const char* fmt) { return Clock::format_now(fmt); }

// Walks the readers of every message in one ordered pass beside a walk of the messages in
// ascending id, so that reading the whole archive costs two scans instead of one look-up per
// message. Stepped while the message query is still running, both share one read of the file.
class ReadersCursor {
public:
    explicit ReadersCursor(const Db& db) : st_(db.raw(), "SELECT msg, call FROM reads ORDER BY msg") {}

    // Calls `on_reader(call)` for each reader of message `id`; ids must come in ascending order.
    template <class F>
    void readers_of(long long id, F&& on_reader) {
        if (!started_) {
            more_ = st_.step();
            started_ = true;
        }
        while (more_ && st_.int64(0) < id) more_ = st_.step();
        for (; more_ && st_.int64(0) == id; more_ = st_.step()) on_reader(st_.view(1));
    }

private:
    Stmt st_;
    bool started_ = false;
    bool more_ = false;
};

}  // namespace azk::store_detail
