// The UDP relay against a real UDP server on loopback, with a gateway fed in-process and a
// clock that moves only when the test says so; and, on a scripted host socket, what the
// flow's reader does with the socket's errors.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "guest/tcp_endpoint.h"
#include "netcore/packets.h"
#include "relay/udp_relay.h"
#include "relay_fixture.h"

namespace veskar::relaytest {
namespace {

using testguest::gatewayLink;
using testguest::guestAddress;
using testguest::udpEndpoint;

// A flow's host socket whose receives give what the test queues, in order: datagrams and
// errors. A receive with nothing queued waits (for the test, a close or its deadline).
class scriptedUDPSocket final : public platform::udpSocket {
  public:
    platform::error send(std::span<const std::uint8_t>) override { return {}; }
    platform::result<std::size_t> receive(std::span<std::uint8_t> buf,
                                          platform::timePoint deadline) override {
        std::unique_lock lock(mu_);
        if (!ready_.wait_until(lock, deadline, [&] { return closed_ || !script_.empty(); })) {
            return platform::fail(platform::errorKind::timeout, "i/o timeout");
        }
        if (closed_) {
            return platform::fail(platform::errorKind::closed, "closed");
        }
        auto next = std::move(script_.front());
        script_.pop_front();
        if (!next) {
            return std::unexpected(next.error());
        }
        std::copy(next->begin(), next->end(), buf.begin());
        return next->size();
    }
    void close() override {
        std::lock_guard lock(mu_);
        closed_ = true;
        ready_.notify_all();
    }

    void queue(platform::result<byteVector> next) {
        std::lock_guard lock(mu_);
        script_.push_back(std::move(next));
        ready_.notify_all();
    }
    bool closed() {
        std::lock_guard lock(mu_);
        return closed_;
    }

  private:
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<platform::result<byteVector>> script_;
    bool closed_ = false;
};

// What the reader of a flow makes of its socket's errors: an ICMP report for an earlier
// datagram keeps the flow and its reader (the next datagram still reaches the guest); a
// failure of the socket itself ends the flow, closes the socket and takes the flow out of
// the table, so that the guest's next datagram opens a new socket.
TEST(udpRelayErrorTest, IcmpReportsKeepTheFlowAndASocketFailureEndsIt) {
    struct errorCase {
        platform::errorKind kind;
        bool flowSurvives;
    };
    for (const errorCase c : {errorCase{platform::errorKind::unreachable, true},
                              {platform::errorKind::failed, false}}) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        std::vector<std::shared_ptr<scriptedUDPSocket>> opened;
        std::mutex openedMu;
        main::gatewayHooks hooks;
        hooks.openUDP =
            [&](const ipv4Address&,
                std::uint16_t) -> platform::result<std::shared_ptr<platform::udpSocket>> {
            std::lock_guard lock(openedMu);
            opened.push_back(std::make_shared<scriptedUDPSocket>());
            return opened.back();
        };
        gatewayLink link(true, hooks);
        udpEndpoint guest(link, loopback, 7, 5300);
        guest.send(byteVector{'1'});
        ASSERT_EQ(opened.size(), 1u);
        const auto first = opened.front();
        auto filed = [&] {
            std::lock_guard lock(link.gw->link().mutex());
            return link.udp->flows.size();
        };

        first->queue(platform::fail(c.kind, "read: connection refused"));
        first->queue(byteVector{'a', 'f', 't', 'e', 'r'});
        if (c.flowSurvives) {
            auto got = guest.receive(patience);
            ASSERT_TRUE(got) << "the reader ended at the ICMP report";
            EXPECT_EQ(got->data, (byteVector{'a', 'f', 't', 'e', 'r'}));
            EXPECT_FALSE(first->closed());
            EXPECT_EQ(filed(), 1u);
            guest.send(byteVector{'2'});
            EXPECT_EQ(opened.size(), 1u) << "the flow's own socket carries on";
            continue;
        }
        EXPECT_TRUE(eventually([&] { return filed() == 0; })) << "the dead flow stays filed";
        EXPECT_TRUE(first->closed());
        EXPECT_EQ(guest.receive(0ms), std::nullopt);
        guest.send(byteVector{'2'});
        ASSERT_EQ(opened.size(), 2u) << "the next datagram opens a new flow";
        EXPECT_EQ(filed(), 1u);
        opened.back()->queue(byteVector{'n', 'e', 'w'});
        auto got = guest.receive(patience);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, (byteVector{'n', 'e', 'w'}));
    }
}

}  // namespace
}  // namespace veskar::relaytest

