// The platform layer against real loopback sockets, through platform.h (and, for the reading
// of a hosts file, the lookups' internal header), so that every case runs on both systems:
// streams carry bytes in order and half-close; deadlines pass as time-outs without losing a
// byte that did arrive (the Win32 side cancels overlapped reads to honour them); a local close
// is told apart from the peer's end of stream and wakes whoever is blocked; listeners free
// their port and refuse a port in use; connected UDP and the ICMP errors it reports; bound
// UDP and its senders; lookups of localhost and a hosts file's entries; threads and the wait
// for their end, digests, randomness, a child that cannot start, and the console and log
// output.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "fixtures.h"
#include "platform/lookup.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace veskar::platform {
namespace {

using namespace std::chrono_literals;
using namespace fixtures;

// ---- TCP streams -----------------------------------------------------------------------

TEST(ConsoleWindow, HeldOnErrorOnlyWhenTheProgramAloneHasItAsInputAndOutput) {
    struct row {
        std::size_t processes;
        bool input, output, held;
    };
    const row rows[] = {
        {1, true, true, true},     // a double-click: Windows opened the window for it
        {2, true, true, false},    // from a shell, which keeps the window
        {0, false, false, false},  // no console at all
        {1, false, false, false},  // a console of its own, but pipes (a test's child)
        {1, true, false, false},   // output to a file or pipe
        {1, false, true, false},   // input from a file or pipe
    };
    for (const row& r : rows) {
        EXPECT_EQ(holdsWindowOnError(r.processes, r.input, r.output), r.held)
            << r.processes << r.input << r.output;
    }
}

TEST(TcpStream, CarriesBothPiecesInOrderAndHalfCloses) {
    auto [server, client] = connectedPair();
    ASSERT_TRUE(server && client);
    // Far more than one socket buffer, so that the write goes out over several rounds.
    std::vector<std::uint8_t> big(300'000);
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<std::uint8_t>(i * 7);
    }
    auto writer = std::async(std::launch::async,
                             [c = client, &big] { return c->write(bytesOf("head:"), big); });
    std::string received = readExactly(*server, 5 + big.size());
    ASSERT_FALSE(writer.get());
    EXPECT_EQ(received.substr(0, 5), "head:");
    EXPECT_EQ(received.substr(5), textOf(big));

    // Half-close: the server sees end of stream and can still answer.
    ASSERT_FALSE(client->shutdownWrite());
    std::array<std::uint8_t, 16> buf{};
    auto end = server->read(buf);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind(), errorKind::endOfStream);
    ASSERT_FALSE(server->write(bytesOf("late")));
    EXPECT_EQ(readExactly(*client, 4), "late");
}

TEST(TcpStream, ReadDeadlinePassesAsTimeoutAndLosesNothing) {
    auto [server, client] = connectedPair();
    ASSERT_TRUE(server && client);
    std::array<std::uint8_t, 64> buf{};
    // Several timed-out reads in a row leave the stream usable.
    for (int round = 0; round < 3; ++round) {
        server->setReadDeadline(now() + 30ms);
        auto timedOut = server->read(buf);
        ASSERT_FALSE(timedOut.has_value());
        EXPECT_EQ(timedOut.error().kind(), errorKind::timeout);
    }
    // Clearing the deadline makes reads wait again; data still arrives afterwards.
    server->setReadDeadline(std::nullopt);
    ASSERT_FALSE(client->write(bytesOf("after-timeouts")));
    EXPECT_EQ(readExactly(*server, 14), "after-timeouts");

    // A deadline racing with arriving data: whatever a read returns is kept, and the bytes
    // come out complete and in order across the timeouts.
    std::string expected;
    std::string received;
    for (int i = 0; i < 50; ++i) {
        // Built up piece by piece: g++ 12 warns wrongly (-Wrestrict) on "<" + std::string.
        std::string piece(1, '<');
        piece += std::to_string(i);
        piece += '>';
        expected += piece;
        ASSERT_FALSE(client->write(bytesOf(piece)));
        server->setReadDeadline(now() + 1ms);
        if (auto n = server->read(buf)) {
            received += textOf(std::span(buf).first(*n));
        }
    }
    server->setReadDeadline(std::nullopt);
    received += readExactly(*server, expected.size() - received.size());
    EXPECT_EQ(received, expected);
}

TEST(TcpStream, WriteDeadlinePassesWhenThePeerStopsReading) {
    auto [server, client] = connectedPair();
    ASSERT_TRUE(server && client);
    fillUntilBlocked(*client);
}

