// Datagrams into the guest: a host sender's datagram handed to the gateway with the bound port
// it came in on reaches the guest's port, and the guest's answer leaves through that port to
// that sender. The bound port is a capturing fake, so each case sees exactly what was sent
// where; the guest's own flows get host sockets that answer nothing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "guest/tcp_endpoint.h"
#include "guest/tcp_flags.h"
#include "main/assembly.h"
#include "netcore/packets.h"
#include "relay/udp_relay.h"
#include "relay_fixture.h"

namespace veskar::relaytest {
namespace {

using testguest::gatewayLink;
using testguest::guestAddress;
using testguest::udpEndpoint;
using testguest::udpToGuest;

constexpr std::uint16_t guestPort = 53;
const platform::udpEndpoint publicSender{{198, 51, 100, 7}, 40001};
const platform::udpEndpoint loopbackSender{{127, 0, 0, 1}, 40002};

// A forwarded port that keeps what the relay sends through it.
class capturingPort final : public platform::udpBoundSocket {
  public:
    explicit capturingPort(std::uint16_t port) : port_(port) {}
    struct sent {
        byteVector data;
        platform::udpEndpoint to;
    };
    platform::error sendTo(std::span<const std::uint8_t> datagram,
                           const platform::udpEndpoint& to) override {
        std::lock_guard lock(mu_);
        sent_.push_back({byteVector(datagram.begin(), datagram.end()), to});
        return {};
    }
    platform::result<std::size_t> receiveFrom(std::span<std::uint8_t>, platform::udpEndpoint&,
                                              std::optional<platform::timePoint>) override {
        return platform::fail(platform::errorKind::closed, "not read in these tests");
    }
    void close() override {}
    std::uint16_t port() const override { return port_; }

    std::vector<sent> taken() {
        std::lock_guard lock(mu_);
        return std::exchange(sent_, {});
    }

  private:
    std::mutex mu_;
    std::vector<sent> sent_;
    const std::uint16_t port_;
};

// A gateway fed in-process with a clock that moves only when told, one forwarded port, and
// the guest's side of it.
class forwardRig {
  public:
    explicit forwardRig(relay::udpOptions options = {}) : link(false, hooks(), {}, options) {
        // Any admitted frame teaches the gateway the guest's MAC: a datagram to a private
        // address, refused without a flow.
        udpEndpoint(link, {192, 168, 1, 1}, 9, 1).send(byteVector{0});
    }
    ~forwardRig() {
        link.gw->close();
        link.gw.reset();
        (void)platform::awaitThreads(platform::now() + patience);
    }
    forwardRig(const forwardRig&) = delete;
    forwardRig& operator=(const forwardRig&) = delete;

    main::gatewayHooks hooks() {
        main::gatewayHooks h;
        h.clock = clock.function();
        h.openUDP = [](const ipv4Address&,
                       std::uint16_t) -> platform::result<std::shared_ptr<platform::udpSocket>> {
            return std::make_shared<silentUDPSocket>();
        };
        return h;
    }
    void forward(const platform::udpEndpoint& sender, const byteVector& data,
                 const std::shared_ptr<capturingPort>& through = nullptr) {
        link.gw->forwardUDP(through ? through : port, sender, guestPort, byteView(data));
    }
    // The next datagram to the guest's forwarded port, if one has come.
    std::optional<udpToGuest> toGuest() {
        auto frame = link.take(
            [](byteView f) {
                auto datagram = testguest::parseUDPToGuest(f);
                return datagram && datagram->dport == guestPort;
            },
            0ms);
        if (!frame) {
            return std::nullopt;
        }
        return testguest::parseUDPToGuest(byteView(*frame));
    }
    // The guest answers the source that a datagram to it came from.
    void answer(const udpToGuest& from, const byteVector& data) {
        udpEndpoint(link, from.ip.src, from.sport, guestPort).send(byteView(data));
    }
    std::size_t flows() {
        std::lock_guard lock(link.gw->link().mutex());
        return link.udp->flows.size();
    }
    void sweepAfter(platform::duration by) {
        clock.advance(by);
        link.gw->sweep();
    }
    // A flow of the guest's own, to a public address.
    void ownFlow(std::uint16_t port) {
        udpEndpoint(link, {198, 51, 100, 50}, 9, port).send(byteVector{1});
    }