#if !defined(_WIN32)

namespace veskar::relaytest {
namespace {

class udpRelayTest : public ::testing::Test {
  protected:
    udpRelayTest() : link(true, hooks()) {}

    main::gatewayHooks hooks() {
        main::gatewayHooks h;
        h.clock = clock.function();
        return h;
    }
    std::size_t flows() {
        std::lock_guard lock(link.gw->link().mutex());
        return link.udp->flows.size();
    }
    std::shared_ptr<relay::udpSession> flow(std::uint16_t guestPort) {
        std::lock_guard lock(link.gw->link().mutex());
        auto found = link.udp->flows.find({guestAddress, guestPort, loopback, server.port});
        return found == link.udp->flows.end() ? nullptr : found->second;
    }

    manualClock clock;
    udpServer server;
    gatewayLink link;
};

TEST_F(udpRelayTest, EchoesBothWaysWithTheRemoteAsSource) {
    udpEndpoint guest(link, loopback, server.port, 5000);
    guest.send(byteVector{'p', 'i', 'n', 'g'});
    auto got = server.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, (byteVector{'p', 'i', 'n', 'g'}));

    server.sendTo(*got, byteVector{'p', 'o', 'n', 'g', '!'});
    auto back = guest.receive(patience);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data, (byteVector{'p', 'o', 'n', 'g', '!'}));
    EXPECT_EQ(back->ip.src, loopback);
    EXPECT_EQ(back->ip.dst, guestAddress);
    EXPECT_EQ(back->sport, server.port);
    EXPECT_EQ(back->dport, 5000);
    EXPECT_TRUE(back->ip.headerChecksumOk);
    EXPECT_TRUE(back->ip.transportChecksumOk);
    EXPECT_EQ(flows(), 1u);
}

TEST_F(udpRelayTest, WritesOnlyUpToTheUdpLength) {
    // A datagram whose header claims its 3 data bytes, followed by 4 bytes of trailing junk
    // that the IPv4 total length still covers.
    byteVector datagram =
        testguest::udp(guestAddress, loopback, 5000, server.port, byteVector{'a', 'b', 'c'});
    datagram.insert(datagram.end(), {'X', 'X', 'X', 'X'});
    link.transmit(testguest::guestIPv4Frame(guestAddress, loopback, netcore::protoUDP, datagram));
    auto got = server.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, (byteVector{'a', 'b', 'c'}));
}

TEST_F(udpRelayTest, PassesHostDatagramsOfOneTo1472Bytes) {
    udpEndpoint guest(link, loopback, server.port, 5001);
    guest.send(byteVector{1});
    auto peer = server.receive();
    ASSERT_TRUE(peer);
    struct sizeCase {
        std::size_t size;
        bool reachesGuest;
    };
    // An empty or oversized datagram is dropped, and the flow goes on: each case is
    // followed by a marker datagram that must be the next thing the guest sees.
    for (const sizeCase c : {sizeCase{1472, true}, {1473, false}, {0, false}, {1, true}}) {
        SCOPED_TRACE(c.size);
        server.sendTo(*peer, pattern(c.size, 7));
        server.sendTo(*peer, byteVector{'m', 'a', 'r', 'k'});
        if (c.reachesGuest) {
            auto got = guest.receive(patience);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->data, pattern(c.size, 7));
        }
        auto marker = guest.receive(patience);
        ASSERT_TRUE(marker);
        EXPECT_EQ(marker->data, (byteVector{'m', 'a', 'r', 'k'}));
    }
}

TEST_F(udpRelayTest, TwoGuestPortsAreTwoFlowsWithTwoHostSockets) {
    udpEndpoint first(link, loopback, server.port, 6000);
    udpEndpoint second(link, loopback, server.port, 6001);
    first.send(byteVector{1});
    second.send(byteVector{2});
    auto a = server.receive();
    auto b = server.receive();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->fromPort, b->fromPort);
    EXPECT_EQ(flows(), 2u);
    // Each answer goes back to the guest port whose flow it came in on.
    server.sendTo(a->bytes == byteVector{1} ? *a : *b, byteVector{'1'});
    auto got = first.receive(patience);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, byteVector{'1'});
    EXPECT_EQ(second.receive(0ms), std::nullopt);
}

