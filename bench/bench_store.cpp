// Archive speed on 1 000, 10 000 and 100 000 messages, next to SQLite's own commit rate on the
// same disk and, for the whole list of messages, next to a bare SQLite read of the same rows.
// Files live in a fresh folder under /tmp, removed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "azkbbs/common.hpp"
#include "azkbbs/store.hpp"
#include "azkbbs/store/db.hpp"

using namespace azk;
using store_detail::Db;

namespace {

std::filesystem::path& folder() {
    static std::filesystem::path dir = [] {
        std::string tmpl = "/tmp/azk-bench-XXXXXX";
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

// Adds `n` messages in one transaction: a third to ALL, one in ten urgent, one in twenty deleted,
// about one and a half reads each. `days_back` dates them in the past.
void fill(const std::string& file, int n, int days_back = 0) {
    Db raw(file);
    const std::string date = Clock::format(STORE_TIME, Clock::now() - days_back * 86400.0);
    const std::string body(300, 'b');
    raw.run("BEGIN");
    for (int i = 0; i < n; ++i) {
        const std::string to = i % 3 == 0 ? "ALL" : "IZ" + std::to_string(i % 50);
        raw.run("INSERT INTO messages (sender, recipient, subject, body, date, urgent, deleted) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)",
                "IK" + std::to_string(i % 40), to, "subject " + std::to_string(i), body, date, i % 10 == 0 ? 1 : 0,
                i % 20 == 0 ? 1 : 0);
        const long long id = raw.last_id();
        if (i % 2 == 0) raw.run("INSERT INTO reads (msg, call) VALUES (?, ?)", id, to);
        raw.run("INSERT INTO reads (msg, call) VALUES (?, ?)", id, "IW" + std::to_string(i % 7));
    }
    raw.run("COMMIT");
}

// One archive per size, built once and shared by the benchmarks of that size.
std::map<int, std::unique_ptr<Store>> stores;

Store& archive(int n) {
    auto& st = stores[n];
    if (!st) {
        const std::string file = (folder() / ("bbs" + std::to_string(n) + ".db")).string();
        st = std::make_unique<Store>(file);
        fill(file, n);
        for (int u = 0; u < 60; ++u) {
            st->user_register("IZ" + std::to_string(u));
            for (int v = 0; v < u % 4; ++v) st->user_visit("IZ" + std::to_string(u));
        }
        st->checkpoint();
    }
    return *st;
}

void BM_messages(benchmark::State& state) {
    Store& st = archive(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(st.messages());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The reference of `messages()`: the same rows and their readers read with SQLite's own calls on a
// connection of its own, each text copied into a string, as any program that lists them must.
void BM_sqlite_messages_raw(benchmark::State& state) {
    const std::string file = archive(static_cast<int>(state.range(0))).path();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        state.SkipWithError("cannot open the archive");
        sqlite3_close(db);
        return;
    }
    struct Row {
        long long id;
        std::string from, to, subject, body, date, alerted;
        bool urgent, deleted;
        std::vector<std::string> read;
    };
    auto text = [](sqlite3_stmt* st, int col) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
        return t ? std::string(t, static_cast<size_t>(sqlite3_column_bytes(st, col))) : std::string();
    };
    for (auto _ : state) {
        std::vector<Row> rows;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT id, sender, recipient, subject, body, date, urgent, deleted, alerted "
                               "FROM messages ORDER BY id", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW)
            rows.push_back({sqlite3_column_int64(st, 0), text(st, 1), text(st, 2), text(st, 3), text(st, 4),
                            text(st, 5), text(st, 8), sqlite3_column_int(st, 6) != 0, sqlite3_column_int(st, 7) != 0,
                            {}});
        sqlite3_finalize(st);
        sqlite3_prepare_v2(db, "SELECT msg, call FROM reads ORDER BY msg", -1, &st, nullptr);
        size_t at = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            const long long msg = sqlite3_column_int64(st, 0);
            while (at < rows.size() && rows[at].id < msg) ++at;
            if (at < rows.size() && rows[at].id == msg) rows[at].read.push_back(text(st, 1));
        }
        sqlite3_finalize(st);
        benchmark::DoNotOptimize(rows);
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_stats(benchmark::State& state) {
    Store& st = archive(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(st.stats());
}

void BM_add_message(benchmark::State& state) {
    Store& st = archive(static_cast<int>(state.range(0)));
    std::vector<long long> added;
    for (auto _ : state) added.push_back(st.add_message("IK1AAA", "IZ1BBB", "bench", std::string(300, 'x'), false));
    state.SetItemsProcessed(state.iterations());
    // Untimed: leave the archive as it was for the other benchmarks of this size.
    for (long long id : added) st.remove_message(id);
}

// A purge that finds nothing old: the cost of reading and dating every message.
void BM_purge_scan(benchmark::State& state) {
    Store& st = archive(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(st.purge(30));
}

// A purge that removes one message in a hundred (40 days old) with their reads.
void BM_purge_remove(benchmark::State& state) {
    Store& st = archive(static_cast<int>(state.range(0)));
    const int old = static_cast<int>(state.range(0) / 100);
    for (auto _ : state) {
        state.PauseTiming();
        fill(st.path(), old, 40);
        state.ResumeTiming();
        if (st.purge(30) != old) state.SkipWithError("purge removed a different number");
    }
}

// SQLite alone: one single-row INSERT per commit, autocommit, WAL, default durability.
void BM_sqlite_insert_commit(benchmark::State& state) {
    const std::string file = (folder() / "raw.db").string();
    Db raw(file);
    raw.run("PRAGMA journal_mode=WAL");
    raw.run("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY AUTOINCREMENT, x TEXT)");
    const std::string text(300, 'x');
    for (auto _ : state) raw.run("INSERT INTO t (x) VALUES (?)", text);
    state.SetItemsProcessed(state.iterations());
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_messages)->Apply(sizes);
BENCHMARK(BM_sqlite_messages_raw)->Apply(sizes);
BENCHMARK(BM_stats)->Apply(sizes);
BENCHMARK(BM_add_message)->Apply(sizes)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_purge_scan)->Apply(sizes);
BENCHMARK(BM_purge_remove)->Apply(sizes)->Iterations(5);
BENCHMARK(BM_sqlite_insert_commit)->Iterations(300)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stores.clear();
    std::error_code ec;
    std::filesystem::remove_all(folder(), ec);
    return 0;
}
