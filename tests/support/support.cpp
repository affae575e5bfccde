/*
 * Starts real child programs and loopback connections for the tests and turns what comes back into
 * plain values. A Process gathers its child's output through a pipe; FakeWeb and FakeHub each own
 * one, learn its address from the first line it prints, and then steer it by HTTP requests.
 * TcpClient appends what arrives to one buffer and moves a mark over the part already consumed,
 * and http_raw is built on it. The waits are bounded by deadlines on the steady clock, and
 * failures to set something up are thrown as runtime_error.
 */
#include "support/support.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace azk::test {

namespace {

// No test reaches the public bulletin services or the download site: a station or bulletins object made by a test
// that did not point them at fake_web finds nothing listening on loopback instead.
const bool bulletin_services_on_loopback = [] {
    // The last argument 0 keeps a value already in the environment, so a run can still choose its
    // own address. The bool exists only to make this run during static initialisation, ahead of
    // the tests.
    for (const char* variable : {"AZK_BBS_METEO_URL", "AZK_BBS_SWPC_URL", "AZK_BBS_INGV_URL", "AZK_BBS_SITO"})
        setenv(variable, "http://127.0.0.1:9", 0);
    return true;
}();

}  // namespace

TempDir::TempDir() {
    // mkdtemp overwrites the six X's in place with a unique suffix, so it needs a writable string,
    // and path_ takes the string only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "azk-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The overload with an error_code reports a failed removal without throwing, which a
    // destructor must not do.
    std::filesystem::remove_all(path_, ec);
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, the same as an
// empty file.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole content. The parent folder must already exist, since opening the stream does
// not create it.
void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace azk::test

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace azk::test {

std::string station_binary() { return AZK_BBS_BIN; }

std::filesystem::path install_program(const std::filesystem::path& prefix) {
    // The single quotes keep paths with spaces whole in the shell. Only standard output is
    // discarded, so cmake's error messages still reach the test log.
    const std::string command = std::string("'") + AZK_CMAKE + "' --install '" + AZK_BUILD_DIR + "' --prefix '" +
                                prefix.string() + "' > /dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    return prefix / "bin" / "azk_bbs";
}

std::string emulator() {
    const char* e = std::getenv("AZK_TEST_EMULATOR");
    return e ? e : "";
}

std::filesystem::path fixtures_dir() { return AZK_FIXTURES; }

// Counts without throwing: a folder that is missing or vanishes midway, as /proc entries do when a
// process ends, just stops the count, so a process already gone gives 0.
static size_t entries_in(const std::filesystem::path& dir) {
    std::error_code ec;
    size_t n = 0;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

size_t threads_of(pid_t pid) { return entries_in("/proc/" + std::to_string(pid) + "/task"); }

// When asked about the calling process itself, the count includes the descriptor that the
// directory iteration holds open.
size_t descriptors_of(pid_t pid) { return entries_in("/proc/" + std::to_string(pid) + "/fd"); }

unsigned long long address_space_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The kernel gives the figure in kB after a label of 7 characters: "VmSize:    5120 kB" leaves
    // "    5120 kB", stoull skips the blanks and stops at the unit, and 5120 * 1024 gives 5242880.
    // A process without such a line, or already gone, gives 0.
    while (std::getline(in, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// args[0] must be the path of the program, since execv does not search PATH; a relative one is
// resolved after the change to `cwd`. A failure in the child after the fork does not throw here:
// it shows up as exit status 127.
Process::Process(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                 const std::vector<Limit>& limits) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Both streams share one pipe, which is what keeps their output in arrival order.
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        // _exit, not exit: the child is a copy of the test program and must not run its exit
        // handlers or flush its buffered output a second time.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        for (const Limit& l : limits) {
            struct rlimit r;
            if (getrlimit(l.resource, &r) != 0) _exit(127);
            // Only the soft limit changes. A value above the inherited hard limit makes setrlimit
            // fail, and the child ends with 127.
            r.rlim_cur = static_cast<rlim_t>(l.value);
            if (setrlimit(l.resource, &r) != 0) _exit(127);
        }
        // A test runner may block signals; the child starts from a clean mask.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent gives up its copy of the write end; while it held one, the pipe would not report
    // its end after the child is gone.
    close(fds[1]);
    out_fd_ = fds[0];
    // drain reads until nothing is left, so an empty pipe has to answer with an error instead of
    // blocking.
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
}

Process::~Process() {
    // A status already collected means the child was reaped and its pid may belong to another
    // process, so it is signalled only without one. The waitpid after the kill keeps a zombie from
    // staying behind.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
}

// Waits up to `wait_ms` for the first bytes, then takes whatever is there without waiting again; 0
// just empties the pipe.
void Process::drain(int wait_ms) {
    struct pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = read(out_fd_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(n));
}

// Keeps reading while it waits, because a child blocked on a full pipe would not end. The status
// is remembered, so later calls answer at once and do not wait on a reaped pid. Even a zero
// timeout checks the child once.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Death by a signal is told apart in the shell's way: SIGKILL, number 9, gives 128 + 9
            // = 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        drain(20);
    }
    // Collects what the child wrote between the last read and its end.
    drain(0);
    return status_;
}

void Process::signal(int sig) { ::kill(pid_, sig); }

std::string Process::output() {
    drain(0);
    return out_;
}

// Searches everything written since the start, so text that showed before the call counts at once;
// unlike TcpClient::wait_for, nothing is consumed.
bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        drain(50);
    }
    return true;
}

