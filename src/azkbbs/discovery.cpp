/*
 * Makes a station findable over UDP by exchanging small JSON packets. A running Annuncio has two
 * threads on one socket: one broadcasts the station's card at intervals, the other sends the same
 * card to whoever asks. The flag vivo_ keeps both loops going, and stop clears it, joins the
 * threads and only then closes the socket. On the asking side, cerca broadcasts one question and
 * gathers the cards that come back until its time is up.
 */
#include "azkbbs/discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/printf.h>

#include "azkbbs/common.hpp"
#include "azkbbs/config.hpp"

namespace azk {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// One IPv4 UDP socket with address reuse and broadcast permission; throws on failure.
int udp_socket(double receive_timeout) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket UDP");
    int one = 1;
    // Whole seconds and the remaining microseconds are split apart: 0.5 becomes 0 s and 500000 µs.
    // The timeout lets the receive loops look at their end condition even when nothing arrives.
    timeval tv{static_cast<time_t>(receive_timeout), static_cast<suseconds_t>((receive_timeout - static_cast<long>(receive_timeout)) * 1e6)};
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category(), "socket UDP");
    }
    return fd;
}

// Takes dotted IPv4 text only, since inet_pton resolves no names.
sockaddr_in indirizzo(const std::string& host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return a;
}

