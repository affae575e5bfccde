// The radio's serial port on POSIX terminals: opening with the exclusive claim, reads and writes
// bounded in time, the reset pulse. A port may be closed by one thread while another reads it;
// the descriptor is released only when no call holds it, so its number is never reused under a read.
#include <fcntl.h>
#include <fmt/printf.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "azkbbs/radio.hpp"

namespace azk {

std::string leggibile(std::string_view data, size_t massimo) {
    static const std::map<unsigned char, const char*> nomi = {
        {1, "<SOH>"}, {2, "<STX>"},  {3, "<ETX>"},  {5, "<ENQ>"},   {7, "<BEL>"},   {8, "<BS>"},
        {9, "<TAB>"}, {10, "<LF>"}, {13, "<CR>"}, {17, "<XON>"}, {19, "<XOFF>"}, {27, "<ESC>"}};
    std::string out;
    for (unsigned char b : data) {
        if (out.size() >= massimo) return out + "...";
        if (b >= 32 && b <= 126)
            out += static_cast<char>(b);
        else if (auto n = nomi.find(b); n != nomi.end())
            out += n->second;
        else
            out += fmt::sprintf("<%02X>", b);
    }
    return out;
}

namespace {

speed_t velocita(int baud) {
    switch (baud) {
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 230400: return B230400;
        case 460800: return B460800;
        default: return B115200;
    }
}

[[noreturn]] void errore_porta(const std::string& name, int err) {
    PortError::Kind kind = PortError::other;
    if (err == EACCES || err == EPERM) kind = PortError::busy;
    if (err == ENOENT || err == ENODEV || err == ENXIO) kind = PortError::missing;
    throw PortError(kind, fmt::sprintf("%s: %s", name, std::strerror(err)));
}

// Waits until the descriptor is ready for `events`; false when the time ran out or the eventfd
// `wake` (when given) was signalled, whose signal is then taken. Raises when the device went away
// (a hang-up: the radio was unplugged).
bool pronta(int fd, short events, double timeout, const std::string& name, int wake = -1) {
    pollfd ps[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    pollfd& p = ps[0];
    int ms = static_cast<int>(timeout * 1000);
    int r;
    do r = ::poll(ps, wake >= 0 ? 2 : 1, ms < 0 ? 0 : ms);
    while (r < 0 && errno == EINTR);
    if (r < 0) errore_porta(name, errno);
    if (r == 0) return false;
    if (ps[1].revents & POLLIN) {
        eventfd_t taken;
        (void)::eventfd_read(wake, &taken);
        if (!(p.revents & POLLIN)) return false;
    }
    if (p.revents & (POLLERR | POLLNVAL) || ((p.revents & POLLHUP) && !(p.revents & POLLIN)))
        throw PortError(PortError::missing, name + ": la porta si e' chiusa");
    return true;
}

// Claims an opened descriptor for this process alone. A port another program holds throws a
// PortError of the kind "other", not "busy": the supervisor reports the port as not answering,
// quoting this message (which says who is likely to hold it), and looks for the radio elsewhere.
void porta_solo_mia(int fd, const std::string& name) {
    ::ioctl(fd, TIOCEXCL);  // not every device is a terminal: an error changes nothing
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EAGAIN))
        throw PortError(PortError::other,
                        fmt::sprintf("la porta %s e' gia' usata da un altro programma (console aperta in locale, o "
                                     "un altro servizio BBS): chiudilo, oppure collega la console in remoto.",
                                     name));
}

}  // namespace

SerialPort::SerialPort(const std::string& name, int baud) : name_(name) {
    int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) errore_porta(name, errno);
    try {
        porta_solo_mia(fd, name);
    } catch (...) {
        ::close(fd);
        throw;
    }
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB);
        t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
        cfsetspeed(&t, velocita(baud));
        ::tcsetattr(fd, TCSANOW, &t);
    }
    p_ = std::make_unique<detail::Presa>(fd);
}

SerialPort::~SerialPort() { close(); }

void SerialPort::close() { p_->chiudi(); }

std::string SerialPort::read(size_t n, double timeout, int wake) {
    detail::Presa::Uso u(*p_);
    if (u.fd() < 0) throw PortError(PortError::other, name_ + ": porta chiusa");
    if (!pronta(u.fd(), POLLIN, timeout, name_, wake)) return "";
    std::string buf(n, '\0');
    ssize_t got = ::read(u.fd(), buf.data(), n);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return "";
    if (got < 0) errore_porta(name_, errno);
    if (got == 0) throw PortError(PortError::missing, name_ + ": la porta si e' chiusa");
    buf.resize(static_cast<size_t>(got));
    return buf;
}

size_t SerialPort::write(std::string_view data, double timeout) {
    detail::Presa::Uso u(*p_);
    if (u.fd() < 0) throw PortError(PortError::other, name_ + ": porta chiusa");
    auto fine = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    size_t fatto = 0;
    while (fatto < data.size()) {
        double resta = std::chrono::duration<double>(fine - std::chrono::steady_clock::now()).count();
        if (resta <= 0) break;
        // Short waits, so that closing the port ends a write held back by a busy modem.
        if (p_->chiusa()) throw PortError(PortError::other, name_ + ": porta chiusa");
        if (!pronta(u.fd(), POLLOUT, std::min(resta, 0.2), name_)) continue;
        ssize_t n = ::write(u.fd(), data.data() + fatto, data.size() - fatto);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) errore_porta(name_, errno);
        fatto += static_cast<size_t>(n);
    }
    return fatto;
}

void SerialPort::discard() {
    detail::Presa::Uso u(*p_);
    if (u.fd() >= 0) ::tcflush(u.fd(), TCIOFLUSH);
}

void SerialPort::dtr_pulse() {
    detail::Presa::Uso u(*p_);
    if (u.fd() < 0) return;
    int dtr = TIOCM_DTR, both = TIOCM_DTR | TIOCM_RTS;
    // A pseudo-terminal has no control lines: the radio then is used all the same.
    if (::ioctl(u.fd(), TIOCMBIC, &dtr) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    ::ioctl(u.fd(), TIOCMBIS, &both);
}

}  // namespace azk
