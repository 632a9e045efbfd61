// The relays through the real gateway binary: the test guest speaks over a WebSocket, and
// the destinations are servers on loopback (reachable only with --allow-private).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "guest/digest.h"
#include "guest/loopback.h"
#include "guest/process.h"
#include "guest/tcp_endpoint.h"
#include "guest/ws_client.h"

namespace veskar::relaytest {
namespace {

using namespace std::chrono_literals;
using testguest::Bytes;
using testguest::loopback;
using testguest::patience;
using testguest::pattern;
using testguest::tcpEndpoint;
using testguest::tcpServer;
using testguest::wsLink;
#if !defined(_WIN32)
using testguest::udpServer;
#endif

constexpr std::size_t bulkBytes = 16 * 1024 * 1024;
constexpr auto bulkPatience = std::chrono::milliseconds(240s);

// One gateway process and one guest connected to it.
struct linkedGateway {
    explicit linkedGateway(bool allowPrivate) {
        std::vector<std::string> options;
        if (allowPrivate) {
            options.push_back("--allow-private");
        }
        auto started = testguest::runningGateway::start(options);
        if (!started) {
            ADD_FAILURE() << started.error().text();
            return;
        }
        gateway = std::move(*started);
        auto client = testguest::wsClient::open(gateway.port, gateway.token);
        if (!client) {
            ADD_FAILURE() << client.error().text();
            return;
        }
        link = std::make_unique<wsLink>(std::move(*client));
    }
    ~linkedGateway() {
        link.reset();
        if (gateway.process) {
            EXPECT_EQ(gateway.stop(), 0);
        }
    }

    testguest::runningGateway gateway;
    std::unique_ptr<wsLink> link;
};

void printRate(const char* what, std::size_t bytes, platform::Duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    std::printf("[ figure   ] %s: %zu bytes in %.3f s, %.2f MiB/s\n", what, bytes, seconds,
                static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds);
}

TEST(relayProcessTest, TcpEcho) {
    linkedGateway gw(true);
    ASSERT_TRUE(gw.link);
    tcpServer server;
    tcpEndpoint ep(*gw.link, loopback, server.port, 50000);
    ASSERT_TRUE(ep.open(patience));
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    std::thread echo([conn] {
        std::uint8_t buffer[4096];
        for (;;) {
            auto got = conn->read(buffer);
            if (!got) {
                (void)conn->shutdownWrite();
                return;
            }
            if (conn->write(std::span(buffer, *got))) {
                return;
            }
        }
    });
    const Bytes message{'e', 'c', 'h', 'o', '?'};
    ASSERT_TRUE(ep.write(message, patience));
    ASSERT_TRUE(ep.readAtLeast(message.size(), patience));
    ASSERT_TRUE(ep.finish(patience));
    ASSERT_TRUE(ep.readToEnd(patience));
    echo.join();
    EXPECT_EQ(ep.received, message);
}

TEST(relayProcessTest, SixteenMebibytesUpload) {
    linkedGateway gw(true);
    ASSERT_TRUE(gw.link);
    tcpServer server;
    tcpEndpoint ep(*gw.link, loopback, server.port, 50001);
    ASSERT_TRUE(ep.open(patience));
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    // The destination answers the end of the upload with the digest of what it read.
    std::thread sink([conn] {
        testguest::sha256Digest digest;
        std::vector<std::uint8_t> buffer(65536);
        conn->setReadDeadline(platform::now() + bulkPatience);
        for (;;) {
            auto got = conn->read(buffer);
            if (!got) {
                break;
            }
            digest.update(std::span(buffer.data(), *got));
        }
        const auto value = digest.finish();
        (void)conn->write(value);
        (void)conn->shutdownWrite();
    });
    const Bytes data = pattern(bulkBytes, 16);
    const auto started = platform::now();
    ASSERT_TRUE(ep.write(data, bulkPatience));
    ASSERT_TRUE(ep.finish(bulkPatience));
    const auto took = platform::now() - started;
    ASSERT_TRUE(ep.readToEnd(patience));
    sink.join();
    const auto expected = testguest::sha256(data);
    EXPECT_EQ(testguest::hex(ep.received), testguest::hex(expected));
    printRate("upload", data.size(), took);
}

TEST(relayProcessTest, SixteenMebibytesDownload) {
    linkedGateway gw(true);
    ASSERT_TRUE(gw.link);
    tcpServer server;
    tcpEndpoint ep(*gw.link, loopback, server.port, 50002);
    ASSERT_TRUE(ep.open(patience));
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    const Bytes data = pattern(bulkBytes, 61);
    std::thread source([conn, &data] {
        conn->setWriteDeadline(platform::now() + bulkPatience);
        EXPECT_FALSE(conn->write(data));
        (void)conn->shutdownWrite();
    });
    const auto started = platform::now();
    ep.received.reserve(bulkBytes);
    ASSERT_TRUE(ep.readToEnd(bulkPatience));
    const auto took = platform::now() - started;
    source.join();
    EXPECT_EQ(ep.received.size(), data.size());
    EXPECT_EQ(testguest::hex(testguest::sha256(ep.received)),
              testguest::hex(testguest::sha256(data)));
    printRate("download", data.size(), took);
}

#if !defined(_WIN32)
TEST(relayProcessTest, UdpEcho) {
    linkedGateway gw(true);
    ASSERT_TRUE(gw.link);
    udpServer server;
    testguest::udpEndpoint guest(*gw.link, loopback, server.port, 50003);
    guest.send(Bytes{'u', 'd', 'p'});
    auto got = server.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, (Bytes{'u', 'd', 'p'}));
    server.sendTo(*got, got->bytes);
    auto back = guest.receive(patience);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data, (Bytes{'u', 'd', 'p'}));
    EXPECT_TRUE(back->ip.transportChecksumOk);
}

TEST(relayProcessTest, PrivateDestinationRefusedWithoutAllowPrivate) {
    linkedGateway gw(false);
    ASSERT_TRUE(gw.link);
    tcpServer server;
    udpServer udp;
    tcpEndpoint ep(*gw.link, loopback, server.port, 50004);
    EXPECT_FALSE(ep.open(2s)) << "the SYN is never answered";
    testguest::udpEndpoint guest(*gw.link, loopback, udp.port, 50005);
    guest.send(Bytes{1});
    EXPECT_FALSE(udp.receive(500ms));
    EXPECT_EQ(server.waiting(), 0u) << "nothing was dialed";
}
#endif

}  // namespace
}  // namespace veskar::relaytest
