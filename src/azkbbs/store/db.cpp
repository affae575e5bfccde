/*
 * Wraps one SQLite connection, its statements and its transactions in objects that release them on
 * every path, and turns SQLite errors into StoreError. A statement is prepared or taken from the
 * connection's kept ones, bound, stepped and read, then given back or finalized by its destructor.
 * The connection is opened without SQLite's own mutex, so callers must serialise its use, as Store
 * does with its lock. Statements have to be gone before their connection is.
 */
#include "azkbbs/store/db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "azkbbs/store.hpp"

namespace azk::store_detail {

namespace {
// A statement that finds the file locked by the other process waits this long, then fails.
constexpr int BUSY_TIMEOUT_MS = 10000;
}  // namespace

// With a connection the text comes from its latest error and `rc` is not used, so call this before
// another SQLite call on it can replace that error.
void fail(sqlite3* db, int rc, std::string_view what) {
    std::string msg = "sqlite: ";
    msg += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    msg += " (";
    msg += what;
    msg += ")";
    throw StoreError(msg);
}

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) fail(db, rc, sql);
}

// Takes the kept statement out of its slot and leaves null there, so a second use of the same SQL
// while the first is running prepares its own. Once KEPT_MAX texts are held, a new one gets no
// slot and is finalized after use. `slot_` points into `kept_`, so entries must not move or vanish
// meanwhile.
Stmt::Stmt(const Db& db, std::string_view sql) : db_(db.db_) {
    auto it = db.kept_.find(sql);
    if (it == db.kept_.end() && db.kept_.size() < Db::KEPT_MAX) it = db.kept_.emplace(sql, nullptr).first;
    if (it != db.kept_.end()) {
        slot_ = &it->second;
        std::swap(stmt_, *slot_);
    }
    if (stmt_) return;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                                nullptr);
    if (rc != SQLITE_OK) fail(db_, rc, sql);
}

Stmt::~Stmt() {
    // Of two statements with the same SQL, the first to finish fills the slot and the other is
    // finalized.
    if (slot_ && !*slot_) {
        // Reset ends the statement's read of the file; nothing stays bound to the next use.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        *slot_ = stmt_;
    } else {
        sqlite3_finalize(stmt_);
    }
}

void Stmt::bind(int i, long long v) {
    int rc = sqlite3_bind_int64(stmt_, i, v);
    if (rc != SQLITE_OK) fail(db_, rc, "bind");
}

void Stmt::bind(int i, double v) {
    int rc = sqlite3_bind_double(stmt_, i, v);
    if (rc != SQLITE_OK) fail(db_, rc, "bind");
}

void Stmt::bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so `v` need not outlive the call.
    int rc = sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) fail(db_, rc, "bind");
}

void Stmt::bind(int i, std::nullptr_t) {
    int rc = sqlite3_bind_null(stmt_, i);
    if (rc != SQLITE_OK) fail(db_, rc, "bind");
}

void Stmt::bind(int i, const std::optional<std::string>& v) {
    if (v)
        bind(i, std::string_view(*v));
    else
        bind(i, nullptr);
}

bool Stmt::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The reset ends the failed execution but keeps its error on the connection for fail() to
    // report.
    sqlite3_reset(stmt_);
    fail(db_, rc, sqlite3_sql(stmt_));
}

// Steps past any rows without reading them. The count has meaning only for INSERT, UPDATE and
// DELETE; after other statements SQLite still reports the earlier one.
int Stmt::run() {
    while (step()) {
    }
    return sqlite3_changes(db_);
}

int Stmt::column(std::string_view name) const {
    int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i)
        if (name == sqlite3_column_name(stmt_, i)) return i;
    throw StoreError("sqlite: no column " + std::string(name));
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

long long Stmt::int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Stmt::real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::text(int col) const { return std::string(view(col)); }

std::string_view Stmt::view(int col) const {
    // The text is fetched before its length, because the fetch may convert the value and the
    // length must be that of the converted form.
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    if (!p) return {};
    return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

Db::Db(const std::string& path) {
    // SQLite makes a new archive writable by its owner alone (0644 less the umask), and its
    // write-ahead log and index with the archive's mode. Made here first, the umask alone decides:
    // under the service's 0007 a sysop of the station's group can give orders through the archive.
    if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); fd >= 0) ::close(fd);
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // A failed open can still leave a handle, and the destructor does not run when a constructor
    // throws, so it is closed here, after its message has been copied.
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        throw StoreError("sqlite: " + msg + " (" + path + ")");
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
}

// Inside an open transaction this object stays passive, and the outer one decides. Otherwise
// IMMEDIATE takes the write lock at the start, so waiting for another writer happens before any
// work is done.
Transaction::Transaction(Db& db) : db_(db) {
    if (!sqlite3_get_autocommit(db_.raw())) return;
    db_.run("BEGIN IMMEDIATE");
    open_ = true;
}

Transaction::~Transaction() {
    if (open_) db_.rollback();
}

void Transaction::commit() {
    if (!open_) return;
    // If COMMIT throws, `open_` is still true and the destructor rolls back.
    db_.run("COMMIT");
    open_ = false;
}

Db::~Db() {
    // A slot may hold null, which finalize ignores. With statements left over, the close would be
    // put off until they were finalized.
    for (auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

bool Db::begin_write_now() {
    // No timeout means an immediate answer; the usual one is restored whatever the outcome. Any
    // failure answers false, including a transaction already open on this connection.
    sqlite3_busy_timeout(db_, 0);
    const bool taken = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
    return taken;
}

// The result is ignored: after some errors SQLite has already rolled back by itself, and this
// statement then merely fails.
void Db::rollback() noexcept { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

}  // namespace azk::store_detail
