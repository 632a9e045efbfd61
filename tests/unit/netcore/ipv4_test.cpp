// The IPv4 layer: parsing guest frames, admission and MAC learning, ICMP echo, the
// identification counter and the UDP split.
#include <gtest/gtest.h>

#include <atomic>

#include "gateway_fixture.h"
#include "netcore/packets.h"
#include "services/dns.h"
#include "whole_packets.h"

namespace veskar::netcore {
namespace {

using testing::gatewayUnderTest;
using testing::ipv4;
using testing::tcpPacket;
using testing::udpPacket;

// A frame around an IPv4 packet of the given fields, then cut or padded to frameBytes.
byteVector ipFrame(const testguest::ipv4Fields& fields, const byteVector& payload,
                   std::size_t frameBytes = 0) {
    // The header is written before the size changes, so its total length still describes the
    // original packet. That is how a case gets a truncated frame or one with trailing padding. A
    // frameBytes of 0 means the frame is left as built.
    byteVector frame = testguest::guestFrame(fields, payload);
    if (frameBytes != 0) {
        frame.resize(frameBytes, 0);
    }
    return frame;
}

// Each case is one frame with the payload the parser must hand back, or none if it must refuse the
// frame. The frames start from the same plain packet and mostly differ from it in one respect, so
// a failure points at one rule.
TEST(ParseIPv4, AcceptsOnlyWholeWellFormedPackets) {
    const byteVector four{1, 2, 3, 4};
    testguest::ipv4Fields plain;
    plain.src = {10, 87, 0, 10};
    plain.dst = {93, 184, 216, 34};
    plain.proto = 17;

    // Works on a copy, so a change made for one case doesn't leak into the next.
    auto with = [&](auto change) {
        testguest::ipv4Fields f = plain;
        change(f);
        return f;
    };
    struct parseCase {
        const char* name;
        byteVector frame;
        std::optional<byteVector> payload;  // none: refused
    };
    // In these frames bytes 12 and 13 hold the EtherType, and byte 14 holds the IP version in its
    // high half and the header length, in 4-byte units, in its low half. The plain value there is
    // 0x45.
    byteVector notIPv4 = ipFrame(plain, four);
    notIPv4[13] = 0xDD;  // 0x08DD
    byteVector version6 = ipFrame(plain, four);
    version6[14] = 0x65;
    byteVector ihl4 = ipFrame(plain, four);
    ihl4[14] = 0x44;  // header length 16
    byteVector ihlPastFrame = ipFrame(plain, {});
    ihlPastFrame[14] = 0x46;  // 24-byte header in a 20-byte packet

    // The sizes sit right at the limits. Ethernet and IPv4 headers take 14 + 20 = 34 bytes, so 33
    // is one short. With four payload bytes the true total length is 24, so 25 claims one byte too
    // many, and 19 is one less than the header. The 60-byte frame has 38 real bytes and 22 of
    // padding, which must not reach the payload. In the fragment field 0x4000 is DF, 0x2000 is
    // more fragments and the low 13 bits are the offset, so 0x4001 is refused for its offset
    // although DF is set.
    const parseCase cases[] = {
        {"33-byte frame", ipFrame(plain, {}, 33), std::nullopt},
        {"34 bytes, header only", ipFrame(plain, {}), byteVector{}},
        {"plain", ipFrame(plain, four), four},
        {"other EtherType", notIPv4, std::nullopt},
        {"version 6", version6, std::nullopt},
        {"header length 16", ihl4, std::nullopt},
        {"header length past the frame", ihlPastFrame, std::nullopt},
        {"24-byte header, options skipped", ipFrame(with([](auto& f) { f.optionBytes = 4; }), four),
         four},
        {"total length past the frame", ipFrame(with([](auto& f) { f.totalLength = 25; }), four),
         std::nullopt},
        {"total length below the header", ipFrame(with([](auto& f) { f.totalLength = 19; }), four),
         std::nullopt},
        {"padded frame cut at the total length", ipFrame(plain, four, 60), four},
        {"don't fragment", ipFrame(with([](auto& f) { f.fragment = 0x4000; }), four), four},
        {"more fragments", ipFrame(with([](auto& f) { f.fragment = 0x2000; }), four), std::nullopt},
        {"fragment offset 1", ipFrame(with([](auto& f) { f.fragment = 0x0001; }), four),
         std::nullopt},
        {"last fragment with DF", ipFrame(with([](auto& f) { f.fragment = 0x4001; }), four),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto packet = parseIPv4(c.frame);
        // Both sides must agree on refusal before either is dereferenced below.
        ASSERT_EQ(packet.has_value(), c.payload.has_value());
        if (packet) {
            EXPECT_EQ(packet->payload.copy(), *c.payload);
            EXPECT_EQ(packet->src, plain.src);
            EXPECT_EQ(packet->dst, plain.dst);
            EXPECT_EQ(packet->proto, 17);
        }
    }
}

// The learned MAC is the sign of admission here, since none of these packets gets an answer. An
// admitted source teaches its MAC even when the protocol leads nowhere.
TEST(IPv4Path, AdmitsTheGuestAndTheUnspecifiedSourceOnly) {
    struct admissionCase {
        const char* name;
        testguest::ipv4Address src;
        std::uint8_t proto;
        bool learns;
    };
    const admissionCase cases[] = {
        {"guest, protocol 2", {10, 87, 0, 10}, 2, true},
        {"unspecified source", {0, 0, 0, 0}, 2, true},
        {"guest, TCP", {10, 87, 0, 10}, 6, true},
        {"neighbour address", {10, 87, 0, 11}, 2, false},
        {"the gateway's own address", {10, 87, 0, 1}, 1, false},
        {"public source", {8, 8, 8, 8}, 17, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new gateway for each case, so that no MAC learned in an earlier one is still there.
        gatewayUnderTest t;
        testguest::ipv4Fields f;
        f.src = c.src;
        f.proto = c.proto;
        // Eight zero bytes are too few for a TCP header and are no echo request, so silence is
        // expected whether or not the source is admitted.
        t.deliver(testguest::guestFrame(f, byteVector(8, 0)));
        EXPECT_TRUE(t.sent().empty());
        EXPECT_EQ(t.gw->link().guestMAC().has_value(), c.learns);
        if (c.learns) {
            EXPECT_EQ(t.gw->link().guestMAC(), testguest::guestMAC);  // the Ethernet source
        }
    }
}

TEST(IPv4Path, MalformedPacketsTeachNothing) {
    gatewayUnderTest t;
    testguest::ipv4Fields fragment;
    // More fragments is set, which parsing refuses. The refusal has to come before the MAC is
    // learned.
    fragment.fragment = 0x2000;
    t.deliver(testguest::guestFrame(fragment, byteVector(8, 0)));
    EXPECT_FALSE(t.gw->link().guestMAC());
}

// The echo reply as the guest expects it: request's code, identifier, sequence and data,
// the gateway's next identification, DF, TTL 64.
byteVector expectedEchoReply(std::uint8_t code, std::uint16_t ident, std::uint16_t seq,
                             const byteVector& data, std::uint16_t ipID) {
    // Type 0 is an echo reply. The code is patched in afterwards, so the checksum is cleared and
    // taken again; summing over the old value would give a wrong result.
    byteVector icmp = testguest::icmpEcho(0, ident, seq, data);
    icmp[1] = code;
    icmp[2] = icmp[3] = 0;
    const std::uint16_t icmpSum = testguest::onesComplementSum(icmp);
    icmp[2] = static_cast<std::uint8_t>(icmpSum >> 8);
    icmp[3] = static_cast<std::uint8_t>(icmpSum);

    // With 56 data bytes this is 20 + 8 + 56 = 84, stored as 0x00, 0x54.
    const std::size_t total = 20 + icmp.size();
    byteVector ip{
        0x45,
        0x00,  // v4, 20 bytes, TOS 0
        static_cast<std::uint8_t>(total >> 8),
        static_cast<std::uint8_t>(total),
        static_cast<std::uint8_t>(ipID >> 8),
        static_cast<std::uint8_t>(ipID),
        0x40,
        0x00,  // DF
        64,
        1,  // TTL, ICMP
        0,
        0,  // checksum below
        10,
        87,
        0,
        1,  // from the gateway
        10,
        87,
        0,
        10,  // to the guest
    };
    // Taken while bytes 10 and 11 are still zero, and over the header only, as IPv4 requires.
    const std::uint16_t ipSum = testguest::onesComplementSum(ip);
    ip[10] = static_cast<std::uint8_t>(ipSum >> 8);
    ip[11] = static_cast<std::uint8_t>(ipSum);
    return testguest::ethernet(testguest::guestMAC, testguest::gatewayMAC, 0x0800,
                               testguest::concat({ip, icmp}));
}

TEST(Icmp, AnswersEchoToTheGatewayByteForByte) {
    struct echoCase {
        const char* name;
        std::size_t dataBytes;
        std::uint8_t code;
    };
    const echoCase cases[] = {
        {"56 data bytes", 56, 0},
        {"odd number of data bytes", 57, 0},
        {"no data", 0, 0},
        {"code is echoed untested", 1, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new gateway for each case, so that the expected identification is 1 every time.
        gatewayUnderTest t;
        byteVector data(c.dataBytes);
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<std::uint8_t>(0xA0 + i);
        }
        byteVector request = testguest::icmpEcho(8, 0xBEEF, 7, data);
        // Only the code byte changes; the checksum bytes stay as icmpEcho left them. The case with
        // code 5 expects an answer all the same.
        request[1] = c.code;
        testguest::ipv4Fields f;
        f.proto = 1;
        t.deliver(testguest::guestFrame(f, request));

        const auto sent = t.sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], expectedEchoReply(c.code, 0xBEEF, 7, data, 1));
        // The comparison above already fixes every byte. Reading the frame back also tests the
        // expected bytes themselves, by checking both checksums with the guest's code.
        const auto ip = testguest::parseIPv4Frame(sent[0]);
        ASSERT_TRUE(ip);
        EXPECT_TRUE(ip->headerChecksumOk);
        EXPECT_TRUE(testguest::checksumValid(ip->payload));
    }
}

// Replies are built one after another in the same buffer: a short reply after the longest
// one the gateway can be asked for, and an echo after a different kind of frame, must carry
// nothing of the frame before.
TEST(Icmp, EachReplyHoldsOnlyItsOwnBytes) {
    // One gateway has to serve all four requests, as leftovers can only show when its buffer is
    // used again. The long request is filled with 0xFF so that a stale byte stands out after the
    // short ones.
    gatewayUnderTest t;
    testguest::ipv4Fields f;
    f.proto = 1;
    // A request in a 1522-byte frame, the largest taken: 14 + 20 + 8 + 1480.
    const byteVector longData(1480, 0xFF);
    const byteVector shortData{1, 2, 3};
    t.deliver(testguest::guestFrame(f, testguest::icmpEcho(8, 0xBEEF, 1, longData)));
    t.deliver(testguest::guestFrame(f, testguest::icmpEcho(8, 0xBEEF, 2, shortData)));
    t.deliver(testguest::arpFrame({}));
    t.deliver(testguest::guestFrame(f, testguest::icmpEcho(8, 0xBEEF, 3, byteVector{})));

    const auto sent = t.sent();
    // The ARP answer is at index 2. It takes no identification, so the last echo carries 3 and not
    // 4.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], expectedEchoReply(0, 0xBEEF, 1, longData, 1));
    EXPECT_EQ(sent[1], expectedEchoReply(0, 0xBEEF, 2, shortData, 2));
    EXPECT_EQ(sent[3], expectedEchoReply(0, 0xBEEF, 3, byteVector{}, 3));
}

TEST(Icmp, IgnoresAllButEchoRequestsToTheGateway) {
    struct ignoredCase {
        const char* name;
        testguest::ipv4Address dst;
        byteVector message;
    };
    // Each message misses one condition: the destination, the 8 bytes of an ICMP header, or type
    // 8.
    const ignoredCase cases[] = {
        {"echo to a public address", {8, 8, 8, 8}, testguest::icmpEcho(8, 1, 1, byteVector(56))},
        {"7-byte message", {10, 87, 0, 1}, byteVector{8, 0, 0, 0, 0, 1, 0}},
        {"timestamp request", {10, 87, 0, 1}, testguest::icmpEcho(13, 1, 1, byteVector(12))},
        {"echo reply", {10, 87, 0, 1}, testguest::icmpEcho(0, 1, 1, byteVector(8))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gatewayUnderTest t;
        testguest::ipv4Fields f;
        f.dst = c.dst;
        f.proto = 1;
        t.deliver(testguest::guestFrame(f, c.message));
        EXPECT_TRUE(t.sent().empty());
        // Still at its starting value, so an ignored message doesn't use up an identification
        // either.
        EXPECT_EQ(t.gw->link().lastID(), 0);
    }
}

TEST(Reply, IdentificationStartsAtOneAndWraps) {
    gatewayUnderTest t;
    testguest::ipv4Fields f;
    f.proto = 1;
    const byteVector ping = testguest::guestFrame(f, testguest::icmpEcho(8, 1, 1, byteVector(4)));
    // Reads the identification from the newest frame sent, so it needs at least one frame to have
    // gone out.
    auto lastID = [&] { return testguest::parseIPv4Frame(t.sent().back())->id; };

    t.deliver(ping);
    EXPECT_EQ(lastID(), 1);
    t.deliver(ping);
    EXPECT_EQ(lastID(), 2);
    // Leaves 65534 as the last one taken, so the next replies carry 65535, 0 and 1. Zero is used
    // like any other value and not skipped.
    t.advanceIdentificationTo(65534);
    t.deliver(ping);
    EXPECT_EQ(lastID(), 65535);
    t.deliver(ping);
    EXPECT_EQ(lastID(), 0);
    t.deliver(ping);
    EXPECT_EQ(lastID(), 1);
}

// The frame emit(ipv4(...)) gave before reply() laid packets straight into the link's buffer:
// the guest's Ethernet header in front of a whole IPv4 packet.
void emit(gatewayUnderTest& t, byteView packet) {
    // Goes out through sendRaw, which takes no identification, so the packet must bring its own.
    // The caller holds the link's mutex.
    t.gw->link().sendRaw(byteView(
        testguest::ethernet(testguest::guestMAC, testguest::gatewayMAC, 0x0800, packet.span())));
}

// reply() builds its frame in one buffer; it must be the frame emit(ipv4(...)) would send.
TEST(Reply, SendsExactlyWhatEmitOfIpv4Sends) {
    gatewayUnderTest direct;
    gatewayUnderTest composed;
    // Without a learned MAC a reply is dropped. learnMAC also clears the ARP answer, so both
    // captures start out empty.
    direct.learnMAC();
    composed.learnMAC();
    // The next two replies then take 42 and 43, the numbers written by hand into the composed
    // packets. This helper locks the link's mutex itself, so it runs before the lock below is
    // taken.
    direct.advanceIdentificationTo(41);
    const ipv4Address remote{93, 184, 216, 34};
    const byteVector data{'h', 'e', 'l', 'l', 'o'};
    const byteVector segment = tcpPacket(remote, guestIP, 443, 50000, 1, 2, tcpACK, data);
    {
        // The link's reply calls are made with its mutex held. scoped_lock takes the two mutexes
        // together without risk of deadlock.
        std::scoped_lock lock(direct.gw->link().mutex(), composed.gw->link().mutex());
        direct.gw->link().reply(remote, guestIP, protoTCP, segment);
        direct.gw->link().replyUDP(remote, guestIP, 53, 40000, data);
        emit(composed, ipv4(remote, guestIP, protoTCP, 42, segment));
        emit(composed,
             ipv4(remote, guestIP, protoUDP, 43, udpPacket(remote, guestIP, 53, 40000, data)));
    }
    EXPECT_EQ(direct.sent(), composed.sent());
    // Each of the two replies took exactly one identification: 41, then 42 and 43.
    EXPECT_EQ(direct.gw->link().lastID(), 43);
}

// The three-way split of guest UDP: DHCP by its ports whatever the address, DNS only at
// the gateway, everything else to the relay.
TEST(HandleUDP, SplitsBetweenDHCPDNSAndTheRelay) {
    struct splitCase {
        const char* name;
        testguest::ipv4Address src;
        testguest::ipv4Address dst;
        std::uint16_t sport;
        std::uint16_t dport;
        bool dhcpAnswer;
        bool dnsLookup;
    };
    // These hide the netcore constants of the same names, as the case table needs the test guest's
    // address type.
    const testguest::ipv4Address gatewayIP{10, 87, 0, 1};
    const testguest::ipv4Address guestIP{10, 87, 0, 10};
    // Port 67 alone is not enough for DHCP: from source port 1067 the same message goes
    // unanswered. Port 53 causes a lookup only when the destination is the gateway.
    const splitCase cases[] = {
        {"DHCP broadcast", {0, 0, 0, 0}, {255, 255, 255, 255}, 68, 67, true, false},
        {"DHCP to the gateway", guestIP, gatewayIP, 68, 67, true, false},
        {"DHCP to a public address", guestIP, {8, 8, 8, 8}, 68, 67, true, false},
        {"port 67 from another port", guestIP, gatewayIP, 1067, 67, false, false},
        {"DNS to the gateway", guestIP, gatewayIP, 40000, 53, false, true},
        // (a refused destination, so that the relay sends nothing off this machine)
        {"DNS to another server", guestIP, {192, 168, 1, 1}, 40000, 53, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Atomic because a lookup may run on another thread. It is declared before the gateway, so
        // it outlives the hook that refers to it.
        std::atomic<int> lookups{0};
        testing::gatewayHooks hooks;
        hooks.resolve = [&](const std::string&, timePoint,
                            platform::lookupHold) -> platform::result<std::vector<byteVector>> {
            // Counts the call and reports success with no addresses. The guest still gets one DNS
            // answer, as the frame count below expects.
            ++lookups;
            return std::vector<byteVector>{};
        };
        gatewayUnderTest t(hooks);
        // One payload that is both a DHCP discover and, read as DNS, an A query for "x".
        byteVector payload = testguest::dnsQuery(1, testguest::dnsName("x"), 1);
        // Cases for port 67 carry a DHCP message of type 1 instead, including the one from the
        // wrong source port, so there only the port can explain the silence.
        if (c.dport == 67) {
            testguest::dhcpFields discover;
            discover.options = testguest::dhcpTypeOption(1);
            payload = testguest::dhcpMessage(discover);
        }
        t.deliver(testguest::guestUDP(c.src, c.dst, c.sport, c.dport, payload));
        // A DNS answer may still be under way when deliver returns. Reading the counter or the
        // sent frames before it is done would make the result depend on timing.
        ASSERT_TRUE(testing::eventually([] { return services::dns::answersInFlight() == 0; }));
        EXPECT_EQ(lookups.load(), c.dnsLookup ? 1 : 0);
        const auto sent = t.sent();
        EXPECT_EQ(sent.size(), (c.dhcpAnswer || c.dnsLookup) ? 1u : 0u);
        if (c.dhcpAnswer && !sent.empty()) {
            // That is 14 + 20 + 8 = 42 bytes of Ethernet, IPv4 and UDP headers and 274 bytes of
            // DHCP message.
            EXPECT_EQ(sent[0].size(), 316u);
        }
    }
}

TEST(HandleUDP, IgnoresDatagramsWhoseLengthFieldIsWrong) {
    testguest::dhcpFields discover;
    discover.options = testguest::dhcpTypeOption(1);
    // As built, this is the kind of DHCP broadcast that the test above expects to be answered, so
    // silence below comes from the altered length.
    const byteVector good = testguest::guestUDP({0, 0, 0, 0}, {255, 255, 255, 255}, 68, 67,
                                                testguest::dhcpMessage(discover));
    // Less 14 bytes of Ethernet and 20 of IPv4 header, this is the UDP header with its data, the
    // correct value of the length field.
    const std::size_t payloadBytes = good.size() - 34;
    // 0 and 7 are less than the 8-byte UDP header, and the last value claims one byte more than
    // the packet holds.
    for (std::size_t length : {std::size_t{0}, std::size_t{7}, payloadBytes + 1}) {
        SCOPED_TRACE(length);
        gatewayUnderTest t;
        byteVector frame = good;
        // The UDP header starts at byte 34 and its length field 4 bytes further on.
        frame[38] = static_cast<std::uint8_t>(length >> 8);
        frame[39] = static_cast<std::uint8_t>(length);
        t.deliver(frame);
        EXPECT_TRUE(t.sent().empty());
        EXPECT_EQ(t.gw->link().guestMAC(), testguest::guestMAC);  // admitted all the same
    }
    // A 7-byte IPv4 payload cannot hold a UDP header.
    gatewayUnderTest t;
    testguest::ipv4Fields f;
    f.proto = 17;
    // Ports 68 and 67, a length of 7 that matches the real size, and half a checksum, so it is the
    // missing header byte that rules it out and not a false length.
    t.deliver(testguest::guestFrame(f, byteVector{0, 68, 0, 67, 0, 7, 0}));
    EXPECT_TRUE(t.sent().empty());
}

}  // namespace
}  // namespace veskar::netcore
