// The relays through the real gateway binary: the test guest speaks over a WebSocket, and
// the destinations are servers on loopback (reachable only with --allow-private).
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "guest/digest.h"
#include "guest/loopback.h"
#include "guest/process.h"
#include "guest/tcp_endpoint.h"
#include "guest/ws_client.h"
#include "linked_gateway.h"

namespace veskar::relaytest {
namespace {

using namespace std::chrono_literals;
using testguest::byteVector;
using testguest::linkedGateway;
using testguest::loopback;
using testguest::patience;
using testguest::pattern;
using testguest::tcpEndpoint;
using testguest::tcpServer;
using testguest::wsLink;
#if !defined(_WIN32)
using testguest::udpServer;
#endif

// 16,777,216 bytes, far more than socket buffers usually hold, so a bulk transfer moves on only
// while both ends keep working.
constexpr std::size_t bulkBytes = 16 * 1024 * 1024;
// A limit for each step, not for a whole test. For 16 MiB it tolerates anything faster than about
// 0.07 MiB/s.
constexpr auto bulkPatience = std::chrono::milliseconds(240s);

// For the notes only; no test asserts a speed. 16 MiB in 2 s prints as 8.00 MiB/s.
void printRate(const char* what, std::size_t bytes, platform::duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    std::printf("[ figure   ] %s: %zu bytes in %.3f s, %.2f MiB/s\n", what, bytes, seconds,
                static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds);
}

// The destination sends data and ends its side while the guest reads to the end; how long
// the guest took, or nothing if the end did not come within bulkPatience.
std::optional<platform::duration> download(tcpEndpoint& ep,
                                           const std::shared_ptr<platform::tcpStream>& conn,
                                           const byteVector& data) {
    // The write needs its own thread: it can block until the guest reads, and the guest reads on
    // the calling thread. Holding data by reference is sound because the thread is joined before
    // this function returns.
    std::thread source([conn, &data] {
        // Bounds the write, so that the join below comes to an end even when the guest has stopped
        // reading.
        conn->setWriteDeadline(platform::now() + bulkPatience);
        EXPECT_FALSE(conn->write(data));
        (void)conn->shutdownWrite();
    });
    const auto started = platform::now();
    ep.received.reserve(data.size());
    // The result is kept and looked at only after the join, since destroying a std::thread that is
    // still joinable terminates the program.
    const bool ended = ep.readToEnd(bulkPatience);
    // Taken before the join, so the figure covers the guest's reading and not the thread's end.
    const auto took = platform::now() - started;
    source.join();
    if (!ended) {
        return std::nullopt;
    }
    return took;
}

TEST(relayProcessTest, TcpEcho) {
    linkedGateway gw({"--allow-private"});
    ASSERT_TRUE(gw.link);
    tcpServer server;
    tcpEndpoint ep(*gw.link, loopback, server.port, 50000);
    ASSERT_TRUE(ep.open(patience));
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    // Echoes until a read fails, which is how the guest's finish shows up here. It then ends its
    // own side, and that end is what the guest's readToEnd waits for.
    std::thread echo([conn] {
        std::uint8_t buffer[4096];
        for (;;) {
            auto got = conn->read(buffer);
            if (!got) {
                (void)conn->shutdownWrite();
                return;
            }
            // write returns an error that tests true, so this branch is the failure.
            if (conn->write(std::span(buffer, *got))) {
                return;
            }
        }
    });
    const byteVector message{'e', 'c', 'h', 'o', '?'};
    ASSERT_TRUE(ep.write(message, patience));
    // The echo is awaited while both directions are still open; the guest ends its side only
    // afterwards, so the two halves of the close are tested one after the other.
    ASSERT_TRUE(ep.readAtLeast(message.size(), patience));
    ASSERT_TRUE(ep.finish(patience));
    ASSERT_TRUE(ep.readToEnd(patience));
    echo.join();
    EXPECT_EQ(ep.received, message);
}

TEST(relayProcessTest, SixteenMebibytesUpload) {
    linkedGateway gw({"--allow-private"});
    ASSERT_TRUE(gw.link);
    tcpServer server;
    tcpEndpoint ep(*gw.link, loopback, server.port, 50001);
    ASSERT_TRUE(ep.open(patience));
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    // The destination answers the end of the upload with the digest of what it read.
    std::thread sink([conn] {
        // Hashing while reading avoids storing the upload a second time, and the answer is just 32
        // bytes.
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
    const byteVector data = pattern(bulkBytes, 16);
    const auto started = platform::now();
    // The measured time covers the data and the end of the guest's side, but not the wait for the
    // digest.
    ASSERT_TRUE(ep.write(data, bulkPatience));
    ASSERT_TRUE(ep.finish(bulkPatience));
    const auto took = platform::now() - started;
    // The destination sends nothing but the digest, so received holds exactly that once the end
    // has come.
    ASSERT_TRUE(ep.readToEnd(patience));
    sink.join();
    const auto expected = testguest::sha256(data);
    EXPECT_EQ(testguest::hex(ep.received), testguest::hex(expected));
    printRate("upload", data.size(), took);
}

TEST(relayProcessTest, SixteenMebibytesDownload) {
    linkedGateway gw({"--allow-private"});
    ASSERT_TRUE(gw.link);
    tcpServer server;
    tcpEndpoint ep(*gw.link, loopback, server.port, 50002);
    ASSERT_TRUE(ep.open(patience));
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    const byteVector data = pattern(bulkBytes, 61);
    const auto took = download(ep, conn, data);
    ASSERT_TRUE(took) << "the download did not end";
    EXPECT_EQ(ep.received.size(), data.size());
    // Digests rather than the data are compared, so that a mismatch prints two short strings and
    // not 16 MiB.
    EXPECT_EQ(testguest::hex(testguest::sha256(ep.received)),
              testguest::hex(testguest::sha256(data)));
    printRate("download", data.size(), *took);
}

// The windowed TCP over a line that loses frames both ways: every byte arrives, in order,
// in both directions, repaired by the gateway's resends towards the guest and the test
// guest's own towards the gateway.
TEST(relayProcessTest, WindowedTcpRepairsLossBothWays) {
    linkedGateway gw({"--allow-private"}, R"("x-veskar-tcp":"windowed")");
    ASSERT_TRUE(gw.link);
    // The closing brace is part of the search: the member has to be the last one in the ready
    // message.
    EXPECT_NE(gw.ready.find(R"(,"x-veskar-tcp":"windowed"})"), std::string::npos) << gw.ready;
    constexpr std::size_t toGateway = 7;  // every 7th frame from the guest is lost
    constexpr std::size_t toGuest = 10;   // and every 10th to it
    // Set once the hello is through but before the TCP connection opens, so the handshake's frames
    // are counted too.
    gw.link->loseEvery(toGateway, toGuest);
    tcpServer server;
    tcpEndpoint ep(*gw.link, loopback, server.port, 50010);
    // open sends the SYN, so its options have to be in place by then. 1460 is a 1500-byte packet
    // less 20 bytes each of IPv4 and TCP header.
    ep.synOptions = testguest::mssOption(1460);
    ep.resendAfter = 50ms;
    ep.reassemble = true;
    ASSERT_TRUE(ep.open(patience));
    // The largest window that TCP's 16-bit field can state without scaling.
    EXPECT_EQ(ep.peerWindow, 65535u);
    auto conn = server.accept();
    ASSERT_TRUE(conn);

    // At 1460 bytes a segment, 262,144 bytes take at least 180 segments, so losing every 10th
    // frame hits the download some 18 times or more.
    constexpr std::size_t bytes = 256 * 1024;
    const byteVector down = pattern(bytes, 71);
    // A different seed from the download's, so data from one direction cannot pass for the
    // other's.
    const byteVector up = pattern(bytes, 72);
    // The download ends with the destination closing its sending side, so the upload below runs
    // over a half-closed connection.
    const auto downTook = download(ep, conn, down);
    ASSERT_TRUE(downTook) << "the download did not end";
    EXPECT_EQ(ep.received.size(), down.size());
    EXPECT_TRUE(ep.received == down) << "the download arrived changed";

    // Filled by the sink thread and read here only after the join, which is why it needs no lock.
    byteVector got;
    std::thread sink([conn, &got] {
        conn->setReadDeadline(platform::now() + bulkPatience);
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
            auto n = conn->read(buffer);
            if (!n) {
                return;
            }
            got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        }
    });
    const auto upStarted = platform::now();
    ASSERT_TRUE(ep.write(up, bulkPatience));
    // Ending the guest's side is what makes the sink's read fail and its loop return; without it
    // the join would wait for the read deadline.
    ASSERT_TRUE(ep.finish(bulkPatience));
    const auto upTook = platform::now() - upStarted;
    sink.join();
    EXPECT_EQ(got.size(), up.size());
    // A plain comparison inside EXPECT_TRUE keeps gtest from printing both 256 KiB buffers on a
    // mismatch.
    EXPECT_TRUE(got == up) << "the upload arrived changed";
    // Without these two checks the test could pass on a line that lost nothing, and so prove no
    // repair.
    EXPECT_GT(gw.link->lostToGuest(), 0u);
    EXPECT_GT(gw.link->lostToGateway(), 0u);
    std::printf("[ figure   ] lost %zu frames to the guest, %zu to the gateway\n",
                gw.link->lostToGuest(), gw.link->lostToGateway());
    printRate("download with loss", bytes, *downTook);
    printRate("upload with loss", bytes, upTook);
}

#if !defined(_WIN32)
TEST(relayProcessTest, UdpEcho) {
    linkedGateway gw({"--allow-private"});
    ASSERT_TRUE(gw.link);
    udpServer server;
    testguest::udpEndpoint guest(*gw.link, loopback, server.port, 50003);
    guest.send(byteVector{'u', 'd', 'p'});
    auto got = server.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, (byteVector{'u', 'd', 'p'}));
    // The answer goes back to the sender recorded in got, which is the gateway's host socket; the
    // gateway has to map it to the guest's port 50003.
    server.sendTo(*got, got->bytes);
    auto back = guest.receive(patience);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data, (byteVector{'u', 'd', 'p'}));
    EXPECT_TRUE(back->ip.transportChecksumOk);
}

TEST(relayProcessTest, UdpFlowToAPortThatOpensLaterRelaysOnceItIsOpen) {
    linkedGateway gw({"--allow-private"});
    ASSERT_TRUE(gw.link);
    std::uint16_t port = 0;
    {
        // Binding a server and letting it go out of scope yields a port number that was free a
        // moment ago and now has no listener.
        udpServer gone;
        port = gone.port;
    }
    testguest::udpEndpoint guest(*gw.link, loopback, port, 50006);
    // Closed: each datagram draws an ICMP port unreachable onto the flow's host socket.
    for (int i = 0; i < 3; ++i) {
        guest.send(byteVector{'e', 'a', 'r', 'l', 'y'});
    }
    // Nothing may come back, and the wait also gives the ICMP errors time to reach the host socket
    // before the port opens.
    EXPECT_FALSE(guest.receive(300ms));

    udpServer server(port);
    // Stops the test if the server did not get the very port that the flow already points to.
    ASSERT_EQ(server.port, port);
    for (std::uint8_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(static_cast<int>(i));
        // Sent from the same guest port as the early datagrams, so it belongs to the same flow.
        // The number in the last byte tells the rounds apart, so a stray copy of an earlier echo
        // would not match.
        guest.send(byteVector{'e', 'c', 'h', 'o', i});
        auto got = server.receive();
        ASSERT_TRUE(got);
        server.sendTo(*got, got->bytes);
        auto back = guest.receive(patience);
        ASSERT_TRUE(back) << "the flow died with the closed port";
        EXPECT_EQ(back->data, (byteVector{'e', 'c', 'h', 'o', i}));
    }
}

// The gateway runs with no options here. Both servers do listen, so silence comes from the
// gateway's refusal and not from a closed port.
TEST(relayProcessTest, PrivateDestinationRefusedWithoutAllowPrivate) {
    linkedGateway gw;
    ASSERT_TRUE(gw.link);
    tcpServer server;
    udpServer udp;
    tcpEndpoint ep(*gw.link, loopback, server.port, 50004);
    EXPECT_FALSE(ep.open(2s)) << "the SYN is never answered";
    testguest::udpEndpoint guest(*gw.link, loopback, udp.port, 50005);
    guest.send(byteVector{1});
    EXPECT_FALSE(udp.receive(500ms));
    // Checked last, after up to 2.5 s of waiting, so that a late dial would have shown up as a
    // waiting connection.
    EXPECT_EQ(server.waiting(), 0u) << "nothing was dialed";
}
#endif

}  // namespace
}  // namespace veskar::relaytest
