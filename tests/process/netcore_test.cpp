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
    // Order matters here: the token is read from the running process's output, and the client
    // needs it to connect. An ASSERT that fails leaves only this method, but gtest then skips the
    // test body and still calls TearDown. Each test gets its own gateway process, so nothing
    // learned or counted in one test carries over to the next.
    void SetUp() override {
        const std::uint16_t port = freeTCPPort();
        ASSERT_NE(port, 0);
        process = gatewayProcess::start({"--port", std::to_string(port)});
        ASSERT_TRUE(process);
        const auto token = process->waitForToken();
        ASSERT_TRUE(token) << process->describe();
        auto opened = wsClient::open(port, *token);
        ASSERT_TRUE(opened) << opened.error().text();
        client = std::move(*opened);
    }

    // Runs even after a SetUp that stopped halfway, hence the two null checks. The guest leaves
    // first, then the gateway is interrupted and must exit with status 0.
    void TearDown() override {
        if (client) {
            client->close();
        }
        if (process) {
            process->interrupt();
            EXPECT_EQ(process->waitExit(), 0) << process->describe();
        }
    }

    // Sends one frame and returns the one that comes back.
    byteVector exchange(const byteVector& frame) {
        // sendFrame returns an error that tests true, so false means the frame was sent.
        EXPECT_FALSE(client->sendFrame(frame));
        // Whatever frame comes next is taken as the answer; nothing is matched or skipped.
        auto answer = client->receiveFrame(platform::now() + std::chrono::seconds(20));
        EXPECT_TRUE(answer) << answer.error().text();
        // An empty vector stands for no answer, so callers check the size, or that parsing
        // succeeded, before they index into it.
        return answer ? *answer : byteVector{};
    }

    std::unique_ptr<gatewayProcess> process;
    std::unique_ptr<wsClient> client;
};

TEST_F(linkedGuest, ArpFindsTheGateway) {
    const byteVector answer = exchange(arpFrame({}));
    // 14 bytes of Ethernet header and 28 of ARP, with no padding up to Ethernet's minimum.
    ASSERT_EQ(answer.size(), 42u);
    const auto eth = parseEthernet(answer);
    EXPECT_EQ(eth->dst, guestMAC);
    EXPECT_EQ(eth->src, gatewayMAC);
    EXPECT_EQ(eth->type, typeARP);
    // The ARP part starts at byte 14, so bytes 20 to 31 are the operation (2, a reply), the
    // sender's MAC and the sender's address, 10.87.0.1.
    EXPECT_EQ(byteVector(answer.begin() + 20, answer.begin() + 32),
              (byteVector{0x00, 0x02, 0x02, 0x6D, 0x35, 0x87, 0x00, 0xFE, 10, 87, 0, 1}));
}

TEST_F(linkedGuest, DhcpDiscoverAndRequest) {
    // DHCP message types: discover (1) is answered by an offer (2), request (3) by an ack (5).
    for (auto [ask, told] : {std::pair<std::uint8_t, std::uint8_t>{1, 2}, {3, 5}}) {
        SCOPED_TRACE(int(ask));
        dhcpFields message;
        // The type is the only option set here, so the request does not repeat the address offered
        // in the first round, yet must be given the same one.
        message.options = dhcpTypeOption(ask);
        const byteVector answer =
            exchange(guestUDP(unspecifiedIP, broadcastIP, 68, 67, dhcpMessage(message)));
        // 14 Ethernet + 20 IPv4 + 8 UDP + 274 DHCP bytes.
        ASSERT_EQ(answer.size(), 316u);
        const auto ip = parseIPv4Frame(answer);
        ASSERT_TRUE(ip);
        EXPECT_TRUE(ip->headerChecksumOk);
        EXPECT_EQ(ip->dst, broadcastIP);
        const auto udp = parseUDP(*ip);
        ASSERT_TRUE(udp);
        EXPECT_TRUE(udp->checksumOk);
        EXPECT_EQ(udp->sport, 67);
        EXPECT_EQ(udp->dport, 68);
        const byteVector& dhcp = udp->payload;
        ASSERT_EQ(dhcp.size(), 274u);
        // Bytes 4 to 7 hold the transaction ID, which a client uses to match the answer to its
        // question.
        EXPECT_EQ(byteVector(dhcp.begin() + 4, dhcp.begin() + 8),
                  byteVector(message.xid.begin(), message.xid.end()));
        // Bytes 16 to 19 are the address assigned to the client.
        EXPECT_EQ(byteVector(dhcp.begin() + 16, dhcp.begin() + 20), (byteVector{10, 87, 0, 10}));
        // Options start at 240, after 236 fixed bytes and the 4-byte magic cookie; the message
        // type (code 53, length 1) must come first.
        EXPECT_EQ(byteVector(dhcp.begin() + 240, dhcp.begin() + 243), (byteVector{53, 1, told}));
    }
}

TEST_F(linkedGuest, PingTheGateway) {
    std::uint16_t lastID = 0;
    // With the 8-byte ICMP header these make 64 and 65 bytes: the odd length covers the checksum's
    // padding of a last lone byte.
    for (std::size_t dataBytes : {56u, 57u}) {
        SCOPED_TRACE(dataBytes);
        byteVector data(dataBytes);
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<std::uint8_t>(i);
        }
        ipv4Fields fields;
        fields.proto = 1;
        const byteVector answer = exchange(
            guestFrame(fields, icmpEcho(8, 0x1234, static_cast<std::uint16_t>(dataBytes), data)));
        const auto ip = parseIPv4Frame(answer);
        ASSERT_TRUE(ip);
        EXPECT_TRUE(ip->headerChecksumOk);
        EXPECT_EQ(ip->src, gatewayIP);
        EXPECT_EQ(ip->dst, guestIP);
        EXPECT_EQ(ip->ttl, 64);
        // Only the don't-fragment bit is set, and the fragment offset is zero.
        EXPECT_EQ(ip->fragment, 0x4000);
        // The gateway's IPv4 IDs count up by one from 1, so this also shows that it sent no other
        // IPv4 packet before or between the two answers.
        EXPECT_EQ(ip->id, lastID + 1);
        lastID = ip->id;
        EXPECT_TRUE(checksumValid(ip->payload));
        // An echo reply is the request with type 0 instead of 8: identifier, sequence number and
        // data must come back unchanged.
        byteVector expected = icmpEcho(0, 0x1234, static_cast<std::uint16_t>(dataBytes), data);
        EXPECT_EQ(ip->payload, expected);
    }
}

TEST_F(linkedGuest, ResolvesLocalhost) {
    const byteVector query = dnsQuery(0x4242, dnsName("localhost"), 1);
    const byteVector answer = exchange(guestUDP(guestIP, gatewayIP, 41000, 53, query));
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
    // 0x8180 is a response with recursion desired and available, and response code 0, no error.
    EXPECT_EQ(response->flags, 0x8180);
    // More records may follow; only the first has to be 127.0.0.1.
    ASSERT_GE(response->answers.size(), 1u);
    EXPECT_EQ(response->answers[0].data, (byteVector{127, 0, 0, 1}));
}

}  // namespace
}  // namespace veskar::testguest