    manualClock clock;
    gatewayLink link;
    std::shared_ptr<capturingPort> port = std::make_shared<capturingPort>(2053);
};

// The guest sees a public sender as itself, and any other as the gateway with a port of its
// own; either way its answer goes back through the bound port to the sender.
TEST(udpForwardTest, ADatagramReachesTheGuestAndItsAnswerTheSender) {
    forwardRig f;
    const struct {
        const char* what;
        platform::udpEndpoint sender;
        bool seenAsItself;
    } cases[] = {
        {"public sender", publicSender, true},
        {"loopback sender", loopbackSender, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        f.forward(c.sender, {'q', 'u', 'e', 'r', 'y'});
        auto in = f.toGuest();
        ASSERT_TRUE(in) << "nothing reached the guest";
        EXPECT_EQ(in->data, (byteVector{'q', 'u', 'e', 'r', 'y'}));
        EXPECT_EQ(in->ip.dst, guestAddress);
        EXPECT_TRUE(in->ip.headerChecksumOk);
        EXPECT_TRUE(in->ip.transportChecksumOk);
        if (c.seenAsItself) {
            EXPECT_EQ(in->ip.src, c.sender.address);
            EXPECT_EQ(in->sport, c.sender.port);
        } else {
            EXPECT_EQ(in->ip.src, netcore::gatewayIP);
            EXPECT_GE(in->sport, relay::udpForwardFirstPort);
        }
        f.answer(*in, {'a', 'n', 's'});
        const auto out = f.port->taken();
        ASSERT_EQ(out.size(), 1u) << "the answer did not leave by the bound port";
        EXPECT_EQ(out[0].data, (byteVector{'a', 'n', 's'}));
        EXPECT_EQ(out[0].to.address, c.sender.address);
        EXPECT_EQ(out[0].to.port, c.sender.port);
        // The sender's next datagram is the same flow.
        f.forward(c.sender, {'2'});
        auto next = f.toGuest();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->ip.src, in->ip.src);
        EXPECT_EQ(next->sport, in->sport);
    }
    EXPECT_EQ(f.flows(), 2u);

    // Empty and oversized datagrams reach nobody and start nothing.
    for (const std::size_t size : {std::size_t{0}, relay::udpMaxDatagram + 1}) {
        f.forward({{198, 51, 100, 8}, 1}, pattern(size, 1));
        EXPECT_FALSE(f.toGuest()) << size;
    }
    f.forward({{198, 51, 100, 8}, 1}, pattern(relay::udpMaxDatagram, 1));
    EXPECT_TRUE(f.toGuest());
}

// Two senders, also two behind loopback, are two flows, and each answer finds its own; a
// public sender whose address and port the guest already talks to on its own flow is seen as
// the gateway instead, so that the guest's own flow keeps its answers.
TEST(udpForwardTest, EachSenderHasItsFlowAndItsAnswers) {
    forwardRig f;
    const platform::udpEndpoint other{loopbackSender.address, 40003};
    f.forward(loopbackSender, {'a'});
    auto first = f.toGuest();
    f.forward(other, {'b'});
    auto second = f.toGuest();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->sport, second->sport);
    f.answer(*second, {'B'});
    f.answer(*first, {'A'});
    const auto out = f.port->taken();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].data, byteVector{'B'});
    EXPECT_EQ(out[0].to.port, other.port);
    EXPECT_EQ(out[1].data, byteVector{'A'});
    EXPECT_EQ(out[1].to.port, loopbackSender.port);

    // The same sender through a second forwarded port is a flow of its own.
    auto secondPort = std::make_shared<capturingPort>(2054);
    f.forward(loopbackSender, {'c'}, secondPort);
    auto third = f.toGuest();
    ASSERT_TRUE(third);
    EXPECT_NE(third->sport, first->sport);
    f.answer(*third, {'C'});
    EXPECT_EQ(secondPort->taken().size(), 1u);
    EXPECT_TRUE(f.port->taken().empty());

    udpEndpoint(f.link, publicSender.address, publicSender.port, guestPort).send(byteVector{'o'});
    f.forward(publicSender, {'d'});
    auto fourth = f.toGuest();
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->ip.src, netcore::gatewayIP);
}

