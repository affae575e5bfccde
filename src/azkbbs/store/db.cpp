#include "azkbbs/store/db.hpp"

#include <cstring>

#include "azkbbs/store.hpp"

namespace azk::store_detail {

namespace {
// A statement that finds the file locked by the other process waits this long, then fails.
constexpr int BUSY_TIMEOUT_MS = 10000;
}  // namespace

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

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

void Stmt::bind(int i, long long v) {
    int rc = sqlite3_bind_int64(stmt_, i, v);
    if (rc != SQLITE_OK) fail(db_, rc, "bind");
}

void Stmt::bind(int i, double v) {
    int rc = sqlite3_bind_double(stmt_, i, v);
    if (rc != SQLITE_OK) fail(db_, rc, "bind");
}

void Stmt::bind(int i, std::string_view v) {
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
    sqlite3_reset(stmt_);
    fail(db_, rc, sqlite3_sql(stmt_));
}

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
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    if (!p) return {};
    return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

Db::Db(const std::string& path) {
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        throw StoreError("sqlite: " + msg + " (" + path + ")");
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
}

Db::~Db() { sqlite3_close_v2(db_); }

bool Db::begin_write_now() {
    sqlite3_busy_timeout(db_, 0);
    const bool taken = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
    return taken;
}

void Db::rollback() noexcept { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

}  // namespace azk::store_detail
