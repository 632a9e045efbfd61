// The gateway's own network services through the real binary: a guest on the WebSocket
// link resolves the gateway by ARP, configures itself by DHCP, pings the gateway and asks
// it for the address of localhost.
#include <gtest/gtest.h>

#include <string>

#include "guest/packets.h"
#include "guest/process.h"
#include "guest/ws_client.h"
#include "platform/platform.h"

namespace veskar::testguest {
namespace {

// One gateway process and one guest attached to it.
class linkedGuest : public ::testing::Test {
  protected:
    // Starts the gateway, waits for its token, then opens the WebSocket with that token; the order
    // is fixed because the link needs both the port and the token. A failed ASSERT returns early,
    // leaves client_ null and skips the test body.
    void SetUp() override {
        const std::uint16_t port = freeTcpPort();
        ASSERT_NE(port, 0);
        process_ = gatewayProcess::start({"--port", std::to_string(port)});
        ASSERT_TRUE(process_);
        const auto token = process_->waitForToken();
        ASSERT_TRUE(token) << process_->describe();
        auto client = wsClient::open(port, *token);
        ASSERT_TRUE(client) << client.error().text();
        client_ = std::move(*client);
    }

    // GoogleTest runs this even when SetUp failed, hence both null checks. The guest leaves before
    // the interrupt, and the gateway must then end with status 0.
    void TearDown() override {
        if (client_) {
            client_->close();
        }
        if (process_) {
            process_->interrupt();
            EXPECT_EQ(process_->waitExit(), 0) << process_->describe();
        }
    }

    // Sends one frame and returns the one that comes back.
    Bytes exchange(const Bytes& frame) {
        // sendFrame returns an error value, so false means the frame went out. The checks here are
        // EXPECTs because a fatal ASSERT cannot be used in a function that returns a value; on
        // failure the caller gets an empty frame and fails at its own size or parse check.
        EXPECT_FALSE(client_->sendFrame(frame));
        auto answer = client_->receiveFrame(platform::now() + std::chrono::seconds(20));
        EXPECT_TRUE(answer) << answer.error().text();
        return answer ? *answer : Bytes{};
    }

