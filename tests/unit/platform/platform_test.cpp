// The POSIX side of the platform layer against real loopback sockets: deadlines, end of
// stream versus local close, wake-ups of blocked reads, address reuse, UDP, lookups,
// randomness, digests and stop signals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace veskar::platform {
namespace {

using namespace std::chrono_literals;

constexpr Ipv4 loopback{127, 0, 0, 1};

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A connected pair: the accepted side and the dialing side.
struct StreamPair {
    std::shared_ptr<TcpStream> server;
    std::shared_ptr<TcpStream> client;
};

StreamPair connectedPair() {
    auto listener = listenTcp(loopback, 0);
    EXPECT_TRUE(listener.has_value());
    auto client = connectTcp(loopback, (*listener)->port(), 5s);
    EXPECT_TRUE(client.has_value());
    auto server = (*listener)->accept();
    EXPECT_TRUE(server.has_value());
    return {*server, *client};
}

TEST(TcpStream, CarriesBytesBothWaysAndTellsEndOfStream) {
    auto [server, client] = connectedPair();
    ASSERT_FALSE(client->write(bytesOf("head-"), bytesOf("body")));
    std::string received;
    std::array<std::uint8_t, 64> buf{};
    while (received.size() < 9) {
        auto n = server->read(buf);
        ASSERT_TRUE(n.has_value()) << n.error().text();
        received.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    EXPECT_EQ(received, "head-body");

    // Half-close: the server sees end of stream and can still answer.
    ASSERT_FALSE(client->shutdownWrite());
    auto end = server->read(buf);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind(), ErrorKind::endOfStream);
    ASSERT_FALSE(server->write(bytesOf("late")));
    auto late = client->read(buf);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(*late, 4u);
}

TEST(TcpStream, ReadDeadlinePassesAsTimeout) {
    auto [server, client] = connectedPair();
    server->setReadDeadline(now() + 50ms);
    std::array<std::uint8_t, 16> buf{};
    auto result = server->read(buf);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::timeout);
    // Clearing the deadline makes reads wait again; data still arrives afterwards.
    server->setReadDeadline(std::nullopt);
    ASSERT_FALSE(client->write(bytesOf("x")));
    EXPECT_TRUE(server->read(buf).has_value());
}

TEST(TcpStream, WriteDeadlinePassesWhenThePeerStopsReading) {
    auto [server, client] = connectedPair();
    std::vector<std::uint8_t> block(1 << 20, 0xAB);
    client->setWriteDeadline(now() + 200ms);
    Error err;
    for (int i = 0; i < 512 && !err; ++i) {  // far more than any socket buffer
        err = client->write(block);
    }
    EXPECT_EQ(err.kind(), ErrorKind::timeout);
}

TEST(TcpStream, LocalCloseWakesABlockedReaderAsClosedNotEndOfStream) {
    auto [server, client] = connectedPair();
    auto reader = std::async(std::launch::async, [s = server] {
        std::array<std::uint8_t, 16> buf{};
        return s->read(buf);
    });
    std::this_thread::sleep_for(50ms);
    server->close();
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    auto result = reader.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::closed);
    // Later operations fail as closed too; close is idempotent.
    server->close();
    EXPECT_EQ(server->write(bytesOf("x")).kind(), ErrorKind::closed);
    // The peer sees the end of the connection.
    std::array<std::uint8_t, 16> buf{};
    auto peer = client->read(buf);
    ASSERT_FALSE(peer.has_value());
    EXPECT_EQ(peer.error().kind(), ErrorKind::endOfStream);
}

TEST(TcpListener, CloseWakesAcceptAndThePortCanBeReusedAtOnce) {
    std::uint16_t port = 0;
    {
        auto listener = listenTcp(loopback, 0);
        ASSERT_TRUE(listener.has_value());
        port = (*listener)->port();
        // Leave a connection behind in TIME_WAIT on the server side.
        auto client = connectTcp(loopback, port, 5s);
        ASSERT_TRUE(client.has_value());
        auto accepted = (*listener)->accept();
        ASSERT_TRUE(accepted.has_value());
        (*accepted)->close();

        auto waiter = std::async(std::launch::async, [l = listener->get()] { return l->accept(); });
        std::this_thread::sleep_for(50ms);
        (*listener)->close();
        ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
        auto result = waiter.get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), ErrorKind::closed);
    }
    auto again = listenTcp(loopback, port);
    EXPECT_TRUE(again.has_value()) << again.error().text();
}

TEST(TcpListener, APortInUseFails) {
    auto first = listenTcp(loopback, 0);
    ASSERT_TRUE(first.has_value());
    auto second = listenTcp(loopback, (*first)->port());
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().text().find("address already in use"), std::string::npos)
        << second.error().text();
}