TEST(TcpStream, LocalCloseWakesABlockedReaderAsClosedAndThePeerSeesEndOfStream) {
    auto [server, client] = connectedPair();
    ASSERT_TRUE(server && client);
    auto reader = std::async(std::launch::async, [s = server] {
        std::array<std::uint8_t, 16> buf{};
        return s->read(buf);
    });
    std::this_thread::sleep_for(50ms);
    server->close();
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    auto result = reader.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), errorKind::closed);
    // Later operations fail as closed too; close is idempotent.
    server->close();
    EXPECT_EQ(server->write(bytesOf("x")).kind(), errorKind::closed);
    std::array<std::uint8_t, 16> buf{};
    auto again = server->read(buf);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), errorKind::closed);
    // The peer sees the end of the connection, not a local close of its own.
    EXPECT_EQ(readUntilError(*client).kind(), errorKind::endOfStream);
}

TEST(TcpStream, CloseWakesAReaderAndAWriterStuckInAFullBuffer) {
    auto [server, client] = connectedPair();
    ASSERT_TRUE(server && client);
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
    EXPECT_EQ(writer.get().kind(), errorKind::closed);
    auto read = reader.get();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), errorKind::closed);

    client->close();  // idempotent
    EXPECT_EQ(client->shutdownWrite().kind(), errorKind::closed);
    // The peer sees the connection end while the closed stream is still owned here. With
    // unsent bytes dropped the system may report the end as a reset, so only what it must
    // not be is checked.
    error peer = readUntilError(*server);
    EXPECT_NE(peer.kind(), errorKind::timeout);
    EXPECT_NE(peer.kind(), errorKind::closed);
}

// ---- TCP listener and dialing ----------------------------------------------------------

TEST(TcpListener, APortInUseFailsWithTheAddressAndTheReasonOnOneLine) {
    auto first = listenTCP(loopback, 0);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    std::uint16_t port = (*first)->port();
    auto second = listenTCP(loopback, port);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), errorKind::failed);
    const std::string& text = second.error().text();
    std::string prefix = "listen tcp4 127.0.0.1:" + std::to_string(port) + ": bind: ";
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_GT(text.size(), prefix.size()) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

TEST(TcpListener, CloseWakesAcceptStopsListeningAndFreesThePort) {
    std::uint16_t port = 0;
    {
        auto listener = listenTCP(loopback, 0);
        ASSERT_TRUE(listener.has_value());
        port = (*listener)->port();
        // The server closes first, so its side of the connection lingers in TIME_WAIT.
        auto client = connectTCP(loopback, port, 5s);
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
        EXPECT_EQ(result.error().kind(), errorKind::closed);
        // Closed means no longer listening, even while the object lives on.
        EXPECT_FALSE(connectTCP(loopback, port, 5s).has_value());
        EXPECT_EQ((*listener)->accept().error().kind(), errorKind::closed);
        (*listener)->close();  // idempotent
    }
    // A restart binds again at once, TIME_WAIT or not.
    auto again = listenTCP(loopback, port);
    EXPECT_TRUE(again.has_value()) << again.error().text();
}

TEST(ConnectTcp, ARefusedPortFailsAtOnce) {
    std::uint16_t port;
    {
        auto listener = listenTCP(loopback, 0);
        ASSERT_TRUE(listener.has_value());
        port = (*listener)->port();
    }
    auto result = connectTCP(loopback, port, 10s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), errorKind::failed);
    EXPECT_EQ(result.error().text().rfind("dial: ", 0), 0u) << result.error().text();
}

// ---- Dials -----------------------------------------------------------------------------

// What a dial's completion was given, and how often it ran.
struct dialSeen {
    std::mutex mu;
    std::condition_variable ran;
    int runs = 0;
    std::optional<result<std::shared_ptr<tcpStream>>> outcome;

    static dialCompletion into(const std::shared_ptr<dialSeen>& seen) {
        return [seen](result<std::shared_ptr<tcpStream>> outcome) {
            std::lock_guard lock(seen->mu);
            seen->runs += 1;
            seen->outcome = std::move(outcome);
            seen->ran.notify_all();
        };
    }
    bool waitFor(duration wait) {
        std::unique_lock lock(mu);
        return ran.wait_for(lock, wait, [&] { return runs > 0; });
    }
};

