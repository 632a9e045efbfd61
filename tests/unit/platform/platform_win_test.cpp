// The Win32 side of the platform layer against real loopback sockets. The stream and UDP
// sockets there run on overlapped I/O that a deadline or close() cancels, so besides the
// common behaviour these cases look for what cancellation can break: bytes lost or the
// socket left unusable after a cancelled read, a writer stuck in a full send buffer, and
// the Winsock quirks (exclusive ports, ICMP resets on UDP, console output translation).
#include <winsock2.h>

#include <windows.h>

#include <ws2tcpip.h>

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

std::string readExactly(TcpStream& stream, std::size_t count) {
    std::string received;
    std::array<std::uint8_t, 4096> buf{};
    while (received.size() < count) {
        auto n = stream.read(buf);
        if (!n) {
            ADD_FAILURE() << n.error().text();
            break;
        }
        received.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    return received;
}

// Fills the connection until a write blocks long enough to pass a short deadline.
void fillUntilBlocked(TcpStream& writer) {
    std::vector<std::uint8_t> block(1 << 20, 0xAB);
    writer.setWriteDeadline(now() + 200ms);
    Error err;
    for (int i = 0; i < 512 && !err; ++i) {
        err = writer.write(block);
    }
    ASSERT_EQ(err.kind(), ErrorKind::timeout);
    writer.setWriteDeadline(std::nullopt);
}

TEST(WinTcpStream, CarriesBothPiecesInOrderAndHalfCloses) {
    auto [server, client] = connectedPair();
    std::vector<std::uint8_t> big(300'000);
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<std::uint8_t>(i * 7);
    }
    auto writer = std::async(std::launch::async,
                             [c = client, &big] { return c->write(bytesOf("head:"), big); });
    std::string received = readExactly(*server, 5 + big.size());
    ASSERT_FALSE(writer.get());
    EXPECT_EQ(received.substr(0, 5), "head:");
    EXPECT_TRUE(
        std::equal(big.begin(), big.end(), received.begin() + 5,
                   [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));

    ASSERT_FALSE(client->shutdownWrite());
    std::array<std::uint8_t, 16> buf{};
    auto end = server->read(buf);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind(), ErrorKind::endOfStream);
    // The other direction still works after the half-close.
    ASSERT_FALSE(server->write(bytesOf("late")));
    EXPECT_EQ(readExactly(*client, 4), "late");
}

TEST(WinTcpStream, ACancelledReadLosesNothingAndLeavesTheStreamUsable) {
    auto [server, client] = connectedPair();
    std::array<std::uint8_t, 64> buf{};
    for (int round = 0; round < 3; ++round) {
        server->setReadDeadline(now() + 30ms);
        auto timedOut = server->read(buf);
        ASSERT_FALSE(timedOut.has_value());
        EXPECT_EQ(timedOut.error().kind(), ErrorKind::timeout);
    }
    server->setReadDeadline(std::nullopt);
    ASSERT_FALSE(client->write(bytesOf("after-timeouts")));
    EXPECT_EQ(readExactly(*server, 14), "after-timeouts");

    // A deadline racing with arriving data: whatever a read returns is kept, and the bytes
    // come out complete and in order across the timeouts.
    std::string expected;
    std::string received;
    for (int i = 0; i < 50; ++i) {
        std::string piece(1, '<');
        piece += std::to_string(i);
        piece += '>';
        expected += piece;
        ASSERT_FALSE(client->write(bytesOf(piece)));
        server->setReadDeadline(now() + 1ms);
        if (auto n = server->read(buf)) {
            received.append(reinterpret_cast<char*>(buf.data()), *n);
        }
    }
    server->setReadDeadline(std::nullopt);
    received += readExactly(*server, expected.size() - received.size());
    EXPECT_EQ(received, expected);
}

TEST(WinTcpStream, CloseWakesABlockedReaderAndABlockedWriterAsClosed) {
    auto [server, client] = connectedPair();
    ASSERT_NO_FATAL_FAILURE(fillUntilBlocked(*client));
    std::vector<std::uint8_t> block(1 << 20, 0xCD);
    auto writer = std::async(std::launch::async, [c = client, &block] { return c->write(block); });
    auto reader = std::async(std::launch::async, [c = client] {
        std::array<std::uint8_t, 16> buf{};
        return c->read(buf);
    });
    std::this_thread::sleep_for(100ms);
    client->close();
    ASSERT_EQ(writer.wait_for(2s), std::future_status::ready);
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(writer.get().kind(), ErrorKind::closed);
    auto read = reader.get();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), ErrorKind::closed);

    client->close();  // idempotent
    EXPECT_EQ(client->shutdownWrite().kind(), ErrorKind::closed);
    // The peer sees the connection end while the closed stream is still owned here.
    std::array<std::uint8_t, 1 << 16> buf{};
    Result<std::size_t> peer;
    do {
        peer = server->read(buf);
    } while (peer.has_value());
    EXPECT_NE(peer.error().kind(), ErrorKind::timeout);
    EXPECT_NE(peer.error().kind(), ErrorKind::closed);
}

