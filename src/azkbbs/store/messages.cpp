// Messages: storing, reading back with their readers, the per-user flags and the calls made.
#include <exception>

#include <nlohmann/json.hpp>

#include "azkbbs/store.hpp"
#include "azkbbs/store/db.hpp"
#include "azkbbs/store/internal.hpp"

namespace azk {

using store_detail::now_text;
using store_detail::Stmt;

namespace {

// MessageColumns looks these columns up by name, so their order here is free, but dropping one
// breaks every query built on this text. Callers append their own WHERE or ORDER BY.
constexpr const char* SELECT_MESSAGES =
    "SELECT id, sender, recipient, subject, body, date, urgent, deleted, alerted FROM messages";

// Column positions of a message query, looked up by name once per statement.
struct MessageColumns {
    int id, sender, recipient, subject, body, date, urgent, deleted, alerted;
    explicit MessageColumns(const Stmt& st)
        : id(st.column("id")), sender(st.column("sender")), recipient(st.column("recipient")),
          subject(st.column("subject")), body(st.column("body")), date(st.column("date")),
          urgent(st.column("urgent")), deleted(st.column("deleted")), alerted(st.column("alerted")) {}

    // Urgent and deleted are integers in the table, and anything but 0 counts as true. A NULL
    // alerted leaves the field unset, which keeps "never alerted" apart from an empty text.
    Message read(const Stmt& st) const {
        Message m;
        m.id = st.int64(id);
        m.from = st.text(sender);
        m.to = st.text(recipient);
        m.subject = st.text(subject);
        m.body = st.text(body);
        m.date = st.text(date);
        m.urgent = st.int64(urgent) != 0;
        m.deleted = st.int64(deleted) != 0;
        if (!st.is_null(alerted)) m.alerted = st.text(alerted);
        return m;
    }
};

}  // namespace

// One caller's message while it passes through the batch. It lives on the stack of add_message and
// refers to that caller's strings, so the pointer in batch_ is good only because the caller stays
// blocked until its message is dealt with.
struct Store::NewMessage {
    const std::string &sender, &to, &subject, &body;
    bool urgent;
    long long id = 0;
    std::exception_ptr failure;
    bool written = false;
};

long long Store::add_message(const std::string& sender, const std::string& to, const std::string& subject,
                             const std::string& body, bool urgent) {
    NewMessage m{sender, to, subject, body, urgent, 0, nullptr, false};
    // Queueing here could deadlock: this thread would wait for a batch writer that is itself
    // waiting for lock_.
    if (commits_open_ > 0) {
        // Inside in_one_commit: this thread holds the archive, and the message is part of its commit.
        std::lock_guard g(lock_);
        return insert_message(m);
    }
    // Messages that arrive while another one is being written wait, and the next of their callers
    // writes them all in one commit: one wait for the disk together instead of one each.
    std::unique_lock q(batch_lock_);
    batch_.push_back(&m);
    // Wakes either because another caller wrote this message or because nobody is writing. In the
    // second case the message is still in batch_, since a writer marks its whole batch written
    // before it clears batch_writing_ under the same lock. Say A is writing while B and C queue
    // up: when A ends, B may wake first, take both B and C, and leave C to find its message
    // written.
    batch_done_.wait(q, [&] { return m.written || !batch_writing_; });
    if (!m.written) {
        batch_writing_ = true;
        std::vector<NewMessage*> mine;
        mine.swap(batch_);
        // Released during the disk work so that new callers can queue for the next batch;
        // batch_writing_ keeps them from starting a write of their own.
        q.unlock();
        write_messages(mine);
        q.lock();
        for (NewMessage* each : mine) each->written = true;
        batch_writing_ = false;
        q.unlock();
        batch_done_.notify_all();
    }
    // A failure met by whichever thread wrote the batch surfaces here, in the caller who owns the
    // message.
    if (m.failure) std::rethrow_exception(m.failure);
    return m.id;
}

void Store::write_messages(const std::vector<NewMessage*>& batch) {
    std::lock_guard g(lock_);
    // A lone message skips the explicit transaction, as a single INSERT in SQLite is already its
    // own commit.
    if (batch.size() > 1) {
        try {
            store_detail::Transaction t(*db_);
            for (NewMessage* m : batch) m->id = insert_message(*m);
            t.commit();
            return;
        } catch (...) {
            // Nothing of the batch was kept: each message is written again on its own, so that
            // one message's failure stays its own. Nothing may leave here: the callers waiting
            // for this batch would wait for ever.
        }
    }
    // Ids set by a failed batch attempt are overwritten here, or are never returned because
    // failure is set.
    for (NewMessage* m : batch) {
        try {
            m->id = insert_message(*m);
        } catch (...) {
            m->failure = std::current_exception();
        }
    }
}

// Call it with lock_ held, as both callers do: the id is read back from the connection in a second
// step, and another insert in between would change it.
long long Store::insert_message(const NewMessage& m) {
    db_->run("INSERT INTO messages (sender, recipient, subject, body, date, urgent, deleted, alerted) "
             "VALUES (?, ?, ?, ?, ?, ?, 0, NULL)",
             m.sender, m.to, m.subject, m.body, now_text(STORE_TIME), m.urgent ? 1 : 0);
    return db_->last_id();
}

// Gives deleted messages too, with their flag set; leaving them out is up to the caller.
std::vector<Message> Store::messages() const {
    std::lock_guard g(lock_);
    std::vector<Message> out;
    auto st = db_->prepare(std::string(SELECT_MESSAGES) + " ORDER BY id");
    const MessageColumns cols(st);
    store_detail::ReadersCursor readers(*db_);
    while (st.step()) {
        // The reference and the lambda that captures it serve this turn only, because the next
        // emplace_back may move the vector's elements.
        Message& m = out.emplace_back(cols.read(st));
        readers.readers_of(m.id, [&m](std::string_view call) { m.read.emplace(call); });
    }
    return out;
}

// An unknown id gives nullopt, while a message marked deleted is still returned.
std::optional<Message> Store::message(long long n) const {
    std::lock_guard g(lock_);
    std::optional<Message> m;
    {
        auto st = db_->prepare(std::string(SELECT_MESSAGES) + " WHERE id = ?");
        st.bind_all(n);
        if (!st.step()) return std::nullopt;
        m = MessageColumns(st).read(st);
    }
    auto st = db_->prepare("SELECT call FROM reads WHERE msg = ?");
    st.bind_all(n);
    while (st.step()) m->read.insert(st.text(0));
    return m;
}

void Store::mark_read(long long n, const std::string& call) {
    std::lock_guard g(lock_);
    db_->run("INSERT OR IGNORE INTO reads (msg, call) VALUES (?, ?)", n, call);
}

// True only when the flag really changes: a second delete of the same message gives false.
bool Store::delete_message(long long n) {
    std::lock_guard g(lock_);
    return db_->run("UPDATE messages SET deleted = 1 WHERE id = ? AND deleted = 0", n) > 0;
}

bool Store::restore_message(long long n) {
    std::lock_guard g(lock_);
    return db_->run("UPDATE messages SET deleted = 0 WHERE id = ?", n) > 0;
}

int Store::remove_rows(const std::vector<long long>& ids) {
    std::lock_guard g(lock_);
    if (ids.empty()) return 0;
    // The attachments go first and the message last: an interrupted removal leaves the message
    // in place, so running it again finishes the job.
    const std::string list = nlohmann::json(ids).dump();
    // The ids travel as one bound JSON text such as [3,8], which json_each turns into rows, so one
    // statement serves a list of any length.
    db_->run("DELETE FROM reads WHERE msg IN (SELECT value FROM json_each(?))", list);
    db_->run("DELETE FROM hidden WHERE msg IN (SELECT value FROM json_each(?))", list);
    // Call records are keyed by text, so message 8 has the key "msg:8".
    db_->run("DELETE FROM chiamate WHERE chiave IN (SELECT 'msg:' || value FROM json_each(?))", list);
    // Only message rows count in the result, not the attachments removed before them.
    return db_->run("DELETE FROM messages WHERE id IN (SELECT value FROM json_each(?))", list);
}

bool Store::remove_message(long long n) { return remove_rows({n}) > 0; }

// Hides the message from this one call. When the call is also the recipient, in any case, the
// message is marked deleted for everybody; one addressed to ALL stays visible to the others.
bool Store::hide_message(long long n, const std::string& call) {
    std::lock_guard g(lock_);
    db_->run("INSERT OR IGNORE INTO hidden (msg, call) VALUES (?, ?)", n, call);
    db_->run("UPDATE messages SET deleted = 1 WHERE id = ? AND upper(recipient) = upper(?)", n, call);
    return true;
}

std::set<long long> Store::hidden_for(const std::string& call) const {
    std::lock_guard g(lock_);
    std::set<long long> ids;
    auto st = db_->prepare("SELECT msg FROM hidden WHERE call = ?");
    st.bind_all(call);
    while (st.step()) ids.insert(st.int64(0));
    return ids;
}

// Counts the messages to this call or to ALL that it has neither read nor hidden, and the urgent
// ones among them. With no matching row sum() gives NULL, which coalesce turns into 0.
Store::Waiting Store::waiting_for(const std::string& call) const {
    std::lock_guard g(lock_);
    auto st = db_->prepare(
        "SELECT count(*), coalesce(sum(urgent <> 0), 0) FROM messages m "
        "WHERE (recipient = 'ALL' OR recipient = ?1) AND deleted = 0 "
        "AND NOT EXISTS (SELECT 1 FROM reads r WHERE r.msg = m.id AND r.call = ?1) "
        "AND NOT EXISTS (SELECT 1 FROM hidden h WHERE h.msg = m.id AND h.call = ?1)");
    st.bind_all(call);
    Waiting w;
    if (st.step()) w = {st.int64(0), st.int64(1)};
    return w;
}

// A message stays open until its own recipient has read it; other readers make no difference.
long long Store::open_urgent() const {
    std::lock_guard g(lock_);
    auto st = db_->prepare(
        "SELECT count(*) FROM messages m WHERE urgent <> 0 AND deleted = 0 AND recipient <> 'ALL' "
        "AND NOT EXISTS (SELECT 1 FROM reads r WHERE r.msg = m.id AND r.call = m.recipient)");
    return st.step() ? st.int64(0) : 0;
}

void Store::set_alerted(long long n) {
    std::lock_guard g(lock_);
    db_->run("UPDATE messages SET alerted = ? WHERE id = ?", now_text(STORE_TIME), n);
}

ChiamataStato Store::chiamata_stato(const std::string& key) const {
    std::lock_guard g(lock_);
    auto st = db_->prepare("SELECT n, quando FROM chiamate WHERE chiave = ?");
    st.bind_all(key);
    if (!st.step()) return {};
    return {st.int64(st.column("n")), st.real(st.column("quando"))};
}

// The first call for a key stores n = 1; each later one adds 1 and replaces the time with the new
// one.
void Store::chiamata_segna(const std::string& key, double when) {
    std::lock_guard g(lock_);
    db_->run("INSERT INTO chiamate (chiave, n, quando) VALUES (?, 1, ?) "
             "ON CONFLICT (chiave) DO UPDATE SET n = n + 1, quando = excluded.quando",
             key, when);
}

}  // namespace azk
