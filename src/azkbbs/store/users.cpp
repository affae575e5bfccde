// Users, their visits and the keys of their radios through the enrollment cycle.
#include <algorithm>

#include "azkbbs/store.hpp"
#include "azkbbs/store/db.hpp"
#include "azkbbs/store/internal.hpp"

namespace azk {

using store_detail::now_text;
using store_detail::Stmt;

namespace {

// The profile is selected for every query, but UserColumns::read leaves it out and only
// Store::user fills it in.
constexpr const char* SELECT_USERS =
    "SELECT call, visits, last, pw, key, pending, banned, name, qth, lang, profile FROM users";

struct UserColumns {
    int call, visits, last, pw, key, pending, banned, name, qth, lang, profile;
    explicit UserColumns(const Stmt& st)
        : call(st.column("call")), visits(st.column("visits")), last(st.column("last")), pw(st.column("pw")),
          key(st.column("key")), pending(st.column("pending")), banned(st.column("banned")),
          name(st.column("name")), qth(st.column("qth")), lang(st.column("lang")),
          profile(st.column("profile")) {}

    // Leaves u.profile unset, so that a listing can be told from a single lookup, where the
    // profile is always set, even if empty.
    User read(const Stmt& st) const {
        User u;
        u.visits = st.int64(visits);
        u.last = st.text(last);
        u.pw = st.text(pw);
        u.key = st.text(key);
        u.pending = st.int64(pending) != 0;
        u.banned = st.int64(banned) != 0;
        u.name = st.text(name);
        u.qth = st.text(qth);
        u.lang = st.text(lang);
        return u;
    }
};

// The number of a temporary callsign (prefix, any case, then digits only); nothing otherwise.
std::optional<long long> temp_number(const std::string& call, const std::string& prefix) {
    // A call equal to the bare prefix has no number and is turned away here, so the digits below
    // are never empty.
    if (call.size() <= prefix.size() || lower(call.substr(0, prefix.size())) != lower(prefix)) return std::nullopt;
    const std::string digits = call.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Beyond 18 digits the number cannot be the lowest free one anyway.
    if (digits.size() > 18) return std::nullopt;
    // Eighteen digits always fit a long long, so this cannot overflow. Leading zeros drop out:
    // "TMP007" with prefix "TMP" gives 7.
    return std::stoll(digits);
}

}  // namespace

// An existing row is left untouched; a new one takes the table's defaults, with no visits and not
// pending.
void Store::ensure_user(const std::string& call) {
    std::lock_guard g(lock_);
    db_->run("INSERT OR IGNORE INTO users (call) VALUES (?)", call);
}

void Store::user_register(const std::string& call) {
    std::lock_guard g(lock_);
    // Takes lock_ a second time on this thread, which works because the mutex is recursive. Other
    // methods here rely on the same thing.
    ensure_user(call);
    // The legacy password column only ever holds an empty text: no secret is kept in clear.
    db_->run("UPDATE users SET pw = '' WHERE call = ?", call);
}

// Counts one visit and returns the new total with the time of the previous visit, empty for a
// newcomer. The user's row, the station's call counter and the last caller change in one
// transaction, so a failure midway leaves none of them changed.
Visit Store::user_visit(const std::string& call) {
    std::lock_guard g(lock_);
    store_detail::Transaction t(*db_);
    // Must come before the upsert, which overwrites this value.
    const std::string before = db_->text("SELECT last FROM users WHERE call = ?", call).value_or("");
    const double now = Clock::now();
    auto st = db_->prepare(
        "INSERT INTO users (call, visits, last, pw, last_at) VALUES (?, 1, ?, '', ?) "
        "ON CONFLICT (call) DO UPDATE SET visits = visits + 1, last = excluded.last, last_at = excluded.last_at "
        "RETURNING visits");
    st.bind_all(call, Clock::format(STORE_TIME, now), now);
    st.step();
    const long long visits = st.int64(0);
    st.run();
    // Meta values are text, so the counter goes through an integer and back: '41' becomes 42, then
    // '42'.
    db_->run("INSERT INTO meta (key, value) VALUES ('calls', '1') "
             "ON CONFLICT (key) DO UPDATE SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT)");
    meta_value("last_caller", call);
    t.commit();
    return {visits, before};
}

std::optional<User> Store::user(const std::string& call) const {
    std::lock_guard g(lock_);
    auto st = db_->prepare(std::string(SELECT_USERS) + " WHERE call = ?");
    st.bind_all(call);
    if (!st.step()) return std::nullopt;
    const UserColumns cols(st);
    User u = cols.read(st);
    u.profile = st.text(cols.profile);
    return u;
}

std::map<std::string, User> Store::users() const {
    std::lock_guard g(lock_);
    std::map<std::string, User> out;
    auto st = db_->prepare(SELECT_USERS);
    const UserColumns cols(st);
    while (st.step()) out.emplace(st.text(cols.call), cols.read(st));
    return out;
}

// Without hours every user is listed, with those never timed at the end. With hours only visits
// within that span count: 2.5 reaches back 9000 seconds. Equal times are ordered by call.
std::vector<Recent> Store::recenti(std::optional<double> hours) const {
    std::lock_guard g(lock_);
    std::vector<Recent> out;
    const char* order = " ORDER BY coalesce(last_at, 0) DESC, call";
    const std::string select = "SELECT call, last, visits, last_at FROM users";
    Stmt st = hours ? db_->prepare(select + " WHERE last_at > 0 AND last_at >= ?" + order)
                    : db_->prepare(select + order);
    if (hours) st.bind_all(Clock::now() - *hours * 3600);
    const int call = st.column("call"), last = st.column("last"), visits = st.column("visits"),
              last_at = st.column("last_at");
    while (st.step()) out.push_back({st.text(call), st.text(last), st.int64(visits), st.real(last_at)});
    return out;
}

bool Store::delete_user(const std::string& call) {
    std::lock_guard g(lock_);
    return db_->run("DELETE FROM users WHERE call = ?", call) > 0;
}

bool Store::user_delete(const std::string& call) { return delete_user(call); }

// Only changes an existing row: an unknown call is not created.
void Store::set_banned(const std::string& call, bool banned) {
    std::lock_guard g(lock_);
    db_->run("UPDATE users SET banned = ? WHERE call = ?", banned ? 1 : 0, call);
}

bool Store::is_banned(const std::string& call) const {
    std::lock_guard g(lock_);
    // An unknown call counts as not banned.
    return db_->int64("SELECT banned FROM users WHERE call = ?", call).value_or(0) != 0;
}

std::optional<bool> Store::is_banned_now(const std::string& call) const {
    // A read never waits for another connection's write lock (the archive is a WAL): only this
    // object's own users can hold it up.
    std::unique_lock g(lock_, std::try_to_lock);
    // Nothing means "cannot tell now", which the caller must keep apart from false. A thread that
    // already holds lock_ gets through, the mutex being recursive.
    if (!g.owns_lock()) return std::nullopt;
    return is_banned(call);
}

// An empty text is a value, not an absence: it clears the column, while nullopt keeps it.
void Store::set_user_info(const std::string& call, const std::optional<std::string>& name,
                          const std::optional<std::string>& qth, const std::optional<std::string>& lang) {
    std::lock_guard g(lock_);
    // An absent value binds NULL and leaves its column as it was.
    db_->run("UPDATE users SET name = coalesce(?, name), qth = coalesce(?, qth), lang = coalesce(?, lang) "
             "WHERE call = ?",
             name, qth, lang, call);
}

void Store::set_profile(const std::string& call, const std::string& profile) {
    std::lock_guard g(lock_);
    // An empty profile changes nothing and does not create the user; otherwise only the first
    // character is kept, in upper case.
    if (profile.empty()) return;
    ensure_user(call);
    db_->run("UPDATE users SET profile = ? WHERE call = ?", upper(utf8_prefix(profile, 1)), call);
}

// Finds the lowest number from 1 not in use with this prefix. With 1, 2 and 4 taken and width 3,
// prefix "TMP" gives "TMP003". It reserves nothing: two calls in a row give the same answer unless
// the first is enrolled in between, which take_call does under one lock.
std::string Store::next_call(const std::string& prefix, int width) const {
    std::lock_guard g(lock_);
    std::set<long long> taken;
    // A row with no visit and no enrollment under way does not hold its number, so that number can
    // be given out again.
    auto st = db_->prepare("SELECT call FROM users WHERE visits > 0 OR pending = 1");
    while (st.step())
        if (auto n = temp_number(st.text(0), prefix)) taken.insert(*n);
    long long n = 1;
    while (taken.contains(n)) ++n;
    std::string digits = std::to_string(n);
    // The width is a minimum: 1000 with width 3 stays "1000".
    if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
    return prefix + digits;
}

// Opens the cycle: the key is stored at once but stays pending, with its starting time, until
// enroll_commit confirms it, enroll_abort drops it or enroll_expire finds it too old.
void Store::enroll_begin(const std::string& call, const std::string& key) {
    std::lock_guard g(lock_);
    ensure_user(call);
    db_->run("UPDATE users SET key = ?, pending = 1, enroll_at = ? WHERE call = ?", key, Clock::now(), call);
}

// The key stays as enroll_begin stored it; only the pending mark and the starting time are
// cleared.
void Store::enroll_commit(const std::string& call) {
    std::lock_guard g(lock_);
    db_->run("UPDATE users SET pending = 0, enroll_at = 0 WHERE call = ?", call);
}

// Removes whole user rows, not just their keys. With 600 seconds at time 10000, enrollments begun
// before 9400 go. A pending row without a starting time is spared.
int Store::enroll_expire(double seconds) {
    std::lock_guard g(lock_);
    return db_->run("DELETE FROM users WHERE pending = 1 AND enroll_at > 0 AND enroll_at < ?",
                    Clock::now() - seconds);
}

// Does nothing once the enrollment is committed, because the row is no longer pending.
void Store::enroll_abort(const std::string& call) {
    std::lock_guard g(lock_);
    db_->run("DELETE FROM users WHERE call = ? AND pending = 1", call);
}

std::string Store::user_key(const std::string& call) const {
    std::lock_guard g(lock_);
    return db_->text("SELECT key FROM users WHERE call = ?", call).value_or("");
}

// The user's row and visits stay; only the key goes.
void Store::clear_key(const std::string& call) {
    std::lock_guard g(lock_);
    db_->run("UPDATE users SET key = '', pending = 0 WHERE call = ?", call);
}

// Sets a key outside the cycle: it is in force at once, and an enrollment under way ends, so
// enroll_expire no longer touches the row.
void Store::user_set_key(const std::string& call, const std::string& key) {
    std::lock_guard g(lock_);
    ensure_user(call);
    db_->run("UPDATE users SET key = ?, pending = 0, enroll_at = 0 WHERE call = ?", key, call);
}

}  // namespace azk
