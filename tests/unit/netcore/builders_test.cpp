// The packet builders and the transport checksum, checked against the test guest's own
// parsing and checksum code.
#include <gtest/gtest.h>

#include "guest/packets.h"
#include "netcore/packets.h"
#include "whole_packets.h"

namespace veskar::netcore {
namespace {

using testing::ipv4;
using testing::tcpPacket;
using testing::udpPacket;

// Builds IPv4, UDP and TCP bytes with the builders and compares them with literal bytes or with
// what the test guest reads back. The guest has its own checksum and parsing code, so an error
// would have to be made in both places to go unnoticed. Payloads come from a fixed pattern, or are
// worked out backwards so that the checksum lands on zero. Most checks slice the built bytes, so
// the size is asserted before any slice is taken.
const ipv4Address remote{93, 184, 216, 34};

// The bytes run 3, 10, 17 and so on, wrapping at 256. As 7 is odd, no value repeats within 256
// bytes, so a lost, shifted or swapped byte shows in a comparison.
byteVector counting(std::size_t n) {
    byteVector out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return out;
}

// Hands the guest's parser its packet without going through an IPv4 header. The addresses and
// protocol must still be the ones the builder was given, because the UDP checksum covers them too.
testguest::ipv4Packet carried(const ipv4Address& src, const ipv4Address& dst, std::uint8_t proto,
                              byteVector payload) {
    testguest::ipv4Packet packet;
    packet.src = src;
    packet.dst = dst;
    packet.proto = proto;
    packet.payload = std::move(payload);
    return packet;
}

// Reads a big-endian word: 0x9C, 0x40 gives 40000. The at() calls throw if either byte lies past
// the end.
std::uint16_t at16(const byteVector& b, std::size_t at) {
    return static_cast<std::uint16_t>(b.at(at) << 8 | b.at(at + 1));
}

// A payload whose last word makes the transport checksum come out as zero: with that word
// zero the checksum is c, and adding c to the sum turns it into all ones.
byteVector payloadWithZeroChecksum(std::uint8_t proto, const byteVector& header) {
    // The header must have an even length, so that body bytes 4 and 5 form one checksum word, and
    // its own length field must already count the 6 body bytes. For the UDP header used below the
    // words fold to 0x458B, so c is 0xBA74, and the two add up to 0xFFFF.
    byteVector segment = header;
    const byteVector body{0x12, 0x34, 0x56, 0x78, 0, 0};
    segment.insert(segment.end(), body.begin(), body.end());
    const std::uint16_t c = testguest::transportChecksum(remote, guestIP, proto, segment);
    byteVector payload = body;
    payload[4] = static_cast<std::uint8_t>(c >> 8);
    payload[5] = static_cast<std::uint8_t>(c);
    return payload;
}

TEST(Pseudo, AgreesWithAnIndependentChecksum) {
    // Covers the empty segment, and odd lengths, whose last byte has no partner in its word.
    for (std::size_t n : {0u, 1u, 2u, 19u, 20u, 1473u}) {
        SCOPED_TRACE(n);
        const byteVector segment = counting(n);
        EXPECT_EQ(pseudo(remote, guestIP, protoUDP, segment),
                  testguest::transportChecksum(remote, guestIP, 17, segment));
        EXPECT_EQ(pseudo(guestIP, remote, protoTCP, segment),
                  testguest::transportChecksum(guestIP, remote, 6, segment));
    }
}

TEST(Ipv4Builder, LaysOutTheFixedHeader) {
    const byteVector payload = counting(5);
    const byteVector packet = ipv4(gatewayIP, guestIP, protoICMP, 0xABCD, payload);
    const byteVector expectedHead{
        0x45, 0x00, 0x00, 25,    // v4, 20-byte header, TOS 0, total length 25
        0xAB, 0xCD, 0x40, 0x00,  // identification, DF
        64,   1,                 // TTL, protocol
    };
    ASSERT_EQ(packet.size(), 25u);
    EXPECT_EQ(byteVector(packet.begin(), packet.begin() + 10), expectedHead);
    EXPECT_EQ(byteVector(packet.begin() + 12, packet.begin() + 16), (byteVector{10, 87, 0, 1}));
    EXPECT_EQ(byteVector(packet.begin() + 16, packet.begin() + 20), (byteVector{10, 87, 0, 10}));
    // Bytes 10 and 11, the header checksum, are left out of the comparisons above and are covered
    // by this sum over the header alone.
    EXPECT_TRUE(testguest::checksumValid(std::span(packet).first(20)));
    EXPECT_EQ(byteVector(packet.begin() + 20, packet.end()), payload);
}

TEST(UdpBuilder, RoundTripsThroughTheGuest) {
    for (std::size_t n : {0u, 1u, 7u, 512u}) {
        SCOPED_TRACE(n);
        const byteVector data = counting(n);
        const byteVector datagram = udpPacket(remote, guestIP, 53, 40000, data);
        ASSERT_EQ(datagram.size(), 8 + n);
        const auto parsed = testguest::parseUDP(carried(remote, guestIP, 17, datagram));
        // Stops here on a refused datagram, since the lines below dereference the result.
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->sport, 53);
        EXPECT_EQ(parsed->dport, 40000);
        EXPECT_EQ(parsed->length, 8 + n);
        EXPECT_TRUE(parsed->checksumOk);
        EXPECT_EQ(parsed->payload, data);
    }
}

TEST(TcpBuilder, RoundTripsThroughTheGuest) {
    for (std::size_t n : {0u, 1u, 1350u}) {
        SCOPED_TRACE(n);
        const byteVector data = counting(n);
        const byteVector segment =
            tcpPacket(remote, guestIP, 443, 50000, 0x01020304, 0xFFFFFFFE, tcpSYN | tcpACK, data);
        ASSERT_EQ(segment.size(), 20 + n);
        const byteVector expectedHead{
            0x01, 0xBB, 0xC3, 0x50,  // ports 443, 50000
            0x01, 0x02, 0x03, 0x04,  // sequence
            0xFF, 0xFF, 0xFF, 0xFE,  // acknowledgement
            0x50, 0x12,              // 20-byte header, SYN|ACK
            0x20, 0x00,              // window 8192
        };
        // Stops before the checksum at bytes 16 and 17, which the guest's check covers together
        // with the data.
        EXPECT_EQ(byteVector(segment.begin(), segment.begin() + 16), expectedHead);
        EXPECT_EQ(at16(segment, 18), 0);  // urgent pointer
        EXPECT_TRUE(testguest::transportChecksumValid(remote, guestIP, 6, segment));
        EXPECT_EQ(byteVector(segment.begin() + 20, segment.end()), data);
    }
}

// In UDP a checksum field of zero means that none was computed, so a computed zero has to go out
// as 0xFFFF. TCP has no such meaning for zero and sends it as it is.
TEST(Builders, AComputedZeroChecksumIsSentAsAllOnesForUdpOnly) {
    // The headers as the builders will lay them, checksum field zero.
    const byteVector udpHead{0x00, 0x35, 0x9C, 0x40, 0x00, 14, 0, 0};
    const byteVector udpData = payloadWithZeroChecksum(17, udpHead);
    const byteVector datagram = udpPacket(remote, guestIP, 53, 40000, udpData);
    EXPECT_EQ(at16(datagram, 6), 0xFFFF);
    // All ones is the other form of zero in ones' complement, so the sum still verifies.
    EXPECT_TRUE(testguest::transportChecksumValid(remote, guestIP, 17, datagram));

    // Ports 443 and 50000, sequence 1, acknowledgement 2, a 20-byte header with ACK, and window
    // 8192, matching the tcpPacket call below.
    const byteVector tcpHead{0x01, 0xBB, 0xC3, 0x50, 0,    0,    0, 1, 0, 0,
                             0,    2,    0x50, 0x10, 0x20, 0x00, 0, 0, 0, 0};
    const byteVector tcpData = payloadWithZeroChecksum(6, tcpHead);
    const byteVector segment = tcpPacket(remote, guestIP, 443, 50000, 1, 2, tcpACK, tcpData);
    EXPECT_EQ(at16(segment, 16), 0x0000);
    EXPECT_TRUE(testguest::transportChecksumValid(remote, guestIP, 6, segment));
}

}  // namespace
}  // namespace veskar::netcore
