#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "azkbbs/common.hpp"

namespace azk {

LockFile::LockFile(std::string path) : path_(std::move(path)) {}

LockFile::~LockFile() {
    // Closing releases the lock; the file stays, so the next holder never races a removal.
    if (fd_ >= 0) ::close(fd_);
}

bool LockFile::take() {
    if (held_) return true;
    // The umask decides who else may open it: under the service's a sysop of its group learns
    // that the station holds it rather than being refused the file.
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw std::runtime_error(path_ + ": " + std::strerror(errno));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        throw std::runtime_error(path_ + ": " + std::strerror(errno));
    }
    held_ = true;
    std::string pid = std::to_string(::getpid()) + "\n";
    // Should the id not be written the lock holds all the same; only a second process learns less.
    if (::ftruncate(fd_, 0) == 0) {
        ssize_t n = ::pwrite(fd_, pid.data(), pid.size(), 0);
        (void)n;
    }
    return true;
}

std::string LockFile::holder() const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "?";
    char buf[32] = {};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    std::string pid = n > 0 ? trim(std::string(buf, static_cast<size_t>(n))) : "";
    return pid.empty() ? "?" : pid;
}

}  // namespace azk