TEST_F(udpRelayTest, FlowExpiresOnlyAfterMoreThanSixtySecondsOfGuestSilence) {
    udpEndpoint guest(link, loopback, server.port, 7000);
    guest.send(byteVector{1});
    auto peer = server.receive();
    ASSERT_TRUE(peer);
    const auto firstSocket = flow(7000);

    // The host's traffic does not keep the flow alive; only the guest's does.
    clock.advance(30s);
    server.sendTo(*peer, byteVector{'h'});
    ASSERT_TRUE(guest.receive(patience));
    clock.advance(30s);
    link.gw->sweep();
    EXPECT_EQ(flows(), 1u) << "exactly 60 s is not yet idle";

    clock.advance(1ns);
    link.gw->sweep();
    EXPECT_EQ(flows(), 0u);
    server.sendTo(*peer, byteVector{'l', 'o', 's', 't'});

    // The same key starts over with a new host socket.
    guest.send(byteVector{2});
    auto again = server.receive();
    ASSERT_TRUE(again);
    EXPECT_NE(flow(7000), firstSocket);
    EXPECT_NE(again->fromPort, peer->fromPort);
    server.sendTo(*again, byteVector{'n', 'e', 'w'});
    auto got = guest.receive(patience);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, (byteVector{'n', 'e', 'w'})) << "the old flow's late datagram was lost";
}

TEST_F(udpRelayTest, TwentyFifthFlowWaitsUntilOneIdlesOut) {
    for (std::uint16_t port = 8000; port < 8024; ++port) {
        udpEndpoint(link, loopback, server.port, port).send(byteVector{1});
        ASSERT_TRUE(server.receive());
    }
    EXPECT_EQ(flows(), relay::udpFlowLimit);
    udpEndpoint extra(link, loopback, server.port, 9000);
    extra.send(byteVector{25});
    EXPECT_EQ(flows(), relay::udpFlowLimit);
    EXPECT_FALSE(server.receive(50ms)) << "no flow is evicted for a new one";

    // Keep all but the first busy; once the first has idled out there is room again.
    clock.advance(30s);
    for (std::uint16_t port = 8001; port < 8024; ++port) {
        udpEndpoint(link, loopback, server.port, port).send(byteVector{2});
        ASSERT_TRUE(server.receive());
    }
    clock.advance(31s);
    link.gw->sweep();
    EXPECT_EQ(flows(), relay::udpFlowLimit - 1);
    extra.send(byteVector{25});
    auto got = server.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, byteVector{25});
}

TEST_F(udpRelayTest, CloseEndsEveryFlowAndItsReader) {
    for (std::uint16_t port = 9100; port < 9104; ++port) {
        udpEndpoint(link, loopback, server.port, port).send(byteVector{1});
        ASSERT_TRUE(server.receive());
    }
    std::weak_ptr<netcore::gateway> weak = link.gw;
    link.gw->close();
    EXPECT_EQ(flows(), 0u);
    udpEndpoint(link, loopback, server.port, 9200).send(byteVector{1});
    EXPECT_EQ(flows(), 0u);
    link.gw.reset();
    EXPECT_TRUE(released(weak)) << "a reader still holds the gateway";
}

TEST(udpRelayPolicyTest, PrivateDestinationsNeedAllowPrivate) {
    udpServer server;
    {
        gatewayLink refusing(false);
        for (const ipv4Address to :
             {ipv4Address{192, 168, 1, 1}, ipv4Address{10, 87, 0, 1}, loopback}) {
            udpEndpoint(refusing, to, server.port, 4000).send(byteVector{1});
        }
        std::lock_guard lock(refusing.gw->link().mutex());
        EXPECT_TRUE(refusing.udp->flows.empty());
    }
    EXPECT_FALSE(server.receive(50ms)) << "a refused datagram was written";

    gatewayLink allowing(true);
    udpEndpoint(allowing, loopback, server.port, 4000).send(byteVector{1});
    EXPECT_TRUE(server.receive());
    std::lock_guard lock(allowing.gw->link().mutex());
    EXPECT_EQ(allowing.udp->flows.size(), 1u);
}

}  // namespace
}  // namespace veskar::relaytest

#endif