// Waits until no dial is in progress in the process.
bool dialsAtRest() {
    const timePoint until = now() + 5s;
    while (dialsInFlight() != 0) {
        if (now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(Dial, EndsOnceWithItsOutcomeAndACancelClosesItsSocketAtOnce) {
    enum class towards { listening, refused, silent };
    enum class cancelled { never, inProgress, twice, afterOutcome };
    struct row {
        const char* name;
        towards to;
        duration limit;
        cancelled cancel;
        errorKind outcome;  // none: connected
    };
    const row rows[] = {
        {"connects", towards::listening, 10s, cancelled::never, errorKind::none},
        {"a refused port", towards::refused, 10s, cancelled::never, errorKind::failed},
        {"a silent port past the time limit", towards::silent, 300ms, cancelled::never,
         errorKind::timeout},
        {"a silent port, cancelled", towards::silent, 60s, cancelled::inProgress,
         errorKind::closed},
        {"a silent port, cancelled twice", towards::silent, 60s, cancelled::twice,
         errorKind::closed},
        {"cancelled once connected: no effect", towards::listening, 10s, cancelled::afterOutcome,
         errorKind::none},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto listener = listenTCP(loopback, 0);
        ASSERT_TRUE(listener.has_value());
        silentPort silent;
        std::uint16_t port = (*listener)->port();
        if (r.to == towards::refused) {
            (*listener)->close();
            listener->reset();
        } else if (r.to == towards::silent) {
            port = silent.port();
        }

        auto seen = std::make_shared<dialSeen>();
        auto dial = startDial({loopback, port, r.limit}, dialSeen::into(seen));
        ASSERT_TRUE(dial.has_value()) << dial.error().text();
        if (r.cancel == cancelled::inProgress || r.cancel == cancelled::twice) {
            EXPECT_EQ(seen->runs, 0) << "still dialing";
            (*dial)->cancel();
            if (r.cancel == cancelled::twice) {
                (*dial)->cancel();
            }
        }
        // Well within the limit of the cancelled ones: a cancel does not wait for it.
        ASSERT_TRUE(seen->waitFor(5s));
        if (r.cancel == cancelled::afterOutcome) {
            (*dial)->cancel();
        }
        EXPECT_TRUE(dialsAtRest());
        std::lock_guard lock(seen->mu);
        EXPECT_EQ(seen->runs, 1);
        const auto& outcome = *seen->outcome;
        if (r.outcome == errorKind::none) {
            ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
            auto accepted = (*listener)->accept();
            ASSERT_TRUE(accepted.has_value());
            EXPECT_FALSE((*outcome)->write(bytesOf("through")));
            EXPECT_EQ(readExactly(**accepted, 7), "through");
        } else {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error().kind(), r.outcome) << outcome.error().text();
        }
        if (r.to == towards::silent) {
            // Once the queue has room a live dial's next SYN would get in (about a second
            // after the first): an ended one's socket is gone and sends none.
            EXPECT_FALSE(silent.admitsAnotherWithin(2500ms));
        }
    }
    EXPECT_TRUE(awaitThreads(now() + 5s)) << "the dialer's thread ends once it has no dial";
}

TEST(Dial, BeyondTheBoundADialIsRefusedAtOnce) {
    (void)raiseDescriptorLimit();  // the bound's descriptors, beyond a soft limit of 1,024
    silentPort silent;
    std::vector<std::shared_ptr<pendingDial>> dials;
    for (std::size_t i = 0; i < dialLimit; ++i) {
        auto dial = startDial({loopback, silent.port(), 60s}, [](auto) {});
        ASSERT_TRUE(dial.has_value()) << i << ": " << dial.error().text();
        dials.push_back(*dial);
    }
    EXPECT_EQ(dialsInFlight(), dialLimit);
    auto beyond = startDial({loopback, silent.port(), 60s}, [](auto) { ADD_FAILURE(); });
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().kind(), errorKind::exhausted);
    for (auto& dial : dials) {
        dial->cancel();
    }
    EXPECT_TRUE(dialsAtRest());
    EXPECT_TRUE(startDial({loopback, silent.port(), 60s}, [](auto) {}).has_value()) << "room again";
}

// A bound on a socket's kernel buffers: set before the connection, reported as asked (Linux
// reports twice that: the other half is its bookkeeping), and kept through a bulk transfer,
// which would have grown the system's own.
TEST(SocketBuffers, ADialAndEveryConnectionABufferedListenerAcceptsKeepTheirBound) {
    // Under the usual rmem_max and wmem_max (212,992), which would cap it.
    constexpr std::size_t bound = 200 * 1024;
    const auto asked = [](std::size_t reported) {
        return reported == bound || reported == 2 * bound;
    };
    auto listener = listenTCPBuffered(loopback, 0, bound);
    ASSERT_TRUE(listener.has_value()) << listener.error().text();
    auto seen = std::make_shared<dialSeen>();
    auto dial = startDial({loopback, (*listener)->port(), 10s, bound}, dialSeen::into(seen));
    ASSERT_TRUE(dial.has_value()) << dial.error().text();
    ASSERT_TRUE(seen->waitFor(5s));
    ASSERT_TRUE(seen->outcome->has_value()) << seen->outcome->error().text();
    const std::shared_ptr<tcpStream> dialed = **seen->outcome;
    auto accepted = (*listener)->accept();
    ASSERT_TRUE(accepted.has_value());
    const std::shared_ptr<tcpStream> acceptedStream = std::move(*accepted);

    struct side {
        const char* name;
        std::shared_ptr<tcpStream> stream;
    };
    const side sides[] = {{"dialed", dialed}, {"accepted", acceptedStream}};
    const auto expectBound = [&] {
        for (const side& s : sides) {
            SCOPED_TRACE(s.name);
            const auto buffers = s.stream->buffers();
            ASSERT_TRUE(buffers.has_value());
            EXPECT_TRUE(asked(buffers->send)) << buffers->send;
            EXPECT_TRUE(asked(buffers->receive)) << buffers->receive;
        }
    };
    expectBound();
    // 8 MiB each way, written on one thread and read on another; a stall fails rather than
    // hangs.
    for (const side& s : sides) {
        s.stream->setReadDeadline(now() + 30s);
        s.stream->setWriteDeadline(now() + 30s);
    }
    const std::vector<std::uint8_t> block(64 * 1024, 0x5a);
    constexpr int blocks = 128;
    for (const auto& [from, to] : {std::pair{dialed, acceptedStream}, {acceptedStream, dialed}}) {
        auto writer = std::async(std::launch::async, [&, from = from] {
            for (int i = 0; i < blocks; ++i) {
                if (from->write(block)) {
                    return false;
                }
            }
            return true;
        });
        std::vector<std::uint8_t> buf(64 * 1024);
        std::size_t got = 0;
        while (got < block.size() * blocks) {
            auto n = to->read(buf);
            ASSERT_TRUE(n.has_value()) << n.error().text();
            got += *n;
        }
        EXPECT_TRUE(writer.get());
    }
    expectBound();
}

// ---- UDP -------------------------------------------------------------------------------

TEST(UdpSocket, ExchangesDatagramsEmptyAndTruncatedOnes) {
    udpPeer peer;
    auto socket = connectUDP(loopback, peer.port());
    ASSERT_TRUE(socket.has_value()) << socket.error().text();
    ASSERT_FALSE((*socket)->send(bytesOf("ping")));
    EXPECT_EQ(peer.receive(2s), "ping");
    peer.answer("pong!");
    peer.answer("");
    peer.answer(std::string(100, 'z'));
    peer.answer("next");

    std::array<std::uint8_t, 1800> in{};
    auto first = (*socket)->receive(in, now() + 2s);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(textOf(std::span(in).first(*first)), "pong!");
    auto empty = (*socket)->receive(in, now() + 2s);
    ASSERT_TRUE(empty.has_value()) << empty.error().text();
    EXPECT_EQ(*empty, 0u);
    // A datagram longer than the buffer is cut to it, and the next one is whole.
    std::array<std::uint8_t, 10> small{};
    auto cut = (*socket)->receive(small, now() + 2s);
    ASSERT_TRUE(cut.has_value()) << cut.error().text();
    EXPECT_EQ(textOf(std::span(small).first(*cut)), std::string(small.size(), 'z'));
    auto next = (*socket)->receive(in, now() + 2s);
    ASSERT_TRUE(next.has_value()) << next.error().text();
    EXPECT_EQ(textOf(std::span(in).first(*next)), "next");
}

TEST(UdpSocket, DeadlineIsATimeoutAndCloseWakesAReceive) {
    udpPeer peer;
    auto socket = connectUDP(loopback, peer.port());
    ASSERT_TRUE(socket.has_value()) << socket.error().text();
    std::array<std::uint8_t, 64> in{};
    auto timedOut = (*socket)->receive(in, now() + 50ms);
    ASSERT_FALSE(timedOut.has_value());
    EXPECT_EQ(timedOut.error().kind(), errorKind::timeout) << timedOut.error().text();

    auto waiter = std::async(std::launch::async, [s = *socket] {
        std::array<std::uint8_t, 64> buf{};
        return s->receive(buf, now() + 10s);
    });
    std::this_thread::sleep_for(50ms);
    (*socket)->close();
    ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
    auto result = waiter.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), errorKind::closed) << result.error().text();
    EXPECT_EQ((*socket)->send(bytesOf("x")).kind(), errorKind::closed);
    (*socket)->close();  // idempotent
}

