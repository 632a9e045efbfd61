// The DHCP responder: the exact offer and acknowledgement, the option walk, and what is
// never answered.
#include <gtest/gtest.h>

#include "unit/netcore/gateway_fixture.h"

namespace veskar::netcore {
namespace {

using testing::gatewayUnderTest;

// Delivers a client message from 0.0.0.0:68 to 255.255.255.255:67 and returns what came back.
std::vector<byteVector> exchange(const byteVector& message, std::uint16_t sport = 68) {
    // A new gateway for each exchange keeps cases independent and restarts its IP identification,
    // which is why the callers of expectedReply can pass 1 every time.
    gatewayUnderTest t;
    t.deliver(testguest::guestUDP({0, 0, 0, 0}, {255, 255, 255, 255}, sport, 67, message));
    return t.sent();
}

// The option bytes go in as given, with no end marker added, so a case can leave out the end or
// give a length that is too long. The other fields keep their defaults.
byteVector withOptions(byteVector options) {
    testguest::dhcpFields fields;
    fields.options = std::move(options);
    return testguest::dhcpMessage(fields);
}

// The message type of a reply, as its first option says.
std::optional<std::uint8_t> replyType(const std::vector<byteVector>& sent) {
    // 316 is 14 Ethernet + 20 IPv4 + 8 UDP + 274 DHCP bytes. No frame, several frames or another
    // size give nullopt, and the check keeps the indexing below in range.
    if (sent.size() != 1 || sent[0].size() != 316) {
        return std::nullopt;
    }
    const byteVector& f = sent[0];
    // Options start after the 236 fixed bytes and the 4-byte cookie, so at byte 282 of the frame.
    const std::size_t options = 14 + 20 + 8 + 240;
    EXPECT_EQ(f[options], 53);
    EXPECT_EQ(f[options + 1], 1);
    return f[options + 2];
}

// The whole reply frame as the guest must receive it.
byteVector expectedReply(std::uint8_t type, const testguest::dhcpFields& request,
                         std::uint16_t ipID) {
    // Starting from zeros also states that whatever is not written below, such as the flags, must
    // be zero in the reply.
    byteVector dhcp(240, 0);
    dhcp[0] = 2;  // BOOTREPLY
    dhcp[1] = 1;  // Ethernet
    // Address type and length are constants here, not taken from the request.
    dhcp[2] = 6;
    std::copy(request.xid.begin(), request.xid.end(), dhcp.begin() + 4);
    const byteVector yiaddr{10, 87, 0, 10}, siaddr{10, 87, 0, 1};
    std::copy(yiaddr.begin(), yiaddr.end(), dhcp.begin() + 16);
    std::copy(siaddr.begin(), siaddr.end(), dhcp.begin() + 20);
    std::copy(request.chaddr.begin(), request.chaddr.end(), dhcp.begin() + 28);
    const byteVector cookie{0x63, 0x82, 0x53, 0x63};
    std::copy(cookie.begin(), cookie.end(), dhcp.begin() + 236);
    // The order matters, because the frame is compared byte for byte. These are 3 + 5 * 6 + 1 = 34
    // bytes, and the lease 0x0e10 is 14 * 256 + 16 = 3600.
    const byteVector options{
        0x35, 0x01, type,                    // message type
        0x36, 0x04, 0x0a, 0x57, 0x00, 0x01,  // server identifier 10.87.0.1
        0x33, 0x04, 0x00, 0x00, 0x0e, 0x10,  // lease 3600 s
        0x01, 0x04, 0xff, 0xff, 0xff, 0x00,  // mask 255.255.255.0
        0x03, 0x04, 0x0a, 0x57, 0x00, 0x01,  // router 10.87.0.1
        0x06, 0x04, 0x0a, 0x57, 0x00, 0x01,  // DNS server 10.87.0.1
        0xff,                                // end
    };
    dhcp.insert(dhcp.end(), options.begin(), options.end());  // 274 bytes, not padded to 300

    const testguest::ipv4Address from{10, 87, 0, 1}, to{255, 255, 255, 255};
    testguest::ipv4Fields ip;
    ip.src = from;
    ip.dst = to;
    ip.proto = 17;
    ip.id = ipID;
    // Don't Fragment set, with fragment offset zero.
    ip.fragment = 0x4000;
    // The frame goes to the guest's own MAC even though the IP destination is the broadcast
    // address.
    return testguest::ethernet(testguest::guestMAC, testguest::gatewayMAC, 0x0800,
                               testguest::ipv4(ip, testguest::udp(from, to, 67, 68, dhcp)));
}

TEST(Dhcp, OffersAndAcknowledgesTheFixedConfigurationByteForByte) {
    struct exactCase {
        const char* name;
        std::uint8_t requestType;
        std::uint8_t replyType;
    };
    // Discover (1) is answered by an offer (2), request (3) by an acknowledgement (5).
    const exactCase cases[] = {{"discover", 1, 2}, {"request", 3, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testguest::dhcpFields request;
        request.flags = 0x8000;  // broadcast: not copied
        request.options = testguest::dhcpTypeOption(c.requestType);
        const auto sent = exchange(testguest::dhcpMessage(request));
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].size(), 316u);
        EXPECT_EQ(sent[0], expectedReply(c.replyType, request, 1));
        const auto udp = testguest::parseUDP(*testguest::parseIPv4Frame(sent[0]));
        ASSERT_TRUE(udp);
        EXPECT_TRUE(udp->checksumOk);
        // The 8-byte UDP header plus 274 bytes of DHCP.
        EXPECT_EQ(udp->length, 282);
    }
}

TEST(Dhcp, CopiesXidAndChaddrWhateverTheHardwareFieldsSay) {
    testguest::dhcpFields request;
    // Neither value may show up in the reply, which still says type 1 and length 6.
    request.htype = 6;
    request.hlen = 16;
    request.xid = {0x01, 0x00, 0xFF, 0x7F};
    for (std::size_t i = 0; i < request.chaddr.size(); ++i) {
        // Gives 0xF0, 0xF1, 0xF2 and so on: distinct, nonzero bytes, so a copy cut to six bytes or
        // shifted would not match.
        request.chaddr[i] = static_cast<std::uint8_t>(0xF0 ^ i);
    }
    request.options = testguest::dhcpTypeOption(1);
    EXPECT_EQ(exchange(testguest::dhcpMessage(request)),
              std::vector<byteVector>{expectedReply(2, request, 1)});
}

// The message type found by the walk over the options, shown by what is answered.
TEST(Dhcp, OptionWalk) {
    struct walkCase {
        const char* name;
        byteVector options;
        std::optional<std::uint8_t> reply;  // none: no answer
    };
    // A message whose walk finds no type is answered like a request, hence the 5 for empty or
    // unreadable options. In {53, 2, 1} the length claims two bytes but one is left, so the type
    // is not taken; in {53, 1, 1, 12, 9, 'p', 'c'} the walk stops at option 12 and keeps the
    // discover already found.
    const walkCase cases[] = {
        {"no options at all", {}, 5},
        {"no option 53", {12, 3, 'p', 'c', '1', 255}, 5},
        {"discover", {53, 1, 1, 255}, 2},
        {"request", {53, 1, 3, 255}, 5},
        {"empty option 53 leaves the type", {53, 0, 255}, 5},
        {"empty option 53 then a discover", {53, 0, 53, 1, 1, 255}, 2},
        {"second option 53 decides", {53, 1, 3, 53, 1, 1, 255}, 2},
        {"second option 53 decides, other way", {53, 1, 1, 53, 1, 3, 255}, 5},
        {"pads before option 53", {0, 0, 0, 53, 1, 1, 255}, 2},
        {"end before option 53", {255, 53, 1, 1}, 5},
        {"no end option", {53, 1, 1}, 2},
        {"option 53 running past the end", {53, 2, 1}, 5},
        {"type found before an overlong option", {53, 1, 1, 12, 9, 'p', 'c'}, 2},
        {"code without room for its length", {53, 1, 1, 12}, 2},
        {"decline", {53, 1, 4, 255}, std::nullopt},
        {"release", {53, 1, 7, 255}, std::nullopt},
        {"inform", {53, 1, 8, 255}, std::nullopt},
        {"an offer from another server", {53, 1, 2, 255}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replyType(exchange(withOptions(c.options))), c.reply);
    }
}

TEST(Dhcp, ReadsOptionsPastTheUdpLength) {
    // The UDP length covers the fixed fields and the cookie only; the discover option
    // after them is still part of the message.
    byteVector frame = testguest::guestUDP({0, 0, 0, 0}, {255, 255, 255, 255}, 68, 67,
                                           withOptions({53, 1, 1, 255}));
    // 248 is 0x00F8, written high byte first at offset 4 of the UDP header. The option bytes stay
    // in the frame.
    const std::size_t udpLength = 8 + 240;
    frame[14 + 20 + 4] = static_cast<std::uint8_t>(udpLength >> 8);
    frame[14 + 20 + 5] = static_cast<std::uint8_t>(udpLength);
    gatewayUnderTest t;
    t.deliver(frame);
    // An offer proves the option was read: had the message been cut at the UDP length, it would
    // have had no options and been acknowledged with 5.
    EXPECT_EQ(replyType(t.sent()), 2);
}

TEST(Dhcp, IgnoresMessagesThatAreNotForItOrTooShort) {
    byteVector badCookie = withOptions({53, 1, 1, 255});
    // Changes only the last byte of the cookie, from 0x63 to 0x64.
    badCookie[239] = 0x64;
    byteVector cutCookie = withOptions({});
    // One byte short of the 240 that are needed; the same message at full length, without options,
    // is answered in OptionWalk.
    cutCookie.resize(239);
    EXPECT_TRUE(exchange(badCookie).empty());
    EXPECT_TRUE(exchange(cutCookie).empty());
    EXPECT_TRUE(exchange(withOptions({53, 1, 1, 255}), 67).empty());  // not from port 68
}

}  // namespace
}  // namespace veskar::netcore
