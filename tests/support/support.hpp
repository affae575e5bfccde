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
#include <optional>
#include <vector>
#include <sys/types.h>

namespace azk::test {

// The real station binary run as a child process, its standard output and error collected.
class Process {
public:
    explicit Process(const std::vector<std::string>& args, const std::filesystem::path& cwd = {});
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

// The path of the station binary of this build.
std::string station_binary();

}  // namespace azk::test

namespace azk::test {

// A raw TCP client of a port on the loopback address; every wait is bounded by its timeout.
class TcpClient {
public:
    explicit TcpClient(int port);
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    void send(const std::string& bytes);
    // `n` bytes, or fewer when the peer closed or nothing more came within `timeout`.
    std::string read(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when the peer closes its side within `timeout` (what still comes before is dropped).
    bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void close();

private:
    int fd_ = -1;
};

}  // namespace azk::test