void manda(int fd, const std::string& text, const sockaddr_in& to) {
    // A send that fails (no network yet) is tried again at the next round or question.
    (void)::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// The next datagram as a JSON object; nothing for a timeout or anything that is not one. `ended`
// turns true when the socket failed for good.
std::optional<json> ricevi(int fd, sockaddr_in& from, bool& ended) {
    char buf[annuncio::DATAGRAM_MAX + 1];
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        // A timeout or an interrupting signal is not an end: the caller simply goes round again.
        ended = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        return std::nullopt;
    }
    // With MSG_TRUNC `n` is the datagram's whole length, which may exceed the buffer.
    if (static_cast<size_t>(n) > annuncio::DATAGRAM_MAX) return std::nullopt;
    return annuncio::oggetto(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace

std::optional<json> annuncio::oggetto(std::string_view datagram) {
    if (datagram.size() > DATAGRAM_MAX) return std::nullopt;
    // The last argument turns parse exceptions off, so malformed text from the network yields a
    // discarded value, tested next.
    json j = json::parse(utf8_repaired(datagram), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// Turns a received card into a station entry; a packet with "q" is a question and is refused. Host
// and url are built from the address passed in and replace whatever the packet held under those
// names. An api that is missing or not an integer counts as port 0.
std::optional<json> annuncio::stazione(json packet, const std::string& host) {
    if (packet.contains("q") || !packet.contains("service") || packet["service"] != DOMANDA) return std::nullopt;
    json api = packet.contains("api") && packet["api"].is_number_integer() ? packet["api"] : json(0);
    packet["host"] = host;
    packet["url"] = fmt::sprintf("http://%s:%d", host, api.get<long long>());
    return packet;
}

std::string annuncio::broadcast() {
    const char* set = std::getenv("AZK_BBS_BROADCAST");
    return set && *set ? set : BROADCAST;
}

// Builds the card from the configuration and the live status. Status may be something other than
// an object or lack fields; each then falls back to a default.
ordered_json cartellino(const Conf& conf, const ordered_json& status) {
    auto field = [&](const char* key, ordered_json fallback) {
        return status.is_object() && status.contains(key) ? status[key] : fallback;
    };
    // A grid in the status wins; one that is absent, empty or not a string gives way to the
    // configured one.
    std::string grid = field("grid", "").is_string() ? field("grid", "").get<std::string>() : "";
    if (grid.empty()) grid = config::text(conf, "grid");
    return ordered_json{{"service", annuncio::DOMANDA},
                        {"proto", 1},
                        {"call", config::text(conf, "call")},
                        {"grid", grid},
                        {"api", config::integer(conf, "api_port")},
                        {"version", field("version", "")},
                        {"radio", !trim(config::text(conf, "port")).empty()},
                        {"sessions", field("sessions", 0)},
                        {"running", field("running", false)}};
}

Annuncio::Annuncio(Cartellino packet, int porta) : cartellino_(std::move(packet)), porta_(porta) {}

// The threads must be joined before their std::thread members go, or the program would terminate.
Annuncio::~Annuncio() { stop(); }

// Returns false when the port is not positive or the threads already run, and throws when the
// socket cannot be made or bound.
bool Annuncio::start() {
    if (porta_ <= 0 || vivo_.load()) return false;
    int fd = udp_socket(1.0);
    sockaddr_in any = indirizzo("0.0.0.0", porta_);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category(), fmt::sprintf("UDP %d", porta_));
    }
    s_ = fd;
    // Set before the threads start, since their loops test it at once and would otherwise end
    // immediately.
    vivo_.store(true);
    grida_ = std::thread([this] { _grida(); });
    ascolta_ = std::thread([this] { _ascolta(); });
    return true;
}

void Annuncio::stop() {
    // The exchange lets one caller through, so a second stop, such as the destructor's, does
    // nothing.
    if (!vivo_.exchange(false)) return;
    // Wakes the listener blocked in its receive; the descriptor is closed once both threads end.
    ::shutdown(s_, SHUT_RDWR);
    if (grida_.joinable()) grida_.join();
    if (ascolta_.joinable()) ascolta_.join();
    ::close(s_);
    s_ = -1;
}

void Annuncio::_grida() {
    const sockaddr_in to = indirizzo(annuncio::broadcast(), porta_);
    while (vivo_.load()) {
        // Both threads call cartellino_, so the callable must bear concurrent calls. It runs anew
        // each round, letting the card follow the current status.
        manda(s_, cartellino_().dump(), to);
        // Twenty waits of 500 ms make about ten seconds between cards, while stop waits for little
        // more than one slice.
        for (int i = 0; i < 20 && vivo_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

void Annuncio::_ascolta() {
    while (vivo_.load()) {
        sockaddr_in from{};
        bool ended = false;
        auto j = ricevi(s_, from, ended);
        // Only this thread ends here; vivo_ stays true, so stop still joins both threads and
        // closes the socket.
        if (ended) return;
        // The answer goes straight to the asker's address and port. A card from cartellino has no
        // "q", so answers do not set off further answers.
        if (j && j->contains("q") && (*j)["q"] == annuncio::DOMANDA) manda(s_, cartellino_().dump(), from);
    }
}

// The socket is not bound to porta; the first send gives it a port of its own, where the answers
// arrive.
std::vector<json> cerca(double secondi, int porta) {
    int fd = udp_socket(0.5);
    manda(fd, json{{"q", annuncio::DOMANDA}}.dump(), indirizzo(annuncio::broadcast(), porta));
    std::map<std::pair<std::string, std::string>, json> found;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(secondi);
    // The deadline is checked between receives of up to 0.5 s, so a search of 2 s may last about
    // 2.5 s.
    while (std::chrono::steady_clock::now() < end) {
        sockaddr_in from{};
        bool ended = false;
        auto j = ricevi(fd, from, ended);
        if (ended) break;
        if (!j) continue;
        char host[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
        auto station = annuncio::stazione(std::move(*j), host);
        if (!station) continue;
        std::string call = station->contains("call") && (*station)["call"].is_string() ? (*station)["call"].get<std::string>() : "";
        // Keyed by call and host: a repeated answer replaces the earlier one, while the same call
        // from two hosts stays as two entries. The map's order also sorts the result by call, then
        // host.
        found[{call, host}] = std::move(*station);
    }
    ::close(fd);
    std::vector<json> out;
    for (auto& [key, station] : found) out.push_back(station);
    return out;
}

}  // namespace azk
