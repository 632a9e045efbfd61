// The guest's frames byte for byte, against fixtures laid out and summed by hand: every
// test that holds the gateway to these builders, and every figure of the load tool, rests
// on them being what they claim to be.
#include "toolkit/guest_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace veskar::toolkit {
namespace {

// Bytes from hexadecimal pairs; spaces and line breaks between them are ignored.
byteVector hex(std::string_view text) {
    byteVector out;
    std::string pair;
    for (const char c : text) {
        if (c == ' ' || c == '\n') {
            continue;
        }
        pair += c;
        if (pair.size() == 2) {
            out.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
            pair.clear();
        }
    }
    return out;
}

const byteVector fourBytes{0x00, 0x01, 0x02, 0x03};
const byteVector abc{'a', 'b', 'c'};
const ipv4Address loopback{127, 0, 0, 1};
const ipv4Address remote{93, 184, 216, 34};

byteVector pingToGateway() {
    ipv4Fields echo;
    echo.dst = gatewayIP;
    echo.proto = ipProtoICMP;
    return guestFrame(echo, icmpEcho(8, 0x4C44, 1, fourBytes));
}

TEST(GuestFrames, MatchTheFixtures) {
    struct fixture {
        const char* name;
        byteVector built;
        byteVector expected;
    };
    const fixture cases[] = {
        {"echo request to the gateway", pingToGateway(),
         hex("02 6d 35 87 00 fe  52 54 00 12 34 56  08 00"  // to the gateway, from the guest
             "45 00 00 20  12 34 00 00  40 01 53 f1"        // 32 bytes, id, TTL 64, ICMP, sum
             "0a 57 00 0a  0a 57 00 01"                     // 10.87.0.10 to 10.87.0.1
             "08 00 a9 b6  4c 44 00 01  00 01 02 03")},     // request, sum, id, seq 1, data
        {"bare ACK to loopback", guestTCPFrame(guestIP, loopback, 40003, 9, 1, 1, 0x10),
         hex("02 6d 35 87 00 fe  52 54 00 12 34 56  08 00"
             "45 00 00 28  12 34 40 00  40 06 9f 3a"  // 40 bytes, don't-fragment, TCP
             "0a 57 00 0a  7f 00 00 01"
             "9c 43 00 09  00 00 00 01  00 00 00 01"  // ports 40003 and 9, seq 1, ack 1
             "50 10 ff ff  8a 24 00 00")},            // five words, ACK, window, sum, urgent
        {"SYN with an option padded to a word, odd data",
         guestTCPSegmentWith(guestIP, remote, 50000, 80, 0x10000000, 0, 0x02, 0x1000,
                             byteVector{2, 4, 0x05, 0xB4, 1}, abc),
         hex("c3 50 00 50  10 00 00 00  00 00 00 00"  // ports 50000 and 80, seq, ack 0
             "70 02 10 00  9e e0 00 00"               // seven words, SYN, window 4096, sum
             "02 04 05 b4  01 00 00 00"               // MSS 1460, no-op, end-of-options
             "61 62 63")},
    };
    for (const fixture& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.built, c.expected);
    }
}

TEST(GuestFrames, ChecksumsFollowRfc1071) {
    // The worked example of RFC 1071: the words sum to ddf2, whose complement is 220d.
    const byteVector example{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    EXPECT_EQ(onesComplementSum(example), 0x220D);
    byteVector carrying = example;
    carrying.push_back(0x22);
    carrying.push_back(0x0D);
    EXPECT_TRUE(checksumValid(carrying));
    carrying.back() ^= 1;
    EXPECT_FALSE(checksumValid(carrying));

    const byteVector segment = guestTCPSegment(guestIP, remote, 1, 2, 3, 4, 0x10, abc);
    EXPECT_TRUE(transportChecksumValid(guestIP, remote, ipProtoTCP, segment));
    // The pseudo-header counts: the same segment is wrong between other addresses.
    EXPECT_FALSE(transportChecksumValid(guestIP, loopback, ipProtoTCP, segment));
}

}  // namespace
}  // namespace veskar::toolkit
