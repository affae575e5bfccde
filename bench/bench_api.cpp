// The station's HTTP interface under wrk on loopback, next to what the machine allows:
//   - GET /api/status on an archive of 10 000 messages, and POST /api/message (rate limit off),
//     at 1, 16 and 64 connections: requests per second and p99 latency;
//   - the same wrk command against a bare cpp-httplib server answering a fixed body of the same
//     size, with the same one-request-per-connection handling;
//   - one durable SQLite single-row commit after another on the same disk (WAL, full sync).
//
//   build/bench/bench_api [--seconds 5]
//
// wrk is a Debian package; without it the benchmark stops and says how to install it.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "azkbbs/common.hpp"
#include "azkbbs/store.hpp"
#include "azkbbs/store/db.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using azk::store_detail::Db;
using azk::test::Process;
using azk::test::TempDir;

namespace {

struct Figures {
    double rps = 0;
    std::string p99;
    std::string errors;
};

// Runs a shell command and answers what it printed.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

Figures wrk(const std::string& url, int connections, int seconds, const std::string& script) {
    const int threads = std::min(connections, 2);
    std::string cmd = "wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                      std::to_string(seconds) + "s " + (script.empty() ? "" : "-s " + script + " ") + url + " 2>&1";
    const std::string out = run(cmd);
    Figures f;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+(\S+))"))) f.p99 = m[1];
    if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) f.errors += "non-2xx " + m[1].str();
    if (std::regex_search(out, m, std::regex(R"(Socket errors: ([^\n]+))"))) f.errors += " socket " + m[1].str();
    if (f.rps == 0) std::cerr << cmd << "\n" << out << "\n";
    return f;
}

// `n` messages in one transaction: a third to ALL, about one in two read.
void fill(const std::string& file, int n) {
    {
        azk::Store st(file);  // creates the layout
        st.user_register("IK0ABC");
    }
    Db raw(file);
    const std::string date = azk::Clock::format_now(azk::STORE_TIME);
    const std::string body(200, 'b');
    raw.run("BEGIN");
    for (int i = 1; i <= n; ++i) {
        raw.run("INSERT INTO messages (sender, recipient, subject, body, date, urgent, deleted) VALUES (?, ?, ?, ?, ?, ?, ?)",
                "IW" + std::to_string(i % 40), i % 3 == 0 ? std::string("ALL") : "IK" + std::to_string(i % 50),
                "subject " + std::to_string(i), body, date, i % 10 == 0 ? 1 : 0, i % 20 == 0 ? 1 : 0);
        if (i % 2 == 0) raw.run("INSERT INTO reads (msg, call) VALUES (?, ?)", i, "IK" + std::to_string(i % 50));
    }
    raw.run("COMMIT");
}

// Durable single-row commits per second on the disk of `dir`.
double commit_rate(const std::string& dir, int seconds) {
    Db raw(dir + "/raw.db");
    raw.run("PRAGMA journal_mode=WAL");
    raw.run("PRAGMA synchronous=FULL");
    raw.run("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY AUTOINCREMENT, x TEXT)");
    const std::string text(100, 'x');
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    long long n = 0;
    while (std::chrono::steady_clock::now() < end) {
        raw.run("INSERT INTO t (x) VALUES (?)", text);
        ++n;
    }
    return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void row(const std::string& what, int c, const Figures& f, double reference = 0) {
    char line[256];
    std::snprintf(line, sizeof line, "%-34s %4d %10.0f %10s %8s  %s", what.c_str(), c, f.rps, f.p99.c_str(),
                  reference > 0 ? (std::to_string(static_cast<int>(100 * f.rps / reference + 0.5)) + "%").c_str() : "",
                  f.errors.c_str());
    std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (run("command -v wrk").empty()) {
        std::cerr << "wrk is not installed; on Debian: sudo apt-get install wrk\n";
        return 2;
    }

    TempDir dir;
    fill((dir / "bbs.db").string(), 10000);
    const int port = azk::test::free_port(), tcp = azk::test::free_port();
    azk::test::write_file(dir / "bbs.conf", "[bbs]\ncall = BENCH\nlat = 41.64\nlon = 13.34\nport =\ntcp = " +
                                                std::to_string(tcp) + "\napi_port = " + std::to_string(port) +
                                                "\napi_bind = 127.0.0.1\napi_rate = 0\nannounce_port = 0\nnode_url =\n"
                                                "bulletins = no\n");
    Process station({azk::test::station_binary(), "--servizio", "--data", dir.str()});
    if (!station.wait_for_output("(HTTP)", 30s)) {
        std::cerr << station.output();
        return 1;
    }
    // The station logs every request: its output is read on, or the pipe would fill and stop it.
    std::optional<azk::test::OutputDrain> drain(std::in_place, station);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const azk::test::HttpAnswer status = azk::test::http_call(port, "/api/status");
    std::cout << "archive: " << status.body["messages"] << " messages not deleted; /api/status body "
              << status.text.size() << " bytes\n";

    // The bare server: the same library and connection handling, a fixed body of the same size.
    httplib::Server bare;
    bare.set_keep_alive_max_count(1);
    const std::string fixed(status.text.size(), 'x');
    bare.Get("/api/status", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(fixed, "application/json; charset=utf-8");
    });
    const int bare_port = bare.bind_to_any_port("127.0.0.1");
    std::thread bare_thread([&] { bare.listen_after_bind(); });

    const std::string script = (dir / "post.lua").string();
    azk::test::write_file(script, "wrk.method = \"POST\"\n"
                                  "wrk.body = '{\"to\": \"IK0ABC\", \"from\": \"IW0BBB\", \"subject\": \"bench\", "
                                  "\"text\": \"a message posted by the benchmark\"}'\n"
                                  "wrk.headers[\"Content-Type\"] = \"application/json\"\n");

    std::cout << "\n" << seconds << " s per run, wrk on loopback, one request per connection\n";
    std::cout << "what                               conn      req/s        p99  of ref.\n";
    for (int c : {1, 16, 64}) {
        const Figures ref = wrk("http://127.0.0.1:" + std::to_string(bare_port) + "/api/status", c, seconds, "");
        row("bare cpp-httplib, fixed body", c, ref);
        row("GET /api/status (10 000 messages)", c, wrk(base + "/api/status", c, seconds, ""), ref.rps);
    }
    // The disk is shared with whatever else the machine does: its commit rate is taken again right
    // before each POST run, and the POST compared with that.
    std::cout << "\n";
    for (int c : {1, 16, 64}) {
        const double commits = commit_rate(dir.str(), seconds);
        char line[128];
        std::snprintf(line, sizeof line, "%-34s %4d %10.0f", "durable SQLite commits, one row", 1, commits);
        std::cout << line << std::endl;
        row("POST /api/message", c, wrk(base + "/api/message", c, seconds, script), commits);
    }
    std::cout << "archive after the run: " << azk::test::http_call(port, "/api/status").body["messages"]
              << " messages\n";

    bare.stop();
    bare_thread.join();
    drain.reset();
    station.signal(SIGINT);
    station.wait(30s);
    return 0;
}
