// The station's archive bbs.db: messages, board, users and their radio keys, stations heard,
// the event log and the order queue the console leaves for the service.
//
// One Store is shared by every thread of a process; a second process (the console) may open
// another Store on the same file. Every public operation holds the store's recursive mutex.
// SQL failures (a file still busy after 10 s included) reach the caller as StoreError; a missing
// id is never an error: it gives std::nullopt or false.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace azk {

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Archive times carry no year: "%d/%m %H:%M" for messages, users and heard stations,
// "%d/%m" for notices, "%d/%m/%Y %H:%M:%S" for the log and the order queue.
inline constexpr const char* STORE_TIME = "%d/%m %H:%M";
inline constexpr const char* BOARD_DATE = "%d/%m";
inline constexpr const char* LOG_TIME = "%d/%m/%Y %H:%M:%S";
inline constexpr size_t LOG_TEXT_MAX = 200;  // characters of a log entry
inline constexpr long long LOG_WINDOW = 5000;  // the log keeps the newest LOG_WINDOW + 1 entries

struct Message {
    long long id = 0;
    std::string from;  // sender: a callsign, a network address or a source name
    std::string to;    // a callsign, "ALL" or a network address
    std::string subject;
    std::string body;
    std::string date;  // "%d/%m %H:%M"
    bool urgent = false;
    bool deleted = false;
    std::optional<std::string> alerted;  // time of the latest successful alert; none = never
    std::set<std::string> read;          // callsigns that have read it
};

struct Notice {
    long long id = 0;
    std::string from;
    std::string text;
    std::string date;  // "%d/%m"
};

struct User {
    long long visits = 0;
    std::string last;  // "%d/%m %H:%M" of the latest login, empty before the first
    std::string pw;    // legacy, always empty
    std::string key;   // radio key, empty when not enrolled
    bool pending = false;  // enrollment on trial
    bool banned = false;
    std::string name;
    std::string qth;
    std::string lang;
    std::optional<std::string> profile;  // set by user(), absent in the users() map
};

// One entry of recenti().
struct Recent {
    std::string call;
    std::string last;
    long long visits = 0;
    double last_at = 0;  // seconds since the epoch, 0 when never recorded
};

struct Heard {
    std::string call;
    std::string first;  // "%d/%m %H:%M"
    std::string last;
    long long count = 0;
    std::string kind;  // "session", "login" or "BBS"
};

struct LogEntry {
    long long id = 0;
    std::string ts;  // "%d/%m/%Y %H:%M:%S"
    std::string kind;
    std::string call;
    std::string text;
};

// An order the console leaves for the service.
struct Order {
    long long id = 0;
    std::string kind;
    std::string arg;
    std::string ts;
};

struct Stats {
    long long calls = 0;
    std::string last_caller;
    long long messages = 0;  // not deleted
    long long deleted = 0;
    long long urgent = 0;  // urgent and not deleted
    long long unread = 0;  // not deleted, not read by its recipient (ALL counts always)
    long long board = 0;
    long long users = 0;
    long long banned = 0;
    long long heard = 0;
    std::vector<std::pair<std::string, long long>> top;  // up to five (callsign, visits), most first
};

// One consistent picture of the archive for the screens and the console.
struct Snapshot {
    std::vector<Message> messages;
    std::vector<Notice> board;
    std::map<std::string, User> users;
    long long calls = 0;
    std::string last_caller;
};

// Calls already made on the air for one key ("msg:<id>" or "call:<callsign>").
struct ChiamataStato {
    long long n = 0;
    double quando = 0;  // seconds since the epoch of the latest
};

// What user_visit answers.
struct Visit {
    long long visits = 0;
    std::string last;  // the login time before this visit, empty for a first visit
};

// Message and User carry optional fields and the set of readers ("read": {callsign: true}); the
// other records map field for field. A missing field reads as its default.
void to_json(nlohmann::json& j, const Message& m);
void from_json(const nlohmann::json& j, Message& m);
void to_json(nlohmann::json& j, const User& u);
void from_json(const nlohmann::json& j, User& u);
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Notice, id, from, text, date)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Recent, call, last, visits, last_at)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Heard, call, first, last, count, kind)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(LogEntry, id, ts, kind, call, text)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Order, id, kind, arg, ts)
// "top" is an array of [callsign, visits].
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Stats, calls, last_caller, messages, deleted, urgent, unread, board,
                                                users, banned, heard, top)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Snapshot, messages, board, users, calls, last_caller)

namespace store_detail {
class Db;
}

