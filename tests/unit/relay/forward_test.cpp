// Connections into the guest: a host client's connection handed to the gateway, which opens a
// TCP connection to the guest's port (its SYN, the guest's SYN|ACK, the ACK) and relays it as
// its own. Each dialogue runs for both senders and for both kinds of host client: one with a
// public address, which the guest sees as the remote end, and one without, which the guest
// sees as the gateway's address.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "guest/packets.h"
#include "guest/tcp_endpoint.h"
#include "guest/tcp_flags.h"
#include "main/assembly.h"
#include "netcore/packets.h"
#include "relay/tcp_relay.h"
#include "relay_fixture.h"

namespace veskar::relaytest {
namespace {

using testguest::gatewayLink;
using testguest::guestAddress;
using testguest::tcpEndpoint;
using testguest::tcpToGuest;

using testguest::flagACK;
using testguest::flagRST;
using testguest::flagSYN;

constexpr std::uint16_t guestPort = 22;
constexpr std::uint32_t guestISN = 0x50000000;
// A host client as the platform reports it: a public address, or one behind loopback.
const platform::tcpEndpoint publicClient{{198, 51, 100, 7}, 40001};
const platform::tcpEndpoint loopbackClient{{127, 0, 0, 1}, 40002};

struct forwardCase {
    bool windowed;
    bool fromPublic;
};

std::string caseName(const ::testing::TestParamInfo<forwardCase>& info) {
    return std::string(info.param.windowed ? "windowed" : "stopAndWait") +
           (info.param.fromPublic ? "FromPublic" : "FromLoopback");
}

// Both ends of a loopback connection: the host client's, and the one the gateway gets.
struct streamPair {
    std::shared_ptr<platform::tcpStream> client;
    std::shared_ptr<platform::tcpStream> gatewaySide;
};
streamPair connectedPair() {
    auto listener = platform::listenTCP(loopback, 0);
    EXPECT_TRUE(listener);
    auto client = platform::connectTCP(loopback, (*listener)->port(), patience);
    EXPECT_TRUE(client);
    auto accepted = (*listener)->accept();
    EXPECT_TRUE(accepted);
    return {*client, *accepted};
}

// Whether the host client's end sees its connection end (end of stream or reset) in time.
bool closesSoon(platform::tcpStream& client) {
    client.setReadDeadline(platform::now() + patience);
    std::uint8_t byte = 0;
    auto got = client.read(std::span(&byte, 1));
    return !got && got.error().kind() != platform::errorKind::timeout;
}

class forwardTest : public ::testing::TestWithParam<forwardCase> {
  protected:
    static relay::tcpOptions optionsFor(bool windowed) {
        relay::tcpOptions tcp = main::tcpOptionsFor(bridge::sessionOptions{windowed, false}, {});
        tcp.sessionLimit = 4;  // two of them for host clients
        return tcp;
    }
    forwardTest() : link(true, hooks(), optionsFor(GetParam().windowed)) {
        // Any admitted frame teaches the gateway the guest's MAC; a reset of nothing is ignored.
        tcpEndpoint(link, loopback, 9, 1).sendRaw(0, 0, flagRST);
    }
    ~forwardTest() override {
        link.gw->close();
        link.gw.reset();
        (void)platform::awaitThreads(platform::now() + patience);
    }
    main::gatewayHooks hooks() {
        main::gatewayHooks h;
        h.clock = clock.function();
        return h;
    }
    const platform::tcpEndpoint& client() const {
        return GetParam().fromPublic ? publicClient : loopbackClient;
    }
    // Hands a new host connection to the gateway; the SYN it sends the guest, if any.
    std::optional<tcpToGuest> forward(streamPair& pair) {
        pair = connectedPair();
        if (!link.gw->forwardTCP(pair.gatewaySide, client(), guestPort)) {
            return std::nullopt;
        }
        return nextSYN();
    }
    std::optional<tcpToGuest> nextSYN() {
        auto frame = link.take(
            [](byteView f) {
                auto seg = testguest::parseTCPToGuest(f);
                return seg && seg->dport == guestPort && (seg->flags & flagSYN) != 0;
            },
            patience);
        if (!frame) {
            return std::nullopt;
        }
        return testguest::parseTCPToGuest(byteView(*frame));
    }
    // The guest's side of the connection the SYN opens, before it answers.
    tcpEndpoint guestSide(const tcpToGuest& syn) {
        tcpEndpoint ep(link, syn.ip.src, syn.sport, guestPort, guestISN);
        ep.rcvNext = syn.seq + 1;
        ep.peerInitialSeq = syn.seq;
        return ep;
    }
    // The guest's SYN|ACK, and the gateway's ACK of it.
    void accept(tcpEndpoint& ep) {
        ep.sendRaw(guestISN, ep.rcvNext, flagSYN | flagACK, {});
        ep.sndNext = guestISN + 1;
        ep.sndUna = ep.sndNext;
        auto ack = ep.next(patience);
        ASSERT_TRUE(ack) << "no ACK of the SYN|ACK";
        EXPECT_EQ(ack->flags, flagACK);
        EXPECT_EQ(ack->seq, ep.rcvNext);
        EXPECT_EQ(ack->ack, guestISN + 1);
    }
    bool filed(const tcpEndpoint& ep) {
        std::lock_guard lock(link.gw->link().mutex());
        return link.tcp->sessions.contains({guestAddress, guestPort, ep.remote, ep.remotePort});
    }
    void sweepAfter(platform::duration by) {
        clock.advance(by);
        link.gw->sweep();
    }

