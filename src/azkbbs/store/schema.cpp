// Opening the archive: journal settings, the tables, and the upgrade of older user tables.
#include <set>

#include "azkbbs/store.hpp"
#include "azkbbs/store/db.hpp"

namespace azk {

namespace {

// Column order matters: some inserts give values by position.
constexpr const char* TABLES[] = {
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, sender TEXT, "
    "recipient TEXT, subject TEXT, body TEXT, date TEXT, urgent INTEGER DEFAULT 0, "
    "deleted INTEGER DEFAULT 0, alerted TEXT DEFAULT NULL)",
    "CREATE TABLE IF NOT EXISTS reads (msg INTEGER, call TEXT, PRIMARY KEY (msg, call))",
    "CREATE TABLE IF NOT EXISTS hidden (msg INTEGER, call TEXT, PRIMARY KEY (msg, call))",
    "CREATE TABLE IF NOT EXISTS chiamate (chiave TEXT PRIMARY KEY, n INTEGER DEFAULT 0, "
    "quando REAL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS board (id INTEGER PRIMARY KEY AUTOINCREMENT, sender TEXT, "
    "text TEXT, date TEXT)",
    "CREATE TABLE IF NOT EXISTS users (call TEXT PRIMARY KEY, visits INTEGER DEFAULT 0, "
    "last TEXT DEFAULT '', pw TEXT DEFAULT '', key TEXT DEFAULT '', pending INTEGER DEFAULT 0, "
    "banned INTEGER DEFAULT 0, name TEXT DEFAULT '', qth TEXT DEFAULT '', lang TEXT DEFAULT '', "
    "enroll_at REAL DEFAULT 0, last_at REAL DEFAULT 0, profile TEXT DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT)",
    "CREATE TABLE IF NOT EXISTS heard (call TEXT PRIMARY KEY, first TEXT, last TEXT, "
    "count INTEGER DEFAULT 0, kind TEXT)",
    "CREATE TABLE IF NOT EXISTS log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT, kind TEXT, "
    "call TEXT, text TEXT)",
    "CREATE TABLE IF NOT EXISTS cmd (id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT, role TEXT, "
    "kind TEXT, arg TEXT)",
};

// The user columns added after the first four, in their order, with type and default.
constexpr const char* LATER_USER_COLUMNS[][2] = {
    {"key", "key TEXT DEFAULT ''"},         {"pending", "pending INTEGER DEFAULT 0"},
    {"banned", "banned INTEGER DEFAULT 0"}, {"name", "name TEXT DEFAULT ''"},
    {"qth", "qth TEXT DEFAULT ''"},         {"lang", "lang TEXT DEFAULT ''"},
    {"enroll_at", "enroll_at REAL DEFAULT 0"}, {"last_at", "last_at REAL DEFAULT 0"},
    {"profile", "profile TEXT DEFAULT ''"},
};

std::set<std::string> user_columns(const store_detail::Db& db) {
    std::set<std::string> names;
    auto st = db.prepare("PRAGMA table_info(users)");
    const int name = st.column("name");
    while (st.step()) names.insert(st.text(name));
    return names;
}

}  // namespace

Store::Store(const std::string& path) : path_(path), db_(std::make_unique<store_detail::Db>(path)) {
    db_->run("PRAGMA journal_mode=WAL");
    db_->run("PRAGMA journal_size_limit=4194304");
    for (const char* sql : TABLES) db_->run(sql);
    // The column list is read again before each addition, so a layout of any age ends the same.
    for (const auto& [name, definition] : LATER_USER_COLUMNS) {
        if (!user_columns(*db_).contains(name))
            db_->run(std::string("ALTER TABLE users ADD COLUMN ") + definition);
    }
}

Store::~Store() = default;

}  // namespace azk
