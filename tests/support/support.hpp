// Helpers shared by the tests: temporary folders, running the real binary, loopback clients.
#pragma once

#include <filesystem>
#include <string>

namespace azk::test {

// A fresh folder under the system's temporary folder, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);

}  // namespace azk::test

#include <chrono>
#include <memory>
#include <cstdlib>
#include <optional>
#include <vector>
#include <sys/types.h>

namespace azk::test {

// A resource limit (setrlimit) for a child process, such as RLIMIT_NOFILE.
struct Limit {
    int resource;
    unsigned long long value;
};

// The real station binary run as a child process, its standard output and error collected.
class Process {
public:
    explicit Process(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
                     const std::vector<Limit>& limits = {});
    ~Process();  // kills the child if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Exit status once the child ended within `timeout`; nothing otherwise.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void signal(int sig);
    // Everything the child wrote so far (stdout and stderr, in arrival order).
    std::string output();
    // Waits until `text` shows in the output; false after `timeout`.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
    pid_t pid() const { return pid_; }

private:
    void drain(int wait_ms);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string out_;
    std::optional<int> status_;
};

// Reads a child's output on a thread of its own while it lives, so that a child that writes much
// (a station logging every step of a benchmark) never stops on a full pipe. Nothing else reads
// the Process meanwhile.
class OutputDrain {
public:
    explicit OutputDrain(Process& process);
    ~OutputDrain();
    OutputDrain(const OutputDrain&) = delete;
    OutputDrain& operator=(const OutputDrain&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The station key every test station and test user shares.
inline const std::string kKey = "ABCDEFGHJKLMNPQR";

// The path of the station binary of this build.
std::string station_binary();
// Installs this build's program and modules under `prefix` as the packages lay them out
// (`cmake --install`), and returns the installed program's path.
std::filesystem::path install_program(const std::filesystem::path& prefix);
// What emulates this machine when the tests run under an emulator (scripts/test-arch sets it: qemu's
// user mode), or empty. A few tests check what only a real kernel does for the program (its address
// space limit, which executable a process runs) and skip themselves there.
std::string emulator();
// The folder of the recorded files the tests read (tests/fixtures).
std::filesystem::path fixtures_dir();

// What a running process holds now: its threads, its open descriptors, its address space in bytes.
size_t threads_of(pid_t pid);
size_t descriptors_of(pid_t pid);
unsigned long long address_space_of(pid_t pid);

}  // namespace azk::test

namespace azk::test {

// A raw TCP client of a port on the loopback address, as a telnet user would type; every wait is
// bounded by its timeout. What arrives is kept in one buffer that the reads walk through.
class TcpClient {
public:
    // Connects, retrying for a few seconds while the server is still coming up. A receive buffer
    // in bytes (0 = the system's) makes a client that stops reading fill up sooner; `from` is the
    // loopback address to connect from (127.0.0.1 when empty).
    explicit TcpClient(int port, int receive_buffer = 0, const std::string& from = "");
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    void send(const std::string& bytes);
    void send_line(const std::string& line) { send(line + "\r\n"); }
    // Sends `chunk` over and over without ever waiting, until the peer has taken nothing for
    // `quiet` or `limit` has passed; answers the bytes sent.
    size_t flood(const std::string& chunk, std::chrono::milliseconds quiet, std::chrono::milliseconds limit);
    // The next `n` bytes, or fewer when the peer closed or nothing more came within `timeout`.
    std::string read(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads until `text` has arrived past what earlier reads consumed; false after `timeout`.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the peer closes its side within `timeout`.
    bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Everything received so far, and what came after the last read or wait.
    const std::string& received() const { return in_; }
    std::string unread() const { return in_.substr(mark_); }
    void close();

private:
    enum class Pump { data, quiet, closed };
    Pump pump(int wait_ms);
    int fd_ = -1;
    std::string in_;
    size_t mark_ = 0;
};

// A TCP port on loopback that is free right now.
int free_port();

}  // namespace azk::test

#include <nlohmann/json.hpp>

namespace azk::test {

// An answer of the station's HTTP interface: status, header block and body read as JSON
// (a body that is not JSON reads as null).
struct HttpAnswer {
    int status = 0;
    std::string head;
    nlohmann::json body;
    std::string text;  // the body as sent
    // The body's keys in the order they were sent.
    std::vector<std::string> keys() const;
};

// GET, or POST when `body` is given, through the station's own HTTP client (libcurl).
HttpAnswer http_call(int port, const std::string& target, const std::optional<std::string>& body = std::nullopt,
                     const std::vector<std::pair<std::string, std::string>>& headers = {});
// Sends `request` as it is on a fresh connection from `from` and reads until the server closes
// (at most 10 s).
HttpAnswer http_raw(int port, const std::string& request, const std::string& from = "");
// A POST of `json` written by hand, for what the HTTP client would not send.
std::string http_post_text(const std::string& target, const std::string& json);

}  // namespace azk::test

#include <memory>

namespace azk::test {

// The web-service stand-in (build/fake_web) as a child process on a free loopback port, serving
// the recorded answers of tests/fixtures/fake_web until the object goes, and the files of
// `download` under "/download/".
class FakeWeb {
public:
    explicit FakeWeb(const std::filesystem::path& download = {});
    // "http://127.0.0.1:<port>", the base address of every service it stands in for.
    const std::string& url() const { return url_; }
    // Replaces the answer recorded for `path` (e.g. "/v1/forecast").
    void answer(const std::string& path, const std::string& body);
    // "ok", "500", "hang", "malformed", "endless", "slow", "truncated" or "huge" for every route of
    // `service` ("meteo", "swpc", "ingv", "download", "tiles").
    void mode(const std::string& service, const std::string& mode);
    // The download `name` closes its connection after `bytes`, though it announces its whole length.
    void cut(const std::string& name, size_t bytes);
    // The request targets (path and query) that `path` received, oldest first.
    std::vector<std::string> requests(const std::string& path);
    // The most requests `path` was answering at one time.
    int busiest(const std::string& path);
    // Every route back to its recorded answer and "ok", with no requests seen.
    void reset();

private:
    std::unique_ptr<Process> process_;
    std::string url_;
};

}  // namespace azk::test

#include <string_view>

namespace azk::test {

// The tests' release key pair (tests/fixtures/aggiorna): its public half, 32 raw bytes, and an
// Ed25519 signature of `text` made with its private half.
std::string chiave_di_prova();
std::string firma_di_prova(std::string_view text);
// Puts on the download folder `dir` the executable of platform `p` with its version file and its
// signature by the tests' key (none when `signed_` is false).
void pubblica(const std::filesystem::path& dir, const std::string& p, const std::string& version,
              const std::string& program, bool signed_ = true);
// A program for this machine as the download site offers it: the first bytes of the running test
// program (which say what machine runs it) followed by `fill` up to `size` bytes.
std::string programma_di_prova(size_t size = 5 << 20, char fill = 'x');

}  // namespace azk::test

namespace azk::test {

// The central server's stand-in (build/fake_hub) as a child process on a free loopback port,
// until the object goes.
class FakeHub {
public:
    FakeHub();
    // "http://127.0.0.1:<port>", the station's node_url.
    const std::string& url() const { return url_; }
    // Everything the hub holds and saw: nodes, directory, results, acks, visits, mail, requests.
    nlohmann::json state();
    // Queues a job (or a mail item) for the node called `node`; answers it with its id.
    nlohmann::json job(const std::string& node, const nlohmann::json& job);
    nlohmann::json mail(const std::string& node, const nlohmann::json& item);
    // "ok", "401", "403", "409", "429", "500", "hang", "garbage" or "huge" for `path`, or every
    // route when empty.
    void mode(const std::string& mode, const std::string& path = "");
    // Forgets the node's token: its next call gets 401.
    void forget(const std::string& node);
    // Puts a callsign in the directory.
    void call(const nlohmann::json& entry);
    // Sets the poll interval the hub hands out and the public address it reports.
    void set(const nlohmann::json& values);
    // The requests of `path` seen so far, oldest first.
    std::vector<nlohmann::json> requests(const std::string& path);

private:
    std::string post(const std::string& target, const std::string& body);
    std::unique_ptr<Process> process_;
    std::string url_;
};

}  // namespace azk::test

#include <functional>

#include "azkbbs/config.hpp"

namespace azk {
class Engine;
}

namespace azk::test {

// The settings of an in-process test station: callsign TEST1, the radio searched for (none is
// found), no HTTP interface, no announce, no central server, no bulletins; `extra` on top.
azk::Conf station_conf(std::initializer_list<std::pair<std::string, azk::ConfValue>> extra = {});
// How many lines of the engine's log hold `part`.
size_t count_lines(const azk::Engine& e, const std::string& part);
// Polls `ok` until it holds or `limit` has passed; its last answer.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = std::chrono::seconds(10));

// An environment variable set for one test and put back after it.
class Variabile {
public:
    Variabile(const char* nome, const std::optional<std::string>& valore) : nome_(nome) {
        if (const char* v = std::getenv(nome)) prima_ = v;
        if (valore) ::setenv(nome, valore->c_str(), 1);
        else ::unsetenv(nome);
    }
    ~Variabile() {
        if (prima_) ::setenv(nome_, prima_->c_str(), 1);
        else ::unsetenv(nome_);
    }

private:
    const char* nome_;
    std::optional<std::string> prima_;
};

}  // namespace azk::test