    manualClock clock;
    gatewayLink link;
};

TEST_P(forwardTest, TheSYNComesFromTheClientOrTheGateway) {
    streamPair pair;
    auto syn = forward(pair);
    ASSERT_TRUE(syn) << "no SYN to the guest";
    EXPECT_EQ(syn->flags, flagSYN);
    EXPECT_EQ(syn->ip.dst, guestAddress);
    EXPECT_TRUE(syn->ip.headerChecksumOk);
    EXPECT_TRUE(syn->ip.transportChecksumOk);
    if (GetParam().fromPublic) {
        EXPECT_EQ(syn->ip.src, publicClient.address);
        EXPECT_EQ(syn->sport, publicClient.port);
    } else {
        EXPECT_EQ(syn->ip.src, netcore::gatewayIP);
        EXPECT_GE(syn->sport, relay::tcpForwardFirstPort);
    }
    // The windowed sender announces its MSS and window, the stop-and-wait one neither.
    if (GetParam().windowed) {
        EXPECT_EQ(syn->headerLength, 24u);
        EXPECT_EQ(syn->window, relay::tcpWindowedWindow);
    } else {
        EXPECT_EQ(syn->headerLength, 20u);
        EXPECT_EQ(syn->window, netcore::tcpFixedWindow);
    }
}

TEST_P(forwardTest, DataGoesBothWaysAndEitherSideMayFinish) {
    const byteVector down = pattern(20000, 3);
    const byteVector up = pattern(15000, 7);
    for (const bool guestFinishesFirst : {false, true}) {
        SCOPED_TRACE(guestFinishesFirst ? "the guest finishes first" : "the host finishes first");
        streamPair pair;
        auto syn = forward(pair);
        ASSERT_TRUE(syn);
        tcpEndpoint ep = guestSide(*syn);
        accept(ep);
        ASSERT_FALSE(pair.client->write(down));
        ASSERT_TRUE(ep.readAtLeast(down.size(), patience));
        EXPECT_EQ(ep.received, down);
        ASSERT_TRUE(ep.write(byteView(up), patience));
        EXPECT_EQ(readExactly(*pair.client, up.size()), up);
        if (guestFinishesFirst) {
            ASSERT_TRUE(ep.finish(patience));
            EXPECT_TRUE(readToEnd(*pair.client).ended);
            ASSERT_FALSE(pair.client->shutdownWrite());
            EXPECT_TRUE(ep.readToEnd(patience));
        } else {
            ASSERT_FALSE(pair.client->shutdownWrite());
            EXPECT_TRUE(ep.readToEnd(patience));
            ASSERT_TRUE(ep.finish(patience));
            EXPECT_TRUE(readToEnd(*pair.client).ended);
        }
    }
}

TEST_P(forwardTest, TheGuestsResetClosesTheClientAtOnce) {
    streamPair pair;
    auto syn = forward(pair);
    ASSERT_TRUE(syn);
    tcpEndpoint ep = guestSide(*syn);
    // A reset that does not acknowledge the SYN is not the guest's answer to it.
    ep.sendRaw(0, syn->seq + 7, flagRST | flagACK);
    EXPECT_TRUE(filed(ep));
    ep.sendRaw(0, syn->seq + 1, flagRST | flagACK);  // a closed port's answer
    EXPECT_FALSE(filed(ep));
    EXPECT_TRUE(closesSoon(*pair.client));
}

TEST_P(forwardTest, AGuestThatNeverAnswersLosesTheClientAfterThreeSYNs) {
    streamPair pair;
    auto syn = forward(pair);
    ASSERT_TRUE(syn);
    tcpEndpoint ep = guestSide(*syn);
    for (int resend = 1; resend < relay::tcpForwardSYNs; ++resend) {
        sweepAfter(relay::tcpRetransmitTimeout + 1ms);
        auto again = nextSYN();
        ASSERT_TRUE(again) << "no resend " << resend;
        EXPECT_EQ(again->seq, syn->seq);
        EXPECT_TRUE(filed(ep));
    }
    sweepAfter(relay::tcpRetransmitTimeout + 1ms);
    EXPECT_FALSE(filed(ep));
    EXPECT_TRUE(closesSoon(*pair.client));
}

TEST_P(forwardTest, HostClientsTakeAShareOfTheTableAndTheGuestKeepsTheRest) {
    // The table holds 4: two host clients, then the third is refused.
    streamPair first, second, third;
    ASSERT_TRUE(forward(first));
    ASSERT_TRUE(forward(second));
    third = connectedPair();
    EXPECT_FALSE(link.gw->forwardTCP(third.gatewaySide, client(), guestPort));
    // The guest's own connections still find room.
    tcpServer server;
    tcpEndpoint own(link, loopback, server.port, 3000);
    EXPECT_TRUE(own.open(patience));
    // A closed gateway takes none.
    link.gw->close();
    streamPair late = connectedPair();
    EXPECT_FALSE(link.gw->forwardTCP(late.gatewaySide, client(), guestPort));
}

INSTANTIATE_TEST_SUITE_P(senders, forwardTest,
                         ::testing::Values(forwardCase{false, false}, forwardCase{false, true},
                                           forwardCase{true, false}, forwardCase{true, true}),
                         caseName);

}  // namespace
}  // namespace veskar::relaytest
