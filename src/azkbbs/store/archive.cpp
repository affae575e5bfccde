// Board, meta values, purge, counters, checkpoint, backup and the snapshot.
#include <cstdlib>

#include "azkbbs/store.hpp"
#include "azkbbs/store/dates.hpp"
#include "azkbbs/store/db.hpp"
#include "azkbbs/store/internal.hpp"

namespace azk {

using store_detail::now_text;

namespace {

// A meta counter as an integer; 0 when missing or not a number.
long long as_count(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// Whether a message dated `date` is at least `days` whole days old today.
bool old_enough(const std::string& date, int days, double now) {
    // Zero days accepts even a message whose date cannot be read; with a positive value such a
    // message is kept.
    if (days == 0) return true;
    // Only the day part is parsed, which leaves the time at 00:00, so a message from today cannot
    // look later than now and be placed in last year. As the date has no year, the age stays
    // between 0 and 365, and a larger `days` selects nothing.
    auto stamp = store_detail::parse_stamp(std::string_view(date).substr(0, date.find(' ')));
    if (!stamp) return false;
    auto age = store_detail::age_in_days(*stamp, now);
    return age && *age >= days;
}

}  // namespace

void Store::add_board(const std::string& sender, const std::string& text) {
    std::lock_guard g(lock_);
    db_->run("INSERT INTO board (sender, text, date) VALUES (?, ?, ?)", sender, text, now_text(BOARD_DATE));
}

std::vector<Notice> Store::board() const {
    std::lock_guard g(lock_);
    std::vector<Notice> out;
    auto st = db_->prepare("SELECT id, sender, text, date FROM board ORDER BY id");
    const int id = st.column("id"), sender = st.column("sender"), text = st.column("text"),
              date = st.column("date");
    while (st.step()) out.push_back({st.int64(id), st.text(sender), st.text(text), st.text(date)});
    return out;
}

void Store::clear_board() {
    std::lock_guard g(lock_);
    db_->run("DELETE FROM board");
}

// A missing key and a stored empty value both read as an empty string.
std::string Store::meta_value(const std::string& key) const {
    std::lock_guard g(lock_);
    return db_->text("SELECT value FROM meta WHERE key = ?", key).value_or("");
}

std::string Store::meta_value(const std::string& key, const std::string& value) {
    std::lock_guard g(lock_);
    db_->run("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", key, value);
    return value;
}

// Collects the matching ids first and removes them afterwards; the conditions add up, so with both
// flags set a message must be deleted, read and old enough.
int Store::purge(int days, bool only_deleted, bool only_read) {
    std::lock_guard g(lock_);
    const double now = Clock::now();
    std::vector<long long> old;
    {
        auto st = db_->prepare("SELECT id, date, deleted FROM messages ORDER BY id");
        const int id = st.column("id"), date = st.column("date"), deleted = st.column("deleted");
        store_detail::ReadersCursor readers(*db_);
        while (st.step()) {
            bool was_read = false;
            // Any reader counts as having read the message here, whereas count_stats() looks for
            // the recipient. The ascending ORDER BY above is what readers_of() needs.
            readers.readers_of(st.int64(id), [&](std::string_view) { was_read = true; });
            if (only_deleted && st.int64(deleted) == 0) continue;
            if (only_read && !was_read) continue;
            if (old_enough(st.text(date), days, now)) old.push_back(st.int64(id));
        }
    }
    // Both statements were closed at the end of the block above, so no read of the messages is
    // still running when the rows go.
    return remove_rows(old);
}

// Answers from the cache until something that matters has changed. `data_version` moves when
// another connection commits, and the change total covers this connection's own writes, less the
// log and order rows that do not enter the figures.
Stats Store::stats() const {
    std::lock_guard g(lock_);
    const long long version = db_->int64("PRAGMA data_version").value_or(-1);
    const long long own = db_->total_changes() - uncounted_changes_;
    if (stats_cache_ && stats_cache_->data_version == version && stats_cache_->own_changes == own)
        return stats_cache_->stats;
    // The two marks were taken before counting: a commit by another process during the count
    // leaves an older version in the cache, and the next call counts again.
    Stats s = count_stats();
    stats_cache_ = StatsCache{version, own, s};
    return s;
}

Stats Store::count_stats() const {
    Stats s;
    s.calls = as_count(meta_value("calls"));
    s.last_caller = meta_value("last_caller");
    {
        // Counted in one pass; a message is unread while no reader is its recipient.
        auto st = db_->prepare("SELECT id, recipient, urgent, deleted FROM messages ORDER BY id");
        const int id = st.column("id"), recipient = st.column("recipient"), urgent = st.column("urgent"),
                  deleted = st.column("deleted");
        store_detail::ReadersCursor readers(*db_);
        while (st.step()) {
            // A deleted message enters only this figure, not the urgent or unread ones. Skipping
            // its readers is harmless, as the cursor passes over lower ids by itself.
            if (st.int64(deleted) != 0) {
                ++s.deleted;
                continue;
            }
            ++s.messages;
            if (st.int64(urgent) != 0) ++s.urgent;
            bool read = false;
            // The recipient's view stays valid because only the readers' statement is stepped
            // meanwhile.
            readers.readers_of(st.int64(id), [&](std::string_view call) { read = read || call == st.view(recipient); });
            if (!read) ++s.unread;
        }
    }
    s.board = db_->int64("SELECT count(*) FROM board").value_or(0);
    s.users = db_->int64("SELECT count(*) FROM users").value_or(0);
    s.banned = db_->int64("SELECT count(*) FROM users WHERE banned = 1").value_or(0);
    s.heard = db_->int64("SELECT count(*) FROM heard").value_or(0);
    auto st = db_->prepare("SELECT call, visits FROM users ORDER BY visits DESC, call LIMIT 5");
    while (st.step()) s.top.emplace_back(st.text(0), st.int64(1));
    return s;
}

// Depth of in_one_commit() calls on the current thread, above zero while their work runs; it is
// shared by all stores used on that thread.
thread_local int Store::commits_open_ = 0;

// Makes all writes in `work` one transaction, undone if it throws. A nested call joins the open
// transaction, and only the outermost one commits. The store lock is held throughout and must be
// recursive, since `work` may call other methods that take it.
void Store::in_one_commit(const std::function<void()>& work) {
    std::lock_guard g(lock_);
    // Declared before the transaction, so the depth drops only after the commit or rollback is
    // over.
    struct Open {
        Open() { ++commits_open_; }
        ~Open() { --commits_open_; }
    } open;
    store_detail::Transaction t(*db_);
    work();
    t.commit();
}

// Moves the write-ahead log into the database file and empties it. This can wait for other
// connections up to the busy timeout, with the store lock held.
void Store::checkpoint() {
    std::lock_guard g(lock_);
    try {
        db_->run("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception&) {
        // A checkpoint that cannot run now (the other process busy) simply waits for the next turn.
    }
}

std::string Store::backup(const std::string& path) {
    std::lock_guard g(lock_);
    store_detail::Db copy(path);
    sqlite3_backup* b = sqlite3_backup_init(copy.raw(), "main", db_->raw(), "main");
    // The backup calls record their errors on the destination connection, so the message is read
    // from `copy`.
    if (!b) store_detail::fail(copy.raw(), sqlite3_errcode(copy.raw()), "backup");
    // The whole copy in one step, inside one read of the source: other processes may go on
    // writing meanwhile and the copy is still one consistent picture.
    sqlite3_backup_step(b, -1);
    int rc = sqlite3_backup_finish(b);
    if (rc != SQLITE_OK) store_detail::fail(copy.raw(), rc, "backup");
    return path;
}

// Holding the lock over all five reads keeps other threads from changing the store between them;
// the methods called here take the same lock again.
Snapshot Store::d() const {
    std::lock_guard g(lock_);
    return {messages(), board(), users(), as_count(meta_value("calls")), meta_value("last_caller")};
}

}  // namespace azk