TEST(ConnectTcp, ARefusedPortFailsAtOnce) {
    std::uint16_t port;
    {
        auto listener = listenTcp(loopback, 0);
        ASSERT_TRUE(listener.has_value());
        port = (*listener)->port();
    }
    auto result = connectTcp(loopback, port, 5s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::failed);
}

// A plain UDP socket on loopback standing in for a remote server.
struct UdpServer {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::uint16_t port = 0;
    UdpServer() {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~UdpServer() { ::close(fd); }
};

TEST(UdpSocket, ExchangesDatagramsIncludingEmptyOnes) {
    UdpServer server;
    auto socket = connectUdp(loopback, server.port);
    ASSERT_TRUE(socket.has_value());
    ASSERT_FALSE((*socket)->send(bytesOf("ping")));
    char buf[16];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ASSERT_EQ(::recvfrom(server.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len),
              4);
    ASSERT_EQ(::sendto(server.fd, "pong!", 5, 0, reinterpret_cast<sockaddr*>(&from), len), 5);
    ASSERT_EQ(::sendto(server.fd, "", 0, 0, reinterpret_cast<sockaddr*>(&from), len), 0);
    std::array<std::uint8_t, 1800> in{};
    auto first = (*socket)->receive(in, now() + 2s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 5u);
    auto empty = (*socket)->receive(in, now() + 2s);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, 0u);
}

TEST(UdpSocket, DeadlineIsATimeoutAndCloseWakesAReceive) {
    UdpServer server;
    auto socket = connectUdp(loopback, server.port);
    ASSERT_TRUE(socket.has_value());
    std::array<std::uint8_t, 64> in{};
    auto timedOut = (*socket)->receive(in, now() + 50ms);
    ASSERT_FALSE(timedOut.has_value());
    EXPECT_EQ(timedOut.error().kind(), ErrorKind::timeout);

    auto waiter = std::async(std::launch::async, [s = *socket] {
        std::array<std::uint8_t, 64> buf{};
        return s->receive(buf, now() + 10s);
    });
    std::this_thread::sleep_for(50ms);
    (*socket)->close();
    ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
    auto result = waiter.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::closed);
}

TEST(ResolveIPv4, FindsLocalhostInTheHostsFile) {
    auto result = resolveIPv4("localhost", now() + 4s);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    bool found = false;
    for (const auto& address : *result) {
        found = found || address == std::vector<std::uint8_t>{127, 0, 0, 1};
    }
    EXPECT_TRUE(found);
}

TEST(ResolveIPv4, RefusesANameWithAZeroByteInsteadOfCuttingItShort) {
    auto result = resolveIPv4(std::string("localhost\0.example", 18), now() + 4s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::failed);
}

TEST(ResolveIPv4, ADeadlineAlreadyPassedIsATimeout) {
    auto result = resolveIPv4("localhost", now() - 1s);
    // The lookup may beat the check on a fast machine; either way it must not hang.
    if (!result.has_value()) {
        EXPECT_EQ(result.error().kind(), ErrorKind::timeout);
    }
}

TEST(Threads, StartThreadRunsTheBodyDetached) {
    std::promise<int> ran;
    auto future = ran.get_future();
    ASSERT_FALSE(startThread([&ran] { ran.set_value(7); }, 64 * 1024 * 4));
    ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(future.get(), 7);
}

TEST(Crypto, Sha1OfTheStandardSampleAndRandomBytesThatDiffer) {
    auto digest = sha1(bytesOf("abc"));
    const std::array<std::uint8_t, 20> expected{0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81,
                                                0x6a, 0xba, 0x3e, 0x25, 0x71, 0x78, 0x50,
                                                0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(digest, expected);
    std::array<std::uint8_t, 16> a{}, b{};
    ASSERT_FALSE(secureRandom(a));
    ASSERT_FALSE(secureRandom(b));
    EXPECT_NE(a, b);
}

TEST(StopSignals, InterruptAndTerminateReachTheWaiterOneAtATime) {
    ASSERT_FALSE(installStopSignals());
    EXPECT_FALSE(waitForStopSignal(now() + 20ms));
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    EXPECT_TRUE(waitForStopSignal(now() + 2s));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(waitForStopSignal(now() - 1s));  // already pending: taken without waiting
    EXPECT_FALSE(waitForStopSignal(now() + 20ms));
}

TEST(Log, TimestampHasTheFixedShape) {
    std::string stamp = localTimestamp();
    ASSERT_EQ(stamp.size(), 19u);
    for (std::size_t i : {4u, 7u}) {
        EXPECT_EQ(stamp[i], '/');
    }
    EXPECT_EQ(stamp[10], ' ');
    for (std::size_t i : {13u, 16u}) {
        EXPECT_EQ(stamp[i], ':');
    }
}

}  // namespace
}  // namespace veskar::platform
