// What the fuzz targets share: a scratch folder in memory, a loopback web server that answers
// whatever the input says, and a started station for the targets that read through it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "azkbbs/config.hpp"
#include "azkbbs/engine.hpp"

namespace azk::fuzz {

// Stops the run with a message: a property of the reader did not hold.
[[noreturn]] inline void rotto(const std::string& what) {
    std::fprintf(stderr, "PROPERTY BROKEN: %s\n", what.c_str());
    std::abort();
}

// Silences what the station prints for itself, once: libFuzzer reports on standard error.
inline void zitto() {
    static const bool done = [] {
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDOUT_FILENO);
        return true;
    }();
    (void)done;
}

// A fresh folder under /dev/shm (or the temporary folder), removed at the end of the run.
class Cartella {
public:
    Cartella() {
        std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
        std::string templ = base + "/azk-fuzz-XXXXXX";
        if (!::mkdtemp(templ.data())) std::abort();
        path_ = templ;
    }
    ~Cartella() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// A web server on 127.0.0.1 that answers the n-th request with the n-th answer set (round and
// round), whatever the route: the central server, the bulletin services, the download site or a
// remote station as the input makes them speak. One connection at a time, each bounded in time.
class Sito {
public:
    struct Risposta {
        int status = 200;
        std::string body;
    };

    Sito() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Sito() {
        fine_.store(true);
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

    void rispondi(std::vector<Risposta> answers) {
        std::lock_guard<std::mutex> g(m_);
        answers_ = std::move(answers);
        next_ = 0;
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void serve() {
        while (!fine_.load()) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (fine_.load()) return;
                continue;
            }
            answer(c);
            ::close(c);
        }
    }
    // Reads the request head and its body (bounded), then answers and closes.
    void answer(int c) {
        std::string in;
        size_t want = std::string::npos;
        char buf[4096];
        while (in.size() < (1u << 20)) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
            size_t head = in.find("\r\n\r\n");
            if (head == std::string::npos) continue;
            if (want == std::string::npos) {
                want = head + 4;
                std::string lower;
                for (char ch : in.substr(0, head)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                size_t cl = lower.find("\r\ncontent-length:");
                if (cl != std::string::npos) want += std::strtoull(lower.c_str() + cl + 17, nullptr, 10);
            }
            if (in.size() >= want) break;
        }
        Risposta r;
        {
            std::lock_guard<std::mutex> g(m_);
            if (!answers_.empty()) r = answers_[next_++ % answers_.size()];
        }
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
        for (size_t done = 0; done < out.size();) {
            ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> fine_{false};
    std::thread thread_;
    std::mutex m_;
    std::vector<Risposta> answers_;
    size_t next_ = 0;
};

// The status codes the station's callers tell apart, for the input to choose from.
inline int stato_da(unsigned char b) {
    static const int codes[] = {200, 200, 200, 200, 201, 400, 401, 403, 404, 409, 429, 500, 503};
    return codes[b % (sizeof codes / sizeof codes[0])];
}

// A free TCP port on loopback right now.
inline int porta_libera() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A station started in a scratch folder without radio, network or bulletins: telnet on a free
// loopback port only (a station must listen somewhere), no HTTP interface, no announce. The
// download site is `sito` when given, so that nothing leaves the machine.
struct Stazione {
    explicit Stazione(const std::string& sito = "http://127.0.0.1:9/", const std::string& extra = "") {
        zitto();
        ::setenv("AZK_BBS_SITO", sito.c_str(), 1);
        std::FILE* f = std::fopen((dir / "bbs.conf").c_str(), "w");
        std::string conf = "[bbs]\ncall = TEST1\nsysop = IK0SYS\nlat = 41.64\nlon = 13.34\nport =\ntcp = " +
                           std::to_string(porta_libera()) +
                           "\napi_port = 0\nannounce_port = 0\nnode_url =\nbulletins = no\nlog_serial = no\n" + extra;
        std::fwrite(conf.data(), 1, conf.size(), f);
        std::fclose(f);
        engine = std::make_unique<Engine>(config::read(dir / "bbs.conf"), dir.path().string(), [](const std::string&) {});
        if (!engine->start()) std::abort();
    }
    ~Stazione() { engine->stop(); }
    Cartella dir;
    std::unique_ptr<Engine> engine;
};

}  // namespace azk::fuzz
