// The telnet reader on any bytes a client sends, telnet negotiation included: every line it answers
// is trimmed, holds no control byte and no part of a telnet command, and stays within TCP_LINE_MAX;
// a client that ends its side ends the reading.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "azkbbs/common.hpp"
#include "azkbbs/modem.hpp"
#include "fuzz/fuzz_support.hpp"

using azk::fuzz::rotto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    for (size_t done = 0; done < size;) {
        ssize_t n = ::send(fds[1], data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    // The client reads the echo as a real one does: a client that never reads is the write
    // time-out's business, not the reader's.
    std::thread client([fd = fds[1]] {
        char buf[4096];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
    });
    {
        azk::TcpConn conn(fds[0], [](const std::string&) {});
        size_t lines = 0;
        while (auto line = conn.readline(5)) {
            if (++lines > size) rotto("more lines than bytes sent");
            if (*line != azk::trim(*line)) rotto("a line is not trimmed");
            if (azk::a_latin1(*line).size() > azk::TCP_LINE_MAX) rotto("a line longer than TCP_LINE_MAX");
            for (unsigned char c : azk::a_latin1(*line))
                if (c < 32 || c == 0xFF) rotto("a control byte or a telnet command in a line");
        }
    }  // the connection closes here, which ends the client's reading
    client.join();
    ::close(fds[1]);
    return 0;
}