TEST(WinTcpListener, PortInUseFailsCloseWakesAcceptAndThePortIsFreeAgain) {
    std::uint16_t port = 0;
    {
        auto listener = listenTcp(loopback, 0);
        ASSERT_TRUE(listener.has_value());
        port = (*listener)->port();

        auto second = listenTcp(loopback, port);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().kind(), ErrorKind::failed);
        std::string prefix = "listen tcp4 127.0.0.1:" + std::to_string(port) + ": bind: ";
        EXPECT_EQ(second.error().text().rfind(prefix, 0), 0u) << second.error().text();
        EXPECT_GT(second.error().text().size(), prefix.size());
        EXPECT_EQ(second.error().text().find('\n'), std::string::npos);

        // The server closes first, so its side of the connection lingers in TIME_WAIT.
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
        // Closed means no longer listening, even while the object lives on.
        EXPECT_FALSE(connectTcp(loopback, port, 5s).has_value());
        EXPECT_EQ((*listener)->accept().error().kind(), ErrorKind::closed);
    }
    auto again = listenTcp(loopback, port);
    EXPECT_TRUE(again.has_value()) << again.error().text();
}

TEST(WinConnectTcp, ARefusedPortFailsAtOnce) {
    std::uint16_t port;
    {
        auto listener = listenTcp(loopback, 0);
        ASSERT_TRUE(listener.has_value());
        port = (*listener)->port();
    }
    auto result = connectTcp(loopback, port, 10s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::failed);
    EXPECT_EQ(result.error().text().rfind("dial: ", 0), 0u) << result.error().text();
}

// A plain Winsock UDP socket on loopback standing in for a remote server.
struct UdpServer {
    SOCKET s = INVALID_SOCKET;
    std::uint16_t port = 0;
    sockaddr_in peer{};
    int peerLength = sizeof peer;

    UdpServer() {
        (void)resolveIPv4("localhost", now() + 5s);  // makes sure Winsock is started
        s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        int len = sizeof sa;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ::ntohs(sa.sin_port);
    }
    ~UdpServer() { ::closesocket(s); }

    int receive() {
        char buf[2048];
        return ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    }
    void answer(std::string_view datagram) {
        ::sendto(s, datagram.data(), static_cast<int>(datagram.size()), 0,
                 reinterpret_cast<sockaddr*>(&peer), peerLength);
    }
};

TEST(WinUdpSocket, ExchangesDatagramsEmptyAndTruncatedOnes) {
    UdpServer server;
    auto socket = connectUdp(loopback, server.port);
    ASSERT_TRUE(socket.has_value()) << socket.error().text();
    ASSERT_FALSE((*socket)->send(bytesOf("ping")));
    ASSERT_EQ(server.receive(), 4);
    server.answer("pong!");
    server.answer("");
    server.answer(std::string(100, 'z'));
    server.answer("next");

    std::array<std::uint8_t, 1800> in{};
    auto first = (*socket)->receive(in, now() + 2s);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(*first, 5u);
    auto empty = (*socket)->receive(in, now() + 2s);
    ASSERT_TRUE(empty.has_value()) << empty.error().text();
    EXPECT_EQ(*empty, 0u);
    // A datagram longer than the buffer is cut to it, and the next one is whole.
    std::array<std::uint8_t, 10> small{};
    auto cut = (*socket)->receive(small, now() + 2s);
    ASSERT_TRUE(cut.has_value()) << cut.error().text();
    EXPECT_EQ(*cut, small.size());
    auto next = (*socket)->receive(in, now() + 2s);
    ASSERT_TRUE(next.has_value()) << next.error().text();
    EXPECT_EQ(*next, 4u);
}

TEST(WinUdpSocket, AnUnreachablePortIsNoErrorDeadlineTimesOutCloseWakes) {
    std::uint16_t deadPort;
    {
        UdpServer gone;
        deadPort = gone.port;
    }
    auto socket = connectUdp(loopback, deadPort);
    ASSERT_TRUE(socket.has_value());
    // The ICMP port unreachable that answers this must not surface as a reset.
    ASSERT_FALSE((*socket)->send(bytesOf("anyone?")));
    std::array<std::uint8_t, 64> in{};
    auto timedOut = (*socket)->receive(in, now() + 100ms);
    ASSERT_FALSE(timedOut.has_value());
    EXPECT_EQ(timedOut.error().kind(), ErrorKind::timeout) << timedOut.error().text();
    EXPECT_FALSE((*socket)->send(bytesOf("still there?")));

    auto waiter = std::async(std::launch::async, [s = *socket] {
        std::array<std::uint8_t, 64> buf{};
        return s->receive(buf, now() + 10s);
    });
    std::this_thread::sleep_for(50ms);
    (*socket)->close();
    ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
    auto result = waiter.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::closed) << result.error().text();
    EXPECT_EQ((*socket)->send(bytesOf("x")).kind(), ErrorKind::closed);
}