// The sender's datagrams keep its flow alive, the guest's answers do not: after the idle
// limit the flow ends, and the guest's late answer reaches nobody. Both idle limits.
TEST(udpForwardTest, TheSendersSilenceEndsTheFlowAfterTheIdleLimit) {
    const struct {
        const char* what;
        relay::udpOptions options;
    } cases[] = {
        {"basic", main::udpOptionsFor(bridge::sessionOptions{false, false}, {})},
        {"lasting", main::udpOptionsFor(bridge::sessionOptions{true, true}, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        forwardRig f(c.options);
        const platform::duration idle = c.options.idle;
        f.forward(loopbackSender, {'1'});
        auto in = f.toGuest();
        ASSERT_TRUE(in);
        f.sweepAfter(idle / 2);
        f.forward(loopbackSender, {'2'});  // keeps it
        ASSERT_TRUE(f.toGuest());
        f.sweepAfter(idle / 2);
        f.answer(*in, {'x'});  // does not
        f.sweepAfter(idle / 2);
        EXPECT_EQ(f.flows(), 1u) << "exactly the idle limit is not yet idle";
        f.sweepAfter(1ns);
        EXPECT_EQ(f.flows(), 0u);
        EXPECT_EQ(f.port->taken().size(), 1u);
        f.answer(*in, {'l', 'a', 't', 'e'});
        EXPECT_TRUE(f.port->taken().empty()) << "the ended flow's answer left";
        EXPECT_EQ(f.flows(), 0u) << "the late answer made an outbound flow";
    }
}

// Senders take at most half the guest's table, and only while the table has room: the guest's
// own flows keep the other half, and a full table takes no sender.
TEST(udpForwardTest, SendersTakeHalfTheTableAndTheGuestKeepsTheRest) {
    relay::udpOptions options;
    options.flowLimit = 4;
    {
        forwardRig f(options);
        for (std::uint16_t senderPort = 1; senderPort <= 3; ++senderPort) {
            f.forward({{198, 51, 100, 9}, senderPort}, {'s'});
        }
        EXPECT_TRUE(f.toGuest());
        EXPECT_TRUE(f.toGuest());
        EXPECT_FALSE(f.toGuest()) << "a third sender got a flow";
        EXPECT_EQ(f.flows(), 2u);
        f.ownFlow(6000);
        f.ownFlow(6001);
        EXPECT_EQ(f.flows(), 4u) << "the guest's own flows found no room";
    }
    // A table that the guest's own flows fill leaves nothing for a sender.
    forwardRig full(options);
    for (std::uint16_t port = 7000; port < 7004; ++port) {
        full.ownFlow(port);
    }
    full.forward(publicSender, {'s'});
    EXPECT_FALSE(full.toGuest());
    EXPECT_EQ(full.flows(), 4u);
}

// A closed gateway takes no datagram; a port that its session let go carries no answer, and
// its flows leave the table.
TEST(udpForwardTest, AClosedGatewayOrAGonePortEndsTheFlows) {
    forwardRig f;
    auto gone = std::make_shared<capturingPort>(2055);
    f.forward(loopbackSender, {'1'}, gone);
    auto in = f.toGuest();
    ASSERT_TRUE(in);
    f.forward(publicSender, {'2'}, gone);
    ASSERT_TRUE(f.toGuest());
    gone.reset();  // the session closed its port
    f.answer(*in, {'x'});
    EXPECT_EQ(f.flows(), 1u) << "the answer's flow stayed";
    f.sweepAfter(1s);
    EXPECT_EQ(f.flows(), 0u) << "the sweep kept a flow of a gone port";

    f.forward(loopbackSender, {'3'});
    ASSERT_TRUE(f.toGuest());
    f.link.gw->close();
    EXPECT_EQ(f.flows(), 0u);
    f.forward(loopbackSender, {'4'});
    EXPECT_FALSE(f.toGuest());
    EXPECT_EQ(f.flows(), 0u);
}

}  // namespace
}  // namespace veskar::relaytest