TEST(UdpSocket, AnIcmpErrorForAnEarlierDatagramLeavesTheSocketWorking) {
    // A loopback port that nothing listens on: the kernel answers with port unreachable.
    std::uint16_t port = 0;
    {
        udpPeer gone;
        port = gone.port();
    }
    auto socket = connectUDP(loopback, port);
    ASSERT_TRUE(socket.has_value()) << socket.error().text();
    ASSERT_FALSE((*socket)->send(bytesOf("early")));
    std::array<std::uint8_t, 64> in{};
    auto report = (*socket)->receive(in, now() + 1s);
    ASSERT_FALSE(report.has_value());
#if defined(_WIN32)
    // Windows keeps the report to itself (it is switched off); Wine passes it on.
    EXPECT_TRUE(report.error().kind() == errorKind::unreachable ||
                report.error().kind() == errorKind::timeout)
        << report.error().text();
#else
    EXPECT_EQ(report.error().kind(), errorKind::unreachable) << report.error().text();
#endif

    // The port opens: the same socket reaches it and hears its answer.
    udpPeer late(port);
    ASSERT_EQ(late.port(), port);
    ASSERT_FALSE((*socket)->send(bytesOf("late")));
    EXPECT_EQ(late.receive(2s), "late");
    late.answer("here");
    auto got = (*socket)->receive(in, now() + 2s);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(textOf(std::span(in).first(*got)), "here");
}