TEST(WinResolveIPv4, FindsLocalhost) {
    auto result = resolveIPv4("localhost", now() + 10s);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    bool found = false;
    for (const auto& address : *result) {
        found = found || address == std::vector<std::uint8_t>{127, 0, 0, 1};
    }
    EXPECT_TRUE(found);
}

TEST(WinThreads, ManySmallStackThreadsRunDetached) {
    constexpr int count = 64;
    std::atomic<int> ran{0};
    std::promise<void> all;
    for (int i = 0; i < count; ++i) {
        ASSERT_FALSE(startThread(
            [&] {
                // Touch a good part of the stack to show the reservation is usable.
                volatile std::uint8_t scratch[32 * 1024];
                scratch[0] = 1;
                scratch[sizeof scratch - 1] = scratch[0];
                if (ran.fetch_add(1) + 1 == count) {
                    all.set_value();
                }
            },
            64 * 1024));
    }
    ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
}

TEST(WinCrypto, Sha1KnownAnswersAndRandomBytesThatDiffer) {
    struct Case {
        std::string input;
        std::array<std::uint8_t, 20> digest;
    };
    const Case cases[] = {
        {"abc", {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                 0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d}},
        {"", {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
              0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09}},
        // The WebSocket handshake's sample key with the protocol's GUID appended.
        {"dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
         {0xb3, 0x7a, 0x4f, 0x2c, 0xc0, 0x62, 0x4f, 0x16, 0x90, 0xf6,
          0x46, 0x06, 0xcf, 0x38, 0x59, 0x45, 0xb2, 0xbe, 0xc4, 0xea}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha1(bytesOf(c.input)), c.digest) << c.input;
    }
    std::array<std::uint8_t, 16> a{}, b{};
    ASSERT_FALSE(secureRandom(a));
    ASSERT_FALSE(secureRandom(b));
    EXPECT_NE(a, b);
}

TEST(WinStopSignals, ConsoleEventsReachTheWaiterOneAtATime) {
    ASSERT_FALSE(installStopSignals());
    EXPECT_FALSE(waitForStopSignal(now() + 20ms));
    // A console of this process's own, so that the events raised in it reach only this
    // process and its handler.
    ::FreeConsole();
    ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
    EXPECT_TRUE(waitForStopSignal(now() + 5s));
    EXPECT_FALSE(waitForStopSignal(now() + 20ms));          // taken: the queue is empty again
    if (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {  // Wine raises only Ctrl+C
        EXPECT_TRUE(waitForStopSignal(now() + 5s));
    }
    ::FreeConsole();
}

// Redirects standard output or error to a pipe for the life of the object.
class CapturedHandle {
  public:
    explicit CapturedHandle(DWORD which) : which_(which), saved_(::GetStdHandle(which)) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
        ::CreatePipe(&read_, &write_, &sa, 1 << 16);
        ::SetStdHandle(which_, write_);
    }
    ~CapturedHandle() {
        ::SetStdHandle(which_, saved_);
        ::CloseHandle(read_);
        ::CloseHandle(write_);
    }
    std::string take() {
        ::SetStdHandle(which_, saved_);
        ::CloseHandle(write_);
        write_ = nullptr;
        std::string text;
        char buf[256];
        DWORD got = 0;
        while (::ReadFile(read_, buf, sizeof buf, &got, nullptr) && got > 0) {
            text.append(buf, got);
        }
        return text;
    }

  private:
    DWORD which_;
    HANDLE saved_;
    HANDLE read_ = nullptr;
    HANDLE write_ = nullptr;
};

TEST(WinConsole, APipeGetsTheUtf8BytesWithBareLineFeeds) {
    const std::string text =
        "Gateway \xE2\x80\x94 Windows (1\xE2\x80\x93"
        "65535)\n\nend\n";
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        CapturedHandle captured(which);
        (which == STD_OUTPUT_HANDLE ? writeStdout : writeStderr)(text);
        EXPECT_EQ(captured.take(), text);
    }
    CapturedHandle log(STD_ERROR_HANDLE);
    logLine("message \xE2\x80\x94 ok");
    std::string line = log.take();
    ASSERT_GT(line.size(), 19u) << line;
    EXPECT_EQ(line.substr(19), " message \xE2\x80\x94 ok\n");
}

TEST(WinLog, TimestampHasTheFixedShape) {
    std::string stamp = localTimestamp();
    ASSERT_EQ(stamp.size(), 19u);
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        char expected = i == 4 || i == 7 ? '/' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '#';
        if (expected == '#') {
            EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
        } else {
            EXPECT_EQ(stamp[i], expected) << stamp;
        }
    }
}

}  // namespace
}  // namespace veskar::platform