class Store {
public:
    // Opens (or creates) the archive at `path` and brings its layout up to date.
    explicit Store(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& path() const { return path_; }

    // --- Messages (callsigns compared exactly unless stated otherwise) ---
    // Answers the new message's number once it is on disk. Callers at the same moment share
    // one commit.
    long long add_message(const std::string& sender, const std::string& to,
                          const std::string& subject, const std::string& body, bool urgent = false);
    std::vector<Message> messages() const;  // ascending id, deleted ones included
    std::optional<Message> message(long long n) const;
    void mark_read(long long n, const std::string& call);
    bool delete_message(long long n);   // false when missing or already deleted
    bool restore_message(long long n);  // false when missing
    bool remove_message(long long n);   // for good, with its reads, hidden and call rows
    // Always true; hidden for `call`, and deleted when `call` is its recipient (any case).
    bool hide_message(long long n, const std::string& call);
    std::set<long long> hidden_for(const std::string& call) const;
    // What waits for `call`: messages to it or to ALL, not deleted, not read and not hidden by it.
    // Counted in the archive, so a menu never loads message bodies to show two numbers.
    struct Waiting {
        long long fresh = 0, urgent = 0;
    };
    Waiting waiting_for(const std::string& call) const;
    // Urgent personal messages, not deleted, that their recipient has not read yet.
    long long open_urgent() const;
    void set_alerted(long long n);
    ChiamataStato chiamata_stato(const std::string& key) const;
    void chiamata_segna(const std::string& key, double when);

    // --- Board ---
    void add_board(const std::string& sender, const std::string& text);
    std::vector<Notice> board() const;
    void clear_board();

    // --- Bookkeeping ---
    std::string meta_value(const std::string& key) const;  // empty when absent
    std::string meta_value(const std::string& key, const std::string& value);  // stores, returns value
    // Number of messages removed for good. days 0 = every message counts as old.
    int purge(int days = 0, bool only_deleted = false, bool only_read = false);
    // Counted again only when the archive changed since the last count, in this process or in
    // another one, so a caller may poll it freely.
    Stats stats() const;
    void checkpoint();  // truncating WAL checkpoint; failures ignored
    // What `work` writes through this store goes out in one commit: one wait for the disk, and
    // another process sees all of it or none. A failure inside leaves nothing of it.
    void in_one_commit(const std::function<void()>& work);
    std::string backup(const std::string& path);  // online copy of the live archive; returns path
    Snapshot d() const;

    // --- Users ---
    void user_register(const std::string& call);  // the legacy password column stays empty
    Visit user_visit(const std::string& call);
    std::optional<User> user(const std::string& call) const;
    std::map<std::string, User> users() const;  // records without profile
    std::vector<Recent> recenti(std::optional<double> hours = std::nullopt) const;
    bool delete_user(const std::string& call);
    bool user_delete(const std::string& call);
    void set_banned(const std::string& call, bool banned);
    bool is_banned(const std::string& call) const;
    // The same, only when it can be read at once: nothing while another thread uses this object.
    std::optional<bool> is_banned_now(const std::string& call) const;
    void set_user_info(const std::string& call, const std::optional<std::string>& name,
                       const std::optional<std::string>& qth = std::nullopt,
                       const std::optional<std::string>& lang = std::nullopt);
    void set_profile(const std::string& call, const std::string& profile);

    // --- Keys and enrollment ---
    std::string next_call(const std::string& prefix = "NC", int width = 4) const;
    // next_call and a trial row for it (key still empty) in one locked step, so that two radios
    // enrolling at the same moment are never offered the same number.
    std::string take_call(const std::string& prefix = "NC", int width = 4);
    void enroll_begin(const std::string& call, const std::string& key);
    void enroll_commit(const std::string& call);
    int enroll_expire(double seconds);
    void enroll_abort(const std::string& call);
    std::string user_key(const std::string& call) const;  // empty when none
    void clear_key(const std::string& call);
    void user_set_key(const std::string& call, const std::string& key);

    // --- Heard list ---
    void heard(const std::string& call, const std::string& kind = "session");
    // The same, only when it can be written at once: false, and nothing written, while another
    // thread uses this object or another connection holds the write lock. For the thread that
    // reads the air, which must never wait for the archive.
    bool heard_now(const std::string& call, const std::string& kind);
    std::vector<Heard> heard() const;  // most recent first
    void clear_heard();
    bool drop_heard(const std::string& call);

    // --- Event log ---
    struct EventRow {
        std::string kind, call, text;
        double when = 0;  // seconds since the epoch
    };
    // Writes the rows in one transaction when the archive's write lock is free right now; false,
    // with nothing written, when another process holds it. Never waits for the lock.
    bool log_events_now(const std::vector<EventRow>& rows);
    std::vector<LogEntry> log_after(long long last_id = 0, int limit = 300) const;
    void prune_log(const std::string& kind = "usb", int keep = 1500);

    // --- Order queue ---
    void push_cmd(const std::string& role, const std::string& kind, const std::string& arg = "");
    // The orders of `role`, oldest first; each one is handed out once only, even to two
    // processes popping at the same time.
    std::vector<Order> pop_cmds(const std::string& role);

    // --- Unanswered alert calls (in memory, per process) ---
    int alert_fail(const std::string& call) const;  // 0 when none
    int alert_fail_add(const std::string& call);    // the new count
    void alert_fail_clear(const std::string& call);

private:
    // Removes messages for good with their reads, hidden and call rows; answers how many went.
    int remove_rows(const std::vector<long long>& ids);
    void ensure_user(const std::string& call);
    // A message waiting in add_message, its number or failure once written.
    struct NewMessage;
    void write_messages(const std::vector<NewMessage*>& batch);  // in one commit when it can
    long long insert_message(const NewMessage& m);

    std::string path_;
    mutable std::recursive_mutex lock_;
    // Messages waiting for the caller that writes for all of them (add_message).
    std::mutex batch_lock_;
    std::condition_variable batch_done_;
    std::vector<NewMessage*> batch_;
    bool batch_writing_ = false;
    // in_one_commit calls this thread is inside: its messages are written at once, not batched.
    static thread_local int commits_open_;
    std::unique_ptr<store_detail::Db> db_;
    std::map<std::string, int> alert_fail_;
    // The last counts with the archive's version when they were made: SQLite's data_version
    // (commits of other connections) and this connection's own total of changed rows, less the
    // rows of tables no counter looks at (the event log, the orders), which change all the time.
    struct StatsCache {
        long long data_version = -1, own_changes = -1;
        Stats stats;
    };
    mutable std::optional<StatsCache> stats_cache_;
    long long uncounted_changes_ = 0;
    Stats count_stats() const;
    // Runs `work`, a change to tables outside the counters, under the archive's lock.
    template <class Work>
    auto uncounted(Work&& work);
};

}  // namespace azk
