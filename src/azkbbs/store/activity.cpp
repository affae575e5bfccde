// Stations heard on the air, the event log, the order queue and the unanswered-alert counts.
#include <algorithm>

#include "azkbbs/store.hpp"
#include "azkbbs/store/dates.hpp"
#include "azkbbs/store/db.hpp"
#include "azkbbs/store/internal.hpp"

namespace azk {

using store_detail::now_text;

namespace {

// The insert serves a station's first hearing; on a later one the conflict on `call` turns it into
// an update. `first` is absent from the update list, so heard at 10:00 and again at 10:05 gives
// first 10:00, last 10:05 and count 2, with the newer kind.
constexpr const char* SENTITO = "INSERT INTO heard (call, first, last, count, kind) VALUES (?, ?, ?, 1, ?) "
                                "ON CONFLICT (call) DO UPDATE SET last = excluded.last, count = count + 1, "
                                "kind = excluded.kind";

}  // namespace

// Waits for the store lock and, up to the busy timeout, for the database's write lock. An empty
// call leaves no row.
void Store::heard(const std::string& call, const std::string& kind) {
    std::lock_guard g(lock_);
    if (call.empty()) return;
    const std::string now = now_text(STORE_TIME);
    db_->run(SENTITO, call, now, now, kind);
}

// Waits for neither lock: false means one of them was taken and nothing was stored, so the caller
// may try again. An empty call answers true, as a retry would change nothing. Inside
// in_one_commit() on the same thread the answer is false too, because a transaction is already
// open there.
bool Store::heard_now(const std::string& call, const std::string& kind) {
    std::unique_lock g(lock_, std::try_to_lock);
    if (!g.owns_lock()) return false;
    if (call.empty()) return true;
    if (!db_->begin_write_now()) return false;
    try {
        const std::string now = now_text(STORE_TIME);
        db_->run(SENTITO, call, now, now, kind);
        db_->run("COMMIT");
    } catch (...) {
        // The connection is shared with the other methods, so a transaction left open here would
        // take in their later writes.
        db_->rollback();
        throw;
    }
    return true;
}

std::vector<Heard> Store::heard() const {
    std::lock_guard g(lock_);
    std::vector<Heard> out;
    {
        auto st = db_->prepare("SELECT call, first, last, count, kind FROM heard ORDER BY call");
        const int call = st.column("call"), first = st.column("first"), last = st.column("last"),
                  count = st.column("count"), kind = st.column("kind");
        while (st.step())
            out.push_back({st.text(call), st.text(first), st.text(last), st.int64(count), st.text(kind)});
    }
    // Most recent first by month, day, hour and minute; a time later in the year than now was
    // heard last year. A damaged time goes to the end.
    const double now = Clock::now();
    auto when = [now](const Heard& h) -> std::optional<store_detail::Dated> {
        auto s = store_detail::parse_stamp(h.last);
        if (!s) return std::nullopt;
        return store_detail::place_in_year(*s, now);
    };
    // An empty optional compares less than a filled one, so the descending order puts damaged
    // times last. Equal times keep the query's order by call.
    std::stable_sort(out.begin(), out.end(), [&](const Heard& a, const Heard& b) { return when(a) > when(b); });
    return out;
}

void Store::clear_heard() {
    std::lock_guard g(lock_);
    db_->run("DELETE FROM heard");
}

bool Store::drop_heard(const std::string& call) {
    std::lock_guard g(lock_);
    const std::string c = upper(trim(call));
    if (c.empty()) return false;
    return db_->run("DELETE FROM heard WHERE call = ?", c) > 0;
}

// Runs `work` under the store lock and adds the rows it changed to `uncounted_changes_`, which
// stats() subtracts so that its cached figures stay valid. Use it only for tables stats() does not
// read, such as log and cmd, and do not nest it: the inner rows would be added twice.
template <class Work>
auto Store::uncounted(Work&& work) {
    std::lock_guard g(lock_);
    struct Tally {
        const store_detail::Db& db;
        long long& total;
        const long long before;
        // Summing in the destructor covers a `work` that throws, since rows undone by a rollback
        // still stand in SQLite's total. `tally` is declared after `g`, so this runs before the
        // lock is released.
        ~Tally() { total += db.total_changes() - before; }
    } tally{*db_, uncounted_changes_, db_->total_changes()};
    return work();
}

// Stores the batch in one transaction, all rows or none. On false nothing was written and the
// caller still has to keep `rows`.
bool Store::log_events_now(const std::vector<EventRow>& rows) {
    return uncounted([&] {
        if (!db_->begin_write_now()) return false;
        try {
            for (auto& r : rows)
                db_->run("INSERT INTO log (ts, kind, call, text) VALUES (?, ?, ?, ?)", Clock::format(LOG_TIME, r.when),
                         r.kind, r.call, utf8_prefix(r.text, LOG_TEXT_MAX));
            // Trims by id and not by number of rows: with a newest id of 5000 and a window of
            // 1000, ids below 4000 go.
            db_->run("DELETE FROM log WHERE id < (SELECT max(id) FROM log) - ?", LOG_WINDOW);
            db_->run("COMMIT");
        } catch (...) {
            db_->rollback();
            throw;
        }
        return true;
    });
}

// Reads forward in id order; passing the id of the last entry received as `last_id` fetches the
// next portion.
std::vector<LogEntry> Store::log_after(long long last_id, int limit) const {
    std::lock_guard g(lock_);
    std::vector<LogEntry> out;
    auto st = db_->prepare("SELECT id, ts, kind, call, text FROM log WHERE id > ? ORDER BY id LIMIT ?");
    st.bind_all(last_id, limit);
    const int id = st.column("id"), ts = st.column("ts"), kind = st.column("kind"), call = st.column("call"),
              text = st.column("text");
    while (st.step()) out.push_back({st.int64(id), st.text(ts), st.text(kind), st.text(call), st.text(text)});
    return out;
}

void Store::prune_log(const std::string& kind, int keep) {
    uncounted([&] {
        // Skipping the `keep` newest rows of this kind lands on the newest one to remove. With ids
        // 1 to 5 and keep 3 the edge is 2, so 1 and 2 go; with three rows or fewer there is no
        // edge and nothing is deleted.
        auto edge = db_->int64("SELECT id FROM log WHERE kind = ? ORDER BY id DESC LIMIT 1 OFFSET ?", kind, keep);
        if (edge) db_->run("DELETE FROM log WHERE kind = ? AND id <= ?", kind, *edge);
    });
}

void Store::push_cmd(const std::string& role, const std::string& kind, const std::string& arg) {
    uncounted([&] {
        db_->run("INSERT INTO cmd (ts, role, kind, arg) VALUES (?, ?, ?, ?)", now_text(LOG_TIME), role, kind, arg);
    });
}

std::vector<Order> Store::pop_cmds(const std::string& role) {
    return uncounted([&] {
        std::vector<Order> out;
        // Asked every two seconds and nearly always empty: a look costs less than a removal.
        if (!db_->int64("SELECT 1 FROM cmd WHERE role = ? LIMIT 1", role)) return out;
        // Taking and removing in one statement: a second process popping at the same moment gets
        // the other orders or none, never the same ones.
        auto st = db_->prepare("DELETE FROM cmd WHERE role = ? RETURNING id, kind, arg, ts");
        st.bind_all(role);
        const int id = st.column("id"), kind = st.column("kind"), arg = st.column("arg"), ts = st.column("ts");
        while (st.step()) out.push_back({st.int64(id), st.text(kind), st.text(arg), st.text(ts)});
        // RETURNING promises no row order, so sorting by id restores the order in which the orders
        // were queued.
        std::sort(out.begin(), out.end(), [](const Order& a, const Order& b) { return a.id < b.id; });
        return out;
    });
}

int Store::alert_fail(const std::string& call) const {
    std::lock_guard g(lock_);
    auto it = alert_fail_.find(call);
    return it == alert_fail_.end() ? 0 : it->second;
}

// A call without an entry starts from 0, so the first failure answers 1. The counts live in
// memory, not in the database.
int Store::alert_fail_add(const std::string& call) {
    std::lock_guard g(lock_);
    return ++alert_fail_[call];
}

void Store::alert_fail_clear(const std::string& call) {
    std::lock_guard g(lock_);
    alert_fail_.erase(call);
}

}  // namespace azk