    std::unique_ptr<gatewayProcess> process_;
    std::unique_ptr<wsClient> client_;
};

TEST_F(linkedGuest, ArpFindsTheGateway) {
    const Bytes answer = exchange(arpFrame({}));
    // 14 bytes of Ethernet header plus 28 of ARP, with no padding.
    ASSERT_EQ(answer.size(), 42u);
    const auto eth = parseEthernet(answer);
    EXPECT_EQ(eth->dst, guestMac);
    EXPECT_EQ(eth->src, gatewayMac);
    EXPECT_EQ(eth->type, typeARP);
    // Offset 20 is 6 bytes into the ARP part: opcode 2 (reply), then the sender's MAC and its
    // address 10.87.0.1.
    EXPECT_EQ(Bytes(answer.begin() + 20, answer.begin() + 32),
              (Bytes{0x00, 0x02, 0x02, 0x6D, 0x35, 0x87, 0x00, 0xFE, 10, 87, 0, 1}));
}

TEST_F(linkedGuest, DhcpDiscoverAndRequest) {
    // DHCP message types: a discover (1) is answered by an offer (2), a request (3) by an ACK (5).
    for (auto [ask, told] : {std::pair<std::uint8_t, std::uint8_t>{1, 2}, {3, 5}}) {
        SCOPED_TRACE(int(ask));
        dhcpFields message;
        message.options = dhcpTypeOption(ask);
        const Bytes answer =
            exchange(guestUDP(unspecifiedIp, broadcastIp, 68, 67, dhcpMessage(message)));
        // 14 Ethernet + 20 IPv4 + 8 UDP + 274 DHCP bytes = 316.
        ASSERT_EQ(answer.size(), 316u);
        const auto ip = parseIPv4Frame(answer);
        ASSERT_TRUE(ip);
        EXPECT_TRUE(ip->headerChecksumOk);
        EXPECT_EQ(ip->dst, broadcastIp);
        const auto udp = parseUDP(*ip);
        ASSERT_TRUE(udp);
        EXPECT_TRUE(udp->checksumOk);
        EXPECT_EQ(udp->sport, 67);
        EXPECT_EQ(udp->dport, 68);
        const Bytes& dhcp = udp->payload;
        ASSERT_EQ(dhcp.size(), 274u);
        // The transaction id sits at offset 4 and must be echoed, or a client would ignore the
        // answer.
        EXPECT_EQ(Bytes(dhcp.begin() + 4, dhcp.begin() + 8),
                  Bytes(message.xid.begin(), message.xid.end()));
        // Offset 16 holds the address offered to the client.
        EXPECT_EQ(Bytes(dhcp.begin() + 16, dhcp.begin() + 20), (Bytes{10, 87, 0, 10}));
        // Options begin at 240, after 236 fixed bytes and the 4-byte magic cookie; the message
        // type (option 53, length 1) must come first.
        EXPECT_EQ(Bytes(dhcp.begin() + 240, dhcp.begin() + 243), (Bytes{53, 1, told}));
    }
}

TEST_F(linkedGuest, PingTheGateway) {
    // Each test has a fresh gateway process, so the IP ids are expected to run 1, then 2.
    std::uint16_t lastId = 0;
    // One even and one odd length: the Internet checksum works on 16-bit words, so 57 bytes
    // exercise the padded last byte.
    for (std::size_t dataBytes : {56u, 57u}) {
        SCOPED_TRACE(dataBytes);
        Bytes data(dataBytes);
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<std::uint8_t>(i);
        }
        ipv4Fields fields;
        fields.proto = 1;
        const Bytes answer = exchange(
            guestFrame(fields, icmpEcho(8, 0x1234, static_cast<std::uint16_t>(dataBytes), data)));
        const auto ip = parseIPv4Frame(answer);
        ASSERT_TRUE(ip);
        EXPECT_TRUE(ip->headerChecksumOk);
        EXPECT_EQ(ip->src, gatewayIp);
        EXPECT_EQ(ip->dst, guestIp);
        EXPECT_EQ(ip->ttl, 64);
        // Don't Fragment set, fragment offset 0.
        EXPECT_EQ(ip->fragment, 0x4000);
        EXPECT_EQ(ip->id, lastId + 1);
        lastId = ip->id;
        EXPECT_TRUE(checksumValid(ip->payload));
        // An echo reply is the request with type 0 in place of 8, so comparing the whole message
        // also covers identifier, sequence number and data.
        Bytes expected = icmpEcho(0, 0x1234, static_cast<std::uint16_t>(dataBytes), data);
        EXPECT_EQ(ip->payload, expected);
    }
}

TEST_F(linkedGuest, ResolvesLocalhost) {
    const Bytes query = dnsQuery(0x4242, dnsName("localhost"), 1);
    const Bytes answer = exchange(guestUDP(guestIp, gatewayIp, 41000, 53, query));
    const auto ip = parseIPv4Frame(answer);
    ASSERT_TRUE(ip);
    const auto udp = parseUDP(*ip);
    ASSERT_TRUE(udp);
    EXPECT_TRUE(udp->checksumOk);
    EXPECT_EQ(udp->sport, 53);
    EXPECT_EQ(udp->dport, 41000);
    const auto response = parseDNSResponse(udp->payload);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->id, 0x4242);
    // A response with recursion desired and available, and response code 0 (no error).
    EXPECT_EQ(response->flags, 0x8180);
    // Fatal, because the next line indexes the first answer; further answers are allowed.
    ASSERT_GE(response->answers.size(), 1u);
    EXPECT_EQ(response->answers[0].data, (Bytes{127, 0, 0, 1}));
}

}  // namespace
}  // namespace veskar::testguest