// A bound socket tells its senders apart and answers each at its own address: two senders
// (bound sockets themselves) and a peer of the system's own calls; an empty datagram and one
// cut to the buffer, as on a connected socket.
TEST(UdpBoundSocket, TellsSendersApartAndAnswersEachAtItsAddress) {
    auto server = bindUDP(loopback, 0);
    ASSERT_TRUE(server.has_value()) << server.error().text();
    ASSERT_NE((*server)->port(), 0);
    auto first = bindUDP(loopback, 0);
    auto second = bindUDP(loopback, 0);
    ASSERT_TRUE(first && second);
    const udpEndpoint to{loopback, (*server)->port()};
    ASSERT_FALSE((*first)->sendTo(bytesOf("one"), to));
    ASSERT_FALSE((*second)->sendTo(bytesOf(""), to));
    ASSERT_FALSE((*first)->sendTo(bytesOf(std::string(100, 'z')), to));

    std::array<std::uint8_t, 1800> in{};
    std::array<std::uint8_t, 10> small{};
    struct expected {
        std::span<std::uint8_t> buf;
        std::uint16_t from;
        std::string data;
    };
    for (const expected& want :
         {expected{in, (*first)->port(), "one"}, expected{in, (*second)->port(), ""},
          expected{small, (*first)->port(), std::string(small.size(), 'z')}}) {
        udpEndpoint from{};
        auto got = (*server)->receiveFrom(want.buf, from, now() + 2s);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(textOf(want.buf.first(*got)), want.data);
        EXPECT_EQ(from.address, loopback);
        EXPECT_EQ(from.port, want.from);
    }

    // Each answer reaches the one it is addressed to, a peer of the system's own included.
    ASSERT_FALSE((*server)->sendTo(bytesOf("to second"), {loopback, (*second)->port()}));
    udpEndpoint from{};
    auto got = (*second)->receiveFrom(in, from, now() + 2s);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(textOf(std::span(in).first(*got)), "to second");
    EXPECT_EQ(from.port, (*server)->port());
    auto nothing = (*first)->receiveFrom(in, from, now() + 50ms);
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error().kind(), errorKind::timeout) << nothing.error().text();
    udpPeer peer;
    ASSERT_FALSE((*server)->sendTo(bytesOf("hello peer"), {loopback, peer.port()}));
    EXPECT_EQ(peer.receive(2s), "hello peer");
    peer.answer("hello server");
    got = (*server)->receiveFrom(in, from, std::nullopt);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(textOf(std::span(in).first(*got)), "hello server");
    EXPECT_EQ(from.port, peer.port());
}

