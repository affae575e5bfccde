// The LAN announce and the search for stations, on loopback: two stations on one port, questions
// answered at once, hostile datagrams ignored, nothing secret in the packet.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "azkbbs/discovery.hpp"
#include "azkbbs/engine.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A UDP port on loopback that is free right now.
int free_udp_port() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A program on loopback that sends raw datagrams to the station's port and reads the answers.
class Sonda {
public:
    explicit Sonda(int port) : port_(port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        timeval tv{0, 200000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Sonda() { ::close(fd_); }
    void send(const std::string& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The next datagram within `limit`, or nothing.
    std::optional<std::string> answer(std::chrono::milliseconds limit) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n >= 0) return std::string(buf, static_cast<size_t>(n));
        }
        return std::nullopt;
    }

private:
    int port_;
    int fd_ = -1;
};

azk::Conf station(const std::string& call, int announce) {
    return azk::test::station_conf({{"call", call},
                                    {"announce_port", static_cast<long long>(announce)},
                                    {"node_token", std::string("node-secret-token")},
                                    {"api_admin_token", std::string("admin-secret")}});
}

class Annuncio : public ::testing::Test {
protected:
    // Broadcasts stay on loopback.
    void SetUp() override { setenv("AZK_BBS_BROADCAST", "127.255.255.255", 1); }
    void TearDown() override { unsetenv("AZK_BBS_BROADCAST"); }
};

TEST_F(Annuncio, TwoStationsAreFoundOnceEachSortedAndQuestionsAnsweredAtOnce) {
    const int port = free_udp_port();
    azk::test::TempDir d1, d2;
    azk::Engine one(station("TEST1", port), d1.str()), two(station("AAA1", port), d2.str());
    ASSERT_TRUE(one.start());
    ASSERT_TRUE(two.start());

    auto found = azk::cerca(1.5, port);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]["call"], "AAA1");
    EXPECT_EQ(found[1]["call"], "TEST1");
    EXPECT_EQ(found[1]["host"], "127.0.0.1");
    EXPECT_EQ(found[1]["url"], "http://127.0.0.1:0");  // the HTTP interface is off
    EXPECT_EQ(found[1]["running"], true);
    EXPECT_EQ(found[1]["radio"], true);

    // A question straight to the port is answered within the listener's next receive, long before
    // the next announcement; a bare number and an oversized datagram before it change nothing.
    Sonda probe(port);
    probe.send("42");
    probe.send(R"({"q":"azk-bbs","pad":")" + std::string(3000, 'x') + "\"}");
    EXPECT_FALSE(probe.answer(1500ms));
    probe.send(R"({"q":"azk-bbs"})");
    auto a = probe.answer(1500ms);
    ASSERT_TRUE(a);
    std::vector<std::string> keys;
    const auto packet = nlohmann::ordered_json::parse(*a);
    for (auto& [k, v] : packet.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"service", "proto", "call", "grid", "api", "version", "radio",
                                              "sessions", "running"}));
    EXPECT_EQ(a->find("secret"), std::string::npos);
    two.stop();
    one.stop();
}

TEST_F(Annuncio, APortOfZeroAnnouncesNothing) {
    const int port = free_udp_port();
    azk::test::TempDir d;
    azk::Engine e(station("TEST1", 0), d.str());
    ASSERT_TRUE(e.start());
    EXPECT_TRUE(azk::cerca(0.6, port).empty());
    for (auto& l : e.lines()) EXPECT_EQ(l.find("annuncio sulla rete"), std::string::npos) << l;
    e.stop();
}

}  // namespace