// Kept on the heap so that the flag the thread refers to stays at one address for as long as the
// thread runs.
struct OutputDrain::State {
    std::atomic<bool> on{true};
    std::thread reader;
};

// The thread keeps a reference to `process`, which must therefore outlive this object.
OutputDrain::OutputDrain(Process& process) : state_(std::make_unique<State>()) {
    state_->reader = std::thread([&process, &on = state_->on] {
        while (on.load()) {
            process.output();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
}

OutputDrain::~OutputDrain() {
    // The flag goes down before the join, or the loop would not end. The join can take one sleep
    // of 50 ms, and it must finish before state_ is freed.
    state_->on.store(false);
    state_->reader.join();
}

}  // namespace azk::test

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace azk::test {

TcpClient::TcpClient(int port, int receive_buffer, const std::string& from) {
    // Up to 100 tries with 50 ms between them give a server about 5 s to come up. Each try opens a
    // new socket, because one whose connect failed cannot be reused portably.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        // SOCK_CLOEXEC keeps a Process started later from inheriting the connection, which would
        // hold it open after this client closes it.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket failed");
        // Set before connect, since the TCP window scale is settled while the connection is made.
        if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        if (!from.empty()) {
            sockaddr_in local{};
            // The port stays 0, so the kernel picks the source port. An address that cannot be
            // used throws at once, as retrying would not help.
            local.sin_family = AF_INET;
            if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
                ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                ::close(fd);
                throw std::runtime_error("cannot connect from " + from);
            }
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            fd_ = fd;
        } else {
            ::close(fd);
            usleep(50000);
        }
    }
    if (fd_ < 0) throw std::runtime_error("connect failed");
}

TcpClient::~TcpClient() { close(); }

void TcpClient::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        done += static_cast<size_t>(n);
    }
}

// The count is of bytes the kernel accepted, which the peer may not have read yet. After a partial
// send the next one starts `chunk` from its beginning, so the stream need not be made of whole
// chunks.
size_t TcpClient::flood(const std::string& chunk, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    auto now = std::chrono::steady_clock::now;
    const auto end = now() + limit;
    auto last_taken = now();
    size_t sent = 0;
    while (now() < end && now() - last_taken < quiet) {
        ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            last_taken = now();
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            break;
        } else {
            usleep(10000);
        }
    }
    return sent;
}

// One poll and at most one recv, appended to in_ without touching mark_. A reset counts as closed
// just like an orderly end, and so does a client that has closed its own side.
TcpClient::Pump TcpClient::pump(int wait_ms) {
    if (fd_ < 0) return Pump::closed;
    struct pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return Pump::quiet;
    char buf[4096];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return Pump::closed;
    if (got > 0) in_.append(buf, static_cast<size_t>(got));
    return Pump::data;
}

static int ms_left(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at 0 because poll takes a negative timeout as "wait forever". Less than a
    // millisecond left also becomes 0, which the callers treat as expired.
    return static_cast<int>(std::max<long long>(0, left.count()));
}

// Bytes buffered earlier are served first, without touching the socket. On a timeout or a close it
// hands over the part that came and moves mark_ by that length only.
std::string TcpClient::read(size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (in_.size() - mark_ < n) {
        int left = ms_left(deadline);
        if (left == 0 || pump(left) != Pump::data) break;
    }
    std::string out = in_.substr(mark_, n);
    mark_ += out.size();
    return out;
}

bool TcpClient::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        size_t at = in_.find(text, mark_);
        if (at != std::string::npos) {
            // Consumes up to the end of the match: with "abc>def" unread from position 0 and ">"
            // awaited, the match is at 3, mark_ becomes 4 and the next read starts at "def".
            mark_ = at + text.size();
            return true;
        }
        int left = ms_left(deadline);
        if (left == 0 || pump(left) == Pump::closed) {
            at = in_.find(text, mark_);
            if (at == std::string::npos) return false;
            mark_ = at + text.size();
            return true;
        }
    }
}