// The port is the socket's alone until it is gone, and UDP's ports are not TCP's: a UDP socket
// binds the number of a TCP listener's port. (The listener comes first and the UDP port of its
// number is tried, again with another one should another program hold that.)
TEST(UdpBoundSocket, APortInUseFailsAndTcpHasItsOwnPorts) {
    std::unique_ptr<tcpListener> tcp;
    std::shared_ptr<udpBoundSocket> held;
    for (int attempt = 0; attempt < 20 && !held; ++attempt) {
        auto listener = listenTCP(loopback, 0);
        ASSERT_TRUE(listener.has_value()) << listener.error().text();
        if (auto bound = bindUDP(loopback, (*listener)->port())) {
            tcp = std::move(*listener);
            held = std::move(*bound);
        }
    }
    ASSERT_TRUE(held) << "no UDP socket could take a TCP listener's port number";
    const std::uint16_t port = held->port();
    EXPECT_EQ(port, tcp->port());
    auto again = bindUDP(loopback, port);
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().text().find("udp4 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << again.error().text();
    {
        udpPeer other;
        EXPECT_FALSE(bindUDP(loopback, other.port()).has_value())
            << "a port that a socket of the system's own calls holds";
    }
    held->close();
    held.reset();
    auto after = bindUDP(loopback, port);
    EXPECT_TRUE(after.has_value()) << "the port stays taken once its socket is gone";
}

// Close wakes a receive without a deadline; and a datagram to a closed port, which the
// system may or may not report, leaves the socket working.
TEST(UdpBoundSocket, CloseWakesAReceiveAndAnUnreachablePortEndsNothing) {
    auto socket = bindUDP(loopback, 0);
    ASSERT_TRUE(socket.has_value()) << socket.error().text();
    std::uint16_t gonePort = 0;
    {
        udpPeer gone;
        gonePort = gone.port();
    }
    ASSERT_FALSE((*socket)->sendTo(bytesOf("early"), {loopback, gonePort}));
    std::array<std::uint8_t, 64> in{};
    udpEndpoint from{};
    auto report = (*socket)->receiveFrom(in, from, now() + 300ms);
    ASSERT_FALSE(report.has_value());
    EXPECT_TRUE(report.error().kind() == errorKind::unreachable ||
                report.error().kind() == errorKind::timeout)
        << report.error().text();
    udpPeer peer;
    ASSERT_FALSE((*socket)->sendTo(bytesOf("still"), {loopback, peer.port()}));
    EXPECT_EQ(peer.receive(2s), "still");

    auto waiter = std::async(std::launch::async, [s = *socket] {
        std::array<std::uint8_t, 64> buf{};
        udpEndpoint sender{};
        return s->receiveFrom(buf, sender, std::nullopt);
    });
    std::this_thread::sleep_for(50ms);
    (*socket)->close();
    ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
    auto result = waiter.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), errorKind::closed) << result.error().text();
    EXPECT_EQ((*socket)->sendTo(bytesOf("x"), {loopback, peer.port()}).kind(), errorKind::closed);
    (*socket)->close();  // idempotent
}

// ---- Name lookups ----------------------------------------------------------------------

TEST(HostsFile, GivesEveryIPv4AddressOfTheNameInTheFilesOrder) {
    const std::string_view file =
        "# comment line 10.0.0.1 bystander.test\n"
        "127.0.0.1\tlocalhost\n"
        "10.1.2.3   bystander.test  bystander   # the host itself\r\n"
        "::1 bystander.test\n"
        "10.1.2.256 bystander.test\n"
        "10.1.2 bystander.test\n"
        "  192.0.2.9 other.test BYSTANDER.TEST\n"
        "198.51.100.1 bystander.test.example bystander.tes\n"
        "203.0.113.5 bystander.test";
    struct lookupCase {
        std::string_view name;
        std::vector<std::vector<std::uint8_t>> addresses;
    };
    for (const lookupCase& c : {
             lookupCase{"bystander.test", {{10, 1, 2, 3}, {192, 0, 2, 9}, {203, 0, 113, 5}}},
             {"Bystander.Test", {{10, 1, 2, 3}, {192, 0, 2, 9}, {203, 0, 113, 5}}},
             {"bystander", {{10, 1, 2, 3}}},
             {"localhost", {{127, 0, 0, 1}}},
             {"comment", {}},
             {"missing.test", {}},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::hostsEntriesIPv4(file, c.name), c.addresses);
    }
}

