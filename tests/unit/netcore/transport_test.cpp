// The transport header views and the option walk, on small annotated byte fixtures.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "netcore/transport.h"

namespace veskar::netcore {
namespace {

// The DHCP responder's coding: 255 ends the list, 0 fills, the length counts the value.
constexpr optionCoding dhcpCoding{255, 0, false};

using walked = std::vector<std::pair<std::uint8_t, byteVector>>;

walked walkAll(const byteVector& list, optionCoding coding) {
    walked out;
    optionWalker walker(list, coding);
    while (const std::optional<option> found = walker.next()) {
        out.emplace_back(found->code, found->value.copy());
    }
    // Once over, the walk stays over.
    EXPECT_FALSE(walker.next().has_value());
    return out;
}

TEST(OptionWalker, GivesEachOptionAndStopsWhereTheListEndsOrBreaks) {
    struct testCase {
        std::string name;
        optionCoding coding;
        byteVector list;
        walked expected;
    };
    const std::vector<testCase> cases{
        {"tcp: empty list", tcpOptionCoding, {}, {}},
        {"tcp: fillers alone", tcpOptionCoding, {1, 1, 1}, {}},
        {"tcp: options, fillers between, nothing read after the end",
         tcpOptionCoding,
         {2, 4, 0x05, 0xB4,  // MSS 1460
          1,                 // NOP
          3, 3, 7,           // window scale 7
          0,                 // end of list
          2, 4, 0x01, 0x00},
         {{2, {0x05, 0xB4}}, {3, {7}}}},
        {"tcp: a zero length is malformed and ends the walk",
         tcpOptionCoding,
         {4, 2,  // SACK permitted: the smallest well-formed option
          8, 0,  // claims zero bytes, less than its own two
          3, 3, 7},
         {{4, {}}}},
        {"tcp: a length of one is malformed too", tcpOptionCoding, {8, 1, 3, 3, 7}, {}},
        {"tcp: an option running past the list is not read",
         tcpOptionCoding,
         {1, 2, 4, 0x05},  // NOP, then an MSS one byte short
         {}},
        {"tcp: a code without its length byte", tcpOptionCoding, {3, 3, 7, 2}, {{3, {7}}}},
        {"dhcp: fillers, values counted without the two bytes, empty values kept",
         dhcpCoding,
         {0, 0,      // pad
          53, 1, 1,  // message type: discover
          12, 0,     // host name, empty
          255,       // end
          53, 1, 3},
         {{53, {1}}, {12, {}}}},
        {"dhcp: an option running past the list is not read",
         dhcpCoding,
         {53, 1, 3, 61, 7, 1, 0x52},
         {{53, {3}}}},
        {"dhcp: a code without its length byte", dhcpCoding, {53, 1, 3, 53}, {{53, {3}}}},
        // Code 0 fills a DHCP list and ends a TCP one: the same bytes, two walks.
        {"dhcp: zero is a filler", dhcpCoding, {0, 53, 1, 2, 255}, {{53, {2}}}},
        {"tcp: zero is the end", tcpOptionCoding, {0, 53, 1, 2, 255}, {}},
    };
    for (const testCase& c : cases) {
        EXPECT_EQ(walkAll(c.list, c.coding), c.expected) << c.name;
    }
}

TEST(TcpMSS, TakesTheFirstWellFormedMSSBeforeTheListEnds) {
    const std::vector<std::pair<byteVector, std::uint16_t>> cases{
        {{}, 0},
        {{2, 4, 0x05, 0xB4}, 1460},
        {{1, 1, 4, 2, 2, 4, 0x02, 0x18}, 536},         // behind fillers and SACK
        {{2, 4, 0x05, 0xB4, 2, 4, 0x02, 0x18}, 1460},  // the first one counts
        {{2, 3, 0x05, 2, 4, 0x02, 0x18}, 536},         // a 3-byte MSS is no MSS
        {{0, 2, 4, 0x05, 0xB4}, 0},                    // behind the end of the list
        {{8, 0, 2, 4, 0x05, 0xB4}, 0},                 // behind a malformed option
        {{2, 4, 0x05}, 0},                             // cut short
    };
    for (const auto& [options, mss] : cases) {
        EXPECT_EQ(tcpMSS(options), mss) << ::testing::PrintToString(options);
    }
}

// A SYN from port 50000 to 443 with an MSS option and two bytes of data.
byteVector synWithMSS() {
    return {
        0xC3, 0x50,              // source port 50000
        0x01, 0xBB,              // destination port 443
        0x01, 0x02, 0x03, 0x04,  // sequence number
        0xA0, 0xB0, 0xC0, 0xD0,  // acknowledgement number (read without the ACK flag)
        0x60,                    // data offset 6 words: 24 header bytes
        0x02,                    // SYN
        0x72, 0x10,              // window 29200
        0xAB, 0xCD,              // checksum (not checked)
        0x00, 0x00,              // urgent pointer
        0x02, 0x04, 0x05, 0xB4,  // MSS 1460
        'h',  'i',               // data
    };
}

TEST(ParseTCP, ReadsEveryFieldOfAWellFormedSegment) {
    const byteVector bytes = synWithMSS();
    const std::optional<tcpSegment> segment = parseTCP(bytes);
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->sport, 50000);
    EXPECT_EQ(segment->dport, 443);
    EXPECT_EQ(segment->seq, 0x01020304u);
    EXPECT_EQ(segment->ack, 0xA0B0C0D0u);
    EXPECT_EQ(segment->headerBytes, 24u);
    EXPECT_EQ(segment->flags, tcpSYN);
    EXPECT_TRUE(segment->has(tcpSYN));
    EXPECT_FALSE(segment->has(tcpACK));
    EXPECT_EQ(segment->window, 29200);
    EXPECT_EQ(segment->options.copy(), (byteVector{0x02, 0x04, 0x05, 0xB4}));
    EXPECT_EQ(segment->payload.copy(), (byteVector{'h', 'i'}));
    EXPECT_EQ(segment->mss, 1460);
}

TEST(ParseTCP, RefusesMalformedHeadersAndBoundsTheOptionsByTheHeader) {
    struct testCase {
        std::string name;
        byteVector bytes;
        std::optional<std::size_t> headerBytes;  // none: refused
        std::size_t payloadBytes = 0;
        std::uint16_t mss = 0;
    };
    const byteVector syn = synWithMSS();
    auto cut = [&](std::size_t size) {
        return byteVector(syn.begin(), syn.begin() + static_cast<std::ptrdiff_t>(size));
    };
    // Bytes changed at the given offsets.
    auto with = [](byteVector bytes,
                   std::initializer_list<std::pair<std::size_t, std::uint8_t>> changes) {
        for (const auto& [at, value] : changes) {
            bytes.at(at) = value;
        }
        return bytes;
    };
    const std::vector<testCase> cases{
        {"19 bytes: shorter than the fixed header", cut(19), {}},
        {"data offset 4: less than the fixed header", with(syn, {{12, 0x40}}), {}},
        {"data offset 7: more than the 26-byte segment", with(syn, {{12, 0x70}}), {}},
        {"data offset 6: one byte more than the segment", cut(23), {}},
        {"the fixed header alone", with(cut(20), {{12, 0x50}}), 20, 0, 0},
        {"a header filling the whole segment", cut(24), 24, 0, 1460},
        // Data offset 5 leaves the MSS bytes in the payload, where they are no option.
        {"bytes past the data offset are data", with(syn, {{12, 0x50}}), 20, 6, 0},
        // Options of 4 bytes: a NOP, then an MSS that would need the data's first byte.
        {"an option running past the header is not read",
         with(syn, {{20, 0x01}, {21, 0x02}, {22, 0x04}, {23, 0x05}}), 24, 2, 0},
        {"the options of a segment without SYN are not walked", with(syn, {{13, tcpACK}}), 24, 2,
         0},
        {"the low bits of the offset byte are no part of it", with(syn, {{12, 0x6F}}), 24, 2, 1460},
    };
    for (const testCase& c : cases) {
        const std::optional<tcpSegment> segment = parseTCP(c.bytes);
        ASSERT_EQ(segment.has_value(), c.headerBytes.has_value()) << c.name;
        if (segment) {
            EXPECT_EQ(segment->headerBytes, *c.headerBytes) << c.name;
            EXPECT_EQ(segment->options.size(), *c.headerBytes - tcpHeaderBytes) << c.name;
            EXPECT_EQ(segment->payload.size(), c.payloadBytes) << c.name;
            EXPECT_EQ(segment->mss, c.mss) << c.name;
        }
    }
}

TEST(ParseUDP, CutsTheDataToTheLengthFieldAndRefusesImpossibleLengths) {
    // From port 68 to 67, length 10: two bytes of data, then two of padding.
    const byteVector datagram{
        0x00, 0x44,  // source port 68
        0x00, 0x43,  // destination port 67
        0x00, 0x0A,  // length 10
        0x12, 0x34,  // checksum (not checked)
        'o',  'k',   // data
        0xEE, 0xEE,  // past the length: not data
    };
    const std::optional<udpDatagram> udp = parseUDP(datagram);
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->sport, 68);
    EXPECT_EQ(udp->dport, 67);
    EXPECT_EQ(udp->length, 10);
    EXPECT_EQ(udp->data.copy(), (byteVector{'o', 'k'}));
    EXPECT_EQ(udp->body.copy(), (byteVector{'o', 'k', 0xEE, 0xEE}));

    auto withLength = [&](std::uint8_t length, std::size_t size) {
        byteVector bytes(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(size));
        if (bytes.size() > 5) {
            bytes[5] = length;
        }
        return bytes;
    };
    struct testCase {
        std::string name;
        byteVector bytes;
        std::optional<std::size_t> dataBytes;  // none: refused
    };
    const std::vector<testCase> cases{
        {"7 bytes: shorter than the header", withLength(7, 7), {}},
        {"length 7: shorter than the header", withLength(7, 12), {}},
        {"length 13: longer than the datagram", withLength(13, 12), {}},
        {"length 8: no data", withLength(8, 12), 0},
        {"length 12: the whole datagram", withLength(12, 12), 4},
        {"the header alone", withLength(8, 8), 0},
    };
    for (const testCase& c : cases) {
        const std::optional<udpDatagram> parsed = parseUDP(c.bytes);
        ASSERT_EQ(parsed.has_value(), c.dataBytes.has_value()) << c.name;
        if (parsed) {
            EXPECT_EQ(parsed->data.size(), *c.dataBytes) << c.name;
            EXPECT_EQ(parsed->body.size(), c.bytes.size() - udpHeaderBytes) << c.name;
        }
    }
}

}  // namespace
}  // namespace veskar::netcore