// Data arriving meanwhile does not end the wait; it stays in the buffer as unread.
bool TcpClient::closed_by_peer(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (int left = ms_left(deadline)) {
        switch (pump(left)) {
            case Pump::closed: return true;
            case Pump::quiet: return false;
            case Pump::data: break;
        }
    }
    return false;
}

void TcpClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second call harmless, including the destructor's after an explicit close.
    fd_ = -1;
}

// Binding to port 0 lets the kernel choose, and getsockname tells which it took. The socket
// neither listened nor connected, so closing it leaves no waiting state on the port, but nothing
// reserves it for the caller.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

}  // namespace azk::test

#include <httplib.h>

namespace azk::test {

namespace {

// The address a stand-in names in its first line ("<name> listening on <url>").
std::string listening_on(Process& p, const std::string& name) {
    const std::string banner = name + " listening on ";
    // Waiting for the line end makes sure the address is complete. A child that could not be
    // executed prints nothing and is noticed only after the whole 10 s.
    if (!p.wait_for_output("\n", std::chrono::seconds(10))) throw std::runtime_error(name + " did not start: " + p.output());
    std::string out = p.output();
    size_t at = out.find(banner);
    if (at == std::string::npos) throw std::runtime_error(name + ": " + out);
    return out.substr(at + banner.size(), out.find('\n', at) - at - banner.size());
}

std::vector<std::string> fake_web_args(const std::filesystem::path& download) {
    std::vector<std::string> args{AZK_FAKE_WEB_BIN};
    if (!download.empty()) args.insert(args.end(), {"--download", download.string()});
    return args;
}

}  // namespace

// process_ must stay declared before url_: members are initialised in that order, and the address
// is read from the running child.
FakeWeb::FakeWeb(const std::filesystem::path& download)
    : process_(std::make_unique<Process>(fake_web_args(download))), url_(listening_on(*process_, "fake_web")) {}

namespace {

httplib::Client control(const std::string& url) {
    httplib::Client c(url);
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    return c;
}

void expect_ok(const httplib::Result& r, const std::string& what) {
    // A result that tests false means that no answer came at all, so it has to be checked before
    // the status is read.
    if (!r || r->status != 200) throw std::runtime_error("fake_web refused " + what);
}

}  // namespace

void FakeWeb::answer(const std::string& path, const std::string& body) {
    expect_ok(control(url_).Put(("/_fake/answer?path=" + path).c_str(), body, "text/plain"), "answer " + path);
}

void FakeWeb::mode(const std::string& service, const std::string& mode) {
    expect_ok(control(url_).Put(("/_fake/mode?service=" + service).c_str(), mode, "text/plain"), "mode " + mode);
}

void FakeWeb::cut(const std::string& name, size_t bytes) {
    expect_ok(control(url_).Put(("/_fake/cut?name=" + name).c_str(), std::to_string(bytes), "text/plain"), "cut " + name);
}

void FakeWeb::reset() { expect_ok(control(url_).Post("/_fake/reset"), "reset"); }

int FakeWeb::busiest(const std::string& path) {
    auto r = control(url_).Get(("/_fake/busiest?path=" + path).c_str());
    expect_ok(r, "busiest " + path);
    return std::stoi(r->body);
}

std::vector<std::string> FakeWeb::requests(const std::string& path) {
    auto r = control(url_).Get(("/_fake/requests?path=" + path).c_str());
    expect_ok(r, "requests " + path);
    std::vector<std::string> out;
    std::istringstream in(r->body);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace azk::test

#include "azkbbs/http.hpp"

namespace azk::test {

namespace {

// An empty or unreadable body becomes null instead of throwing, so a test can still look at the
// status and the raw text.
nlohmann::json as_json(const std::string& body) {
    if (body.empty()) return nullptr;
    try {
        return leggi_json(body);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

HttpAnswer http_call(int port, const std::string& target, const std::optional<std::string>& body,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
    Richiesta r{.url = "http://127.0.0.1:" + std::to_string(port) + target, .headers = headers, .body = body,
                .timeout = 20};
    // Added after the caller's headers, and for an empty body too, as long as one was given.
    if (body) r.headers.emplace_back("Content-Type", "application/json");
    try {
        Risposta a = richiesta(r);
        return {a.status, "", as_json(a.body), a.body};
    } catch (const HttpError& e) {
        // An error carrying an HTTP status is an answer the test may want to check, so it is
        // returned like any other; status 0 carries none and goes on to the caller.
        if (e.status == 0) throw;
        return {e.status, "", as_json(e.body), e.body};
    }
}

HttpAnswer http_raw(int port, const std::string& request, const std::string& from) {
    TcpClient c(port, 0, from);
    c.send(request);
    // The result is ignored on purpose of the parsing below: whatever arrived by the close or the
    // 10 s limit is used.
    c.closed_by_peer(std::chrono::seconds(10));
    const std::string& all = c.received();
    HttpAnswer out;
    size_t end = all.find("\r\n\r\n");
    out.head = all.substr(0, end);
    // The status follows the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200; a
    // shorter answer leaves it 0. Without a blank line everything received is the head and the
    // text stays empty.
    if (all.size() > 9) out.status = std::atoi(all.c_str() + 9);
    if (end != std::string::npos) out.text = all.substr(end + 4);
    out.body = as_json(out.text);
    return out;
}

// Parses the text again with ordered_json, since the plain json type of `body` sorts its keys.
// Text that is not JSON throws here, although `body` would merely be null.
std::vector<std::string> HttpAnswer::keys() const {
    std::vector<std::string> out;
    const auto parsed = nlohmann::ordered_json::parse(text);
    for (auto& [k, v] : parsed.items()) out.push_back(k);
    return out;
}

// No Connection header is sent, and HTTP/1.1 then lets the server keep the connection open, in
// which case http_raw waits its full 10 s.
std::string http_post_text(const std::string& target, const std::string& json) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(json.size()) + "\r\n\r\n" + json;
}

}  // namespace azk::test

namespace azk::test {

// As in FakeWeb, process_ has to be initialised before url_, which is read from its output.
FakeHub::FakeHub()
    : process_(std::make_unique<Process>(std::vector<std::string>{AZK_FAKE_HUB_BIN, "--hang", "30"})),
      url_(listening_on(*process_, "fake_hub")) {}

std::string FakeHub::post(const std::string& target, const std::string& body) {
    auto r = control(url_).Post(target.c_str(), body, "application/json");
    if (!r || r->status != 200) throw std::runtime_error("fake_hub refused " + target);
    return r->body;
}

nlohmann::json FakeHub::state() {
    auto r = control(url_).Get("/_hub/state");
    if (!r || r->status != 200) throw std::runtime_error("fake_hub refused its state");
    return nlohmann::json::parse(r->body);
}

nlohmann::json FakeHub::job(const std::string& node, const nlohmann::json& job) {
    return nlohmann::json::parse(post("/_hub/job?node=" + node, job.dump()));
}

nlohmann::json FakeHub::mail(const std::string& node, const nlohmann::json& item) {
    return nlohmann::json::parse(post("/_hub/mail?node=" + node, item.dump()));
}

void FakeHub::mode(const std::string& mode, const std::string& path) {
    // The joined string is a temporary that lives until the end of this statement, so its c_str()
    // must be used within the same call and not stored.
    auto r = control(url_).Put(path.empty() ? "/_hub/mode" : ("/_hub/mode?path=" + path).c_str(), mode, "text/plain");
    if (!r || r->status != 200) throw std::runtime_error("fake_hub refused mode " + mode);
}

void FakeHub::forget(const std::string& node) { post("/_hub/forget?node=" + node, ""); }

void FakeHub::call(const nlohmann::json& entry) { post("/_hub/call", entry.dump()); }

void FakeHub::set(const nlohmann::json& values) {
    auto r = control(url_).Put("/_hub/set", values.dump(), "application/json");
    if (!r || r->status != 200) throw std::runtime_error("fake_hub refused set");
}

std::vector<nlohmann::json> FakeHub::requests(const std::string& path) {
    std::vector<nlohmann::json> out;
    // Filters a snapshot of the hub's whole state, keeping its order; requests made later need a
    // new call.
    const nlohmann::json all = state();
    for (auto& r : all["requests"])
        if (r["path"] == path) out.push_back(r);
    return out;
}

}  // namespace azk::test

#include <thread>

#include "azkbbs/engine.hpp"

namespace azk::test {

azk::Conf station_conf(std::initializer_list<std::pair<std::string, azk::ConfValue>> extra) {
    azk::Conf c = azk::config::DEFAULTS();
    c["call"] = std::string("TEST1");
    c["lat"] = std::string("41.64");
    c["lon"] = std::string("13.34");
    c["port"] = std::string("auto");
    c["node_url"] = std::string("");
    c["api_port"] = 0LL;
    c["announce_port"] = 0LL;
    c["bulletins"] = false;
    // Applied last, so a test's own values win over the ones above.
    for (auto& [k, v] : extra) c[k] = v;
    return c;
}

size_t count_lines(const azk::Engine& e, const std::string& part) {
    size_t n = 0;
    // Adds one for a line that holds `part`, however many times it occurs there.
    for (auto& l : e.lines()) n += l.find(part) != std::string::npos;
    return n;
}

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last check after the limit catches a condition that came true during the final sleep,
    // and makes sure `ok` is asked at least once even with a zero limit.
    return ok();
}

}  // namespace azk::test