// The cache that DNS queries read under their gateway's lock: within the recheck it answers
// from memory whatever happens to the file; after it, a change of size or of modification
// time (the same size included) is read, and a file that went or grew too big gives none.
// A hosts file of a test's own, in a folder that goes when the test ends.
struct scratchHostsFile {
    scratchHostsFile() { std::filesystem::create_directories(folder); }
    ~scratchHostsFile() { std::filesystem::remove_all(folder); }
    scratchHostsFile(const scratchHostsFile&) = delete;
    scratchHostsFile& operator=(const scratchHostsFile&) = delete;
    void write(const std::string& text) const {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("veskar-hosts-" + std::to_string(std::random_device{}()));
    const std::filesystem::path file = folder / "hosts";
};

TEST(HostsFile, TheCacheSeesEachChangeOnceTheRecheckHasPassed) {
    namespace fs = std::filesystem;
    const scratchHostsFile hosts;
    const fs::path& file = hosts.file;
    const auto write = [&](const std::string& text) { hosts.write(text); };
    const fs::file_time_type written = fs::file_time_type::clock::now() - 1h;

    using list = std::vector<std::vector<std::uint8_t>>;
    struct step {
        std::string_view what;
        std::function<void()> change;  // done before the look-up
        platform::duration at;         // since the first look-up
        std::optional<list> found;     // for cached.test
    };
    const step steps[] = {
        {"no file yet", [] {}, 0s, std::nullopt},
        {"the file appears, within the recheck", [&] { write("10.0.0.1 cached.test\n"); }, 500ms,
         std::nullopt},
        {"once the recheck has passed", [] {}, 1s, list{{10, 0, 0, 1}}},
        {"a longer file, within the recheck",
         [&] { write("10.0.0.2 cached.test\n10.0.0.3 CACHED.TEST\n"); }, 1500ms,
         list{{10, 0, 0, 1}}},
        {"a longer file, after it", [] {}, 2s, list{{10, 0, 0, 2}, {10, 0, 0, 3}}},
        {"the same size, written at another time",
         [&] {
             write("10.0.0.4 cached.test\n10.0.0.5 cached.test\n");
             fs::last_write_time(file, written);
         },
         3s, list{{10, 0, 0, 4}, {10, 0, 0, 5}}},
        {"the same size and time: not read again",
         [&] {
             write("10.0.0.6 cached.test\n10.0.0.7 cached.test\n");
             fs::last_write_time(file, written);
         },
         4s, list{{10, 0, 0, 4}, {10, 0, 0, 5}}},
        {"too big", [&] { write("10.0.0.8 cached.test\n" + std::string(1024 * 1024, '#')); }, 5s,
         std::nullopt},
        {"back to a small file", [&] { write("10.0.0.9 cached.test\n"); }, 6s, list{{10, 0, 0, 9}}},
        {"the file goes", [&] { fs::remove(file); }, 7s, std::nullopt},
    };
    detail::hostsFileCache cache(file.string(), 1s);
    const timePoint start = now();
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        EXPECT_EQ(cache.lookup("cached.test", start + s.at), s.found);
        EXPECT_EQ(cache.lookup("other.test", start + s.at), std::nullopt);
    }
}

#if !defined(_WIN32)
// A hosts file that is there but cannot be opened for now (the process has no descriptor left,
// as under a flood) keeps the names read before, and its change is read once it can be.
TEST(HostsFile, TheCacheKeepsWhatItReadWhileTheFileCannotBeOpened) {
    const scratchHostsFile hosts;
    hosts.write("10.0.0.1 kept.test\n");
    using list = std::vector<std::vector<std::uint8_t>>;
    detail::hostsFileCache cache(hosts.file.string(), 1s);
    const timePoint start = now();
    EXPECT_EQ(cache.lookup("kept.test", start), (list{{10, 0, 0, 1}}));

    hosts.write("10.0.0.2 kept.test\n# changed\n");
    {
        // The soft limit lowered to the lowest free descriptor: the next open fails.
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        const int lowest = ::dup(0);
        ASSERT_GE(lowest, 0);
        ::close(lowest);
        rlimit lowered = limit;
        lowered.rlim_cur = static_cast<rlim_t>(lowest);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const auto found = cache.lookup("kept.test", start + 2s);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        EXPECT_EQ(found, (list{{10, 0, 0, 1}})) << "what was read went missing";
    }
    EXPECT_EQ(cache.lookup("kept.test", start + 4s), (list{{10, 0, 0, 2}}));
}
#endif

TEST(ResolveIPv4, FindsLocalhostInTheHostsFile) {
    auto result = resolveIPv4("localhost", now() + 10s);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_NE(std::ranges::find(*result, std::vector<std::uint8_t>{127, 0, 0, 1}), result->end());
}

TEST(ResolveIPv4, RefusesANameWithAZeroByteInsteadOfCuttingItShort) {
    auto result = resolveIPv4(std::string("localhost\0.example", 18), now() + 10s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), errorKind::failed);
}

