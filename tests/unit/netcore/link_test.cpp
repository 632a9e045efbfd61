// The gateway's link layer: frame sizes, the ARP responder, close and sweep, and a link
// whose sends fail.
#include <gtest/gtest.h>

#include "gateway_fixture.h"
#include "netcore/packets.h"
#include "whole_packets.h"

namespace veskar::netcore {
namespace {

using testing::gatewayUnderTest;
using testing::ipv4;

constexpr testguest::macAddress otherMAC{0x52, 0x54, 0x00, 0xAA, 0xBB, 0xCC};

TEST(Arp, AnswersARequestForTheGatewayWithExactBytes) {
    gatewayUnderTest t;
    testguest::arpFields request;
    request.senderIP = {10, 87, 0, 10};
    t.deliver(testguest::arpFrame(request));

    const byteVector expected{
        0x52, 0x54, 0x00, 0x12, 0x34, 0x56,  // to the requester
        0x02, 0x6D, 0x35, 0x87, 0x00, 0xFE,  // from the gateway
        0x08, 0x06,                          // ARP
        0x00, 0x01, 0x08, 0x00, 6,    4,     // Ethernet, IPv4, address lengths
        0x00, 0x02,                          // reply
        0x02, 0x6D, 0x35, 0x87, 0x00, 0xFE,  // sender: the gateway's MAC...
        10,   87,   0,    1,                 // ...and address
        0x52, 0x54, 0x00, 0x12, 0x34, 0x56,  // target: the requester's MAC...
        10,   87,   0,    10,                // ...and address, as it gave them
    };
    ASSERT_EQ(t.sent().size(), 1u);
    EXPECT_EQ(t.sent()[0], expected);
    EXPECT_EQ(t.gw->link().guestMAC(), testguest::guestMAC);
}

// Requests that are answered, and what the answer is addressed to.
TEST(Arp, AnswersEveryFormOfARequestForTheGateway) {
    struct answeredCase {
        const char* name;
        testguest::arpFields request;
        std::size_t padTo;
    };
    testguest::arpFields probe;
    probe.senderIP = {0, 0, 0, 0};
    testguest::arpFields relayed;  // sent by one interface on behalf of another
    relayed.ethernetSource = otherMAC;
    relayed.senderMAC = {0x52, 0x54, 0x00, 0x01, 0x02, 0x03};
    const answeredCase cases[] = {
        {"padded to the Ethernet minimum", {}, 60},
        {"padded to the largest frame", {}, 1522},
        {"probe from 0.0.0.0", probe, 0},
        {"Ethernet source differs from the sender", relayed, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gatewayUnderTest t;
        byteVector frame = testguest::arpFrame(c.request);
        if (c.padTo > frame.size()) {
            frame.resize(c.padTo, 0);
        }
        t.deliver(frame);
        const auto sent = t.sent();
        ASSERT_EQ(sent.size(), 1u);
        const byteVector& answer = sent[0];
        ASSERT_EQ(answer.size(), 42u);  // never padded
        const byteVector senderMAC(c.request.senderMAC.begin(), c.request.senderMAC.end());
        const byteVector senderIP(c.request.senderIP.begin(), c.request.senderIP.end());
        EXPECT_EQ(byteVector(answer.begin(), answer.begin() + 6), senderMAC);
        EXPECT_EQ(byteVector(answer.begin() + 32, answer.begin() + 38), senderMAC);
        EXPECT_EQ(byteVector(answer.begin() + 38, answer.begin() + 42), senderIP);
        EXPECT_EQ(t.gw->link().guestMAC(), c.request.senderMAC);
    }
}

// Frames that reach the responder but are not answered teach nothing either: the MAC the
// gateway knows stays the one learned before.
TEST(Arp, IgnoresEverythingButARequestForTheGateway) {
    struct ignoredCase {
        const char* name;
        std::function<void(byteVector&)> spoil;
    };
    const ignoredCase cases[] = {
        {"14-byte frame", [](byteVector& f) { f.resize(14); }},
        {"41 bytes", [](byteVector& f) { f.resize(41); }},
        {"1523 bytes", [](byteVector& f) { f.resize(1523, 0); }},
        {"hardware type 6", [](byteVector& f) { f[15] = 6; }},
        {"protocol type IPv6", [](byteVector& f) { f[16] = 0x86, f[17] = 0xDD; }},
        {"hardware length 8", [](byteVector& f) { f[18] = 8; }},
        {"protocol length 16", [](byteVector& f) { f[19] = 16; }},
        {"reply", [](byteVector& f) { f[21] = 2; }},
        {"operation 3", [](byteVector& f) { f[21] = 3; }},
        {"request for the guest's own address", [](byteVector& f) { f[41] = 10; }},
        {"request for another host", [](byteVector& f) { f[41] = 2; }},
        {"tagged frame", [](byteVector& f) { f[12] = 0x81, f[13] = 0x00; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gatewayUnderTest t;
        t.learnMAC();
        testguest::arpFields request;
        request.senderMAC = otherMAC;
        byteVector frame = testguest::arpFrame(request);
        c.spoil(frame);
        t.deliver(frame);
        EXPECT_TRUE(t.sent().empty());
        EXPECT_EQ(t.gw->link().guestMAC(), testguest::guestMAC);
    }
}

TEST(Frame, IgnoresFramesTooShortForEthernet) {
    gatewayUnderTest t;
    for (std::size_t size : {0u, 1u, 13u}) {
        t.deliver(byteVector(size, 0x08));
    }
    EXPECT_TRUE(t.sent().empty());
    EXPECT_FALSE(t.gw->link().guestMAC());
}

TEST(Gateway, AfterCloseNothingIsAnsweredAndSweepDoesNothing) {
    int clockReads = 0;
    testing::gatewayHooks hooks = testing::quietHooks();
    hooks.clock = [&] {
        ++clockReads;
        return timePoint{};
    };
    gatewayUnderTest t(hooks);
    t.gw->sweep();
    EXPECT_EQ(clockReads, 1);  // one reading serves the whole pass

    t.gw->close();
    EXPECT_TRUE(t.gw->link().closed());
    t.deliver(testguest::arpFrame({}));
    t.gw->close();
    t.gw->sweep();
    EXPECT_TRUE(t.sent().empty());
    EXPECT_EQ(clockReads, 1);
    EXPECT_FALSE(t.gw->link().guestMAC());  // a closed gateway learns nothing
}

TEST(Gateway, AFailingSendLosesOneFrameOnly) {
    gatewayUnderTest t;
    t.link.failNext(1);
    t.deliver(testguest::arpFrame({}));
    EXPECT_FALSE(t.gw->link().closed());
    t.deliver(testguest::arpFrame({}));
    EXPECT_EQ(t.sent().size(), 2u);  // the second was sent and succeeded
}

// Every frame to the guest waits for a learned MAC and stops with the gateway.
TEST(Gateway, RepliesNeedALearnedMacAndAnOpenGateway) {
    gatewayUnderTest t;
    partLink& link = t.gw->link();
    const byteVector payload{0x45, 0, 0, 20};
    {
        std::lock_guard lock(link.mutex());
        link.reply(gatewayIP, guestIP, protoUDP, payload);
    }
    EXPECT_TRUE(t.sent().empty());

    t.learnMAC();
    {
        std::lock_guard lock(link.mutex());
        link.reply(gatewayIP, guestIP, protoUDP, payload);
    }
    // The first reply had no MAC to go to, yet it took identification 1.
    const byteVector expected =
        testguest::ethernet(testguest::guestMAC, testguest::gatewayMAC, 0x0800,
                            ipv4(gatewayIP, guestIP, protoUDP, 2, payload));
    ASSERT_EQ(t.sent().size(), 1u);
    EXPECT_EQ(t.sent()[0], expected);

    t.gw->close();
    {
        std::lock_guard lock(link.mutex());
        link.reply(gatewayIP, guestIP, protoUDP, payload);
        link.sendRaw(expected);
    }
    EXPECT_EQ(t.sent().size(), 1u);
}

}  // namespace
}  // namespace veskar::netcore
