// A thin RAII layer over the SQLite C API, private to the archive: one connection, statements
// prepared from fixed SQL with every value bound as a parameter.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace azk::store_detail {

// Raises StoreError with SQLite's own description of the failure.
[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what);

class Stmt {
public:
    Stmt(sqlite3* db, std::string_view sql);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    void bind(int i, long long v);
    void bind(int i, int v) { bind(i, static_cast<long long>(v)); }
    void bind(int i, double v);
    void bind(int i, std::string_view v);
    void bind(int i, const std::string& v) { bind(i, std::string_view(v)); }
    void bind(int i, const char* v) { bind(i, std::string_view(v)); }
    void bind(int i, std::nullptr_t);
    void bind(int i, const std::optional<std::string>& v);

    // Binds the values to parameters 1, 2, ... in order.
    template <class... A>
    Stmt& bind_all(const A&... values) {
        int i = 1;
        (bind(i++, values), ...);
        return *this;
    }

    // True while a row is ready; false once the statement has run to its end.
    bool step();
    // Runs the statement to its end; answers the rows it changed.
    int run();

    // Index of a result column by its name (rows are read by name, resolved once per statement).
    int column(std::string_view name) const;
    bool is_null(int col) const;
    long long int64(int col) const;
    double real(int col) const;
    std::string text(int col) const;  // NULL reads as empty
    std::string_view view(int col) const;  // the same without a copy, valid until the next step

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class Db {
public:
    explicit Db(const std::string& path);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    sqlite3* raw() const { return db_; }
    Stmt prepare(std::string_view sql) const { return Stmt(db_, sql); }

    // Runs one statement with its parameters; answers the rows it changed.
    template <class... A>
    int run(std::string_view sql, const A&... values) const {
        Stmt st(db_, sql);
        st.bind_all(values...);
        return st.run();
    }

    // The first column of the first row, or nothing when there is no row.
    template <class... A>
    std::optional<long long> int64(std::string_view sql, const A&... values) const {
        Stmt st(db_, sql);
        st.bind_all(values...);
        if (!st.step() || st.is_null(0)) return std::nullopt;
        return st.int64(0);
    }
    template <class... A>
    std::optional<std::string> text(std::string_view sql, const A&... values) const {
        Stmt st(db_, sql);
        st.bind_all(values...);
        if (!st.step() || st.is_null(0)) return std::nullopt;
        return st.text(0);
    }

    long long last_id() const { return sqlite3_last_insert_rowid(db_); }
    // Rows changed through this connection since it opened.
    long long total_changes() const { return sqlite3_total_changes64(db_); }

    // Opens a write transaction at once, or answers false when another connection holds the write
    // lock right now: never waits for it, unlike every other statement. Ended by "COMMIT" or rollback().
    bool begin_write_now();
    // Undoes the open transaction; never throws, as it runs while an error is on its way out.
    void rollback() noexcept;

private:
    sqlite3* db_ = nullptr;
};

}  // namespace azk::store_detail