TEST(ResolveIPv4, ADeadlineAlreadyPassedIsATimeout) {
    auto result = resolveIPv4("localhost", now() - 1s);
    // The lookup may beat the check on a fast machine; either way it must not hang.
    if (!result.has_value()) {
        EXPECT_EQ(result.error().kind(), errorKind::timeout);
    }
}

// ---- Threads, digests, randomness ------------------------------------------------------

TEST(Threads, ManySmallStackThreadsRunDetached) {
    constexpr int count = 64;
    // Owned by the bodies too: nothing joins them, so they must not outlive what they touch.
    struct sharedState {
        std::atomic<int> ran{0};
        std::array<std::atomic<bool>, count> seen{};
        std::promise<void> all;
    };
    auto shared = std::make_shared<sharedState>();
    auto allRan = shared->all.get_future();
    for (int i = 0; i < count; ++i) {
        ASSERT_FALSE(startThread(
            [shared, i] {
                // Touch a good part of the stack to show the reservation is usable.
                volatile std::uint8_t scratch[32 * 1024];
                scratch[0] = 1;
                scratch[sizeof scratch - 1] = scratch[0];
                shared->seen[static_cast<std::size_t>(i)] = true;
                if (shared->ran.fetch_add(1) + 1 == count) {
                    shared->all.set_value();
                }
            },
            64 * 1024));
    }
    ASSERT_EQ(allRan.wait_for(10s), std::future_status::ready);
    for (int i = 0; i < count; ++i) {
        EXPECT_TRUE(shared->seen[static_cast<std::size_t>(i)]) << "body " << i;
    }
}

TEST(Threads, AwaitingThemEndsOnlyOnceEveryBodyAndWhatItHeldAreGone) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    ASSERT_FALSE(startThread([released, held = std::move(held)] { released.wait(); }));
    EXPECT_FALSE(awaitThreads(now() + 50ms)) << "a thread still waits";
    release.set_value();
    EXPECT_TRUE(awaitThreads(now() + 10s));
    EXPECT_TRUE(watch.expired()) << "the body's captures outlived the wait";
}

TEST(Crypto, Sha1KnownAnswersAndRandomBytesThatDiffer) {
    struct digestCase {
        std::string input;
        std::array<std::uint8_t, 20> digest;
    };
    const digestCase cases[] = {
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

// Known answers of RFC 4231 (a short key, a key shorter than the digest, a key longer than
// the block) and the empty key, which the system's interface takes too.
TEST(Crypto, HmacSha256KnownAnswers) {
    struct macCase {
        std::string key;
        std::string data;
        std::string hex;
    };
    const macCase cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& c : cases) {
        const auto mac = hmacSHA256(bytesOf(c.key), bytesOf(c.data));
        ASSERT_TRUE(mac.has_value()) << c.data;
        std::string hex;
        for (std::uint8_t byte : *mac) {
            constexpr std::string_view digits = "0123456789abcdef";
            hex += digits[byte >> 4];
            hex += digits[byte & 0xF];
        }
        EXPECT_EQ(hex, c.hex) << c.data;
    }
}

// ---- Child processes --------------------------------------------------------------------
// The running side is exercised by every process test; here only the start that fails.

TEST(ChildProcess, AProgramThatIsNotThereFailsWithItsName) {
    const std::string missing = "/nonexistent/veskar-no-such-program";
    auto child = startProcess(missing, {"--version"});
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().kind(), errorKind::failed);
    EXPECT_NE(child.error().text().find("veskar-no-such-program"), std::string::npos)
        << child.error().text();
}

// ---- Console and log -------------------------------------------------------------------

TEST(Log, TimestampHasTheFixedShape) {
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

TEST(Log, OutputGetsTheUtf8BytesUnchangedWithBareLineFeeds) {
    const std::string text =
        "Gateway \xE2\x80\x94 Windows (1\xE2\x80\x93"
        "65535)\n\nend\n";
    for (auto which : {capturedOutput::stream::output, capturedOutput::stream::error}) {
        capturedOutput captured(which);
        (which == capturedOutput::stream::output ? writeStdout : writeStderr)(text);
        EXPECT_EQ(captured.take(), text);
    }
    capturedOutput log(capturedOutput::stream::error);
    logLine("message \xE2\x80\x94 ok");
    std::string line = log.take();
    ASSERT_GT(line.size(), 19u) << line;
    EXPECT_EQ(line.substr(19), " message \xE2\x80\x94 ok\n");
}

}  // namespace
}  // namespace veskar::platform
