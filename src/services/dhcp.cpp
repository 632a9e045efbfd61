// The DHCP responder: a stateless server for the one guest. Every DHCPDISCOVER gets an
// offer and every DHCPREQUEST an acknowledgement of the same fixed configuration; nothing
// is remembered between messages and nothing else is ever answered.
#include "services/dhcp.h"

#include <array>
#include <optional>

#include "netcore/part.h"
#include "netcore/transport.h"
#include "netcore/types.h"
#include "netcore/wire.h"

namespace veskar::services {
// The wire layout and the address plan of the core, used throughout.
using namespace netcore;

namespace {

constexpr ipv4Address limitedBroadcast{255, 255, 255, 255};

// BOOTP message layout, offsets from the start of the DHCP message.
constexpr std::size_t offOp = 0;
constexpr std::size_t offHtype = 1;
constexpr std::size_t offHlen = 2;
constexpr std::size_t offXid = 4;
constexpr std::size_t xidBytes = 4;
constexpr std::size_t offYiaddr = 16;
constexpr std::size_t offSiaddr = 20;
constexpr std::size_t offChaddr = 28;
constexpr std::size_t chaddrBytes = 16;
constexpr std::size_t offCookie = 236;
constexpr std::size_t offOptions = 240;
constexpr std::array<std::uint8_t, 4> magicCookie{0x63, 0x82, 0x53, 0x63};

// The shortest message worth reading: the fixed fields and the cookie.
constexpr std::size_t minMessageBytes = offOptions;

constexpr std::uint8_t opBootReply = 2;
constexpr std::uint8_t htypeEthernet = 1;
constexpr std::uint8_t hlenEthernet = 6;

// Options: a length byte counts the value alone.
constexpr std::uint8_t optionPad = 0;
constexpr std::uint8_t optionEnd = 255;
constexpr std::uint8_t optionMessageType = 53;
constexpr optionCoding dhcpOptionCoding{optionEnd, optionPad, false};

// Message types.
constexpr std::uint8_t dhcpDiscover = 1;
constexpr std::uint8_t dhcpOffer = 2;
constexpr std::uint8_t dhcpRequest = 3;
constexpr std::uint8_t dhcpAck = 5;

// The options of every reply after the message type: server identifier, a one-hour lease,
// the guest network's mask, and the gateway as router and DNS server, all taken from the
// address plan so that the configuration handed out cannot drift from the one served.
// clang-format off
constexpr std::array<std::uint8_t, 31> fixedReplyOptions{
    54, 4, gatewayIP[0], gatewayIP[1], gatewayIP[2], gatewayIP[3],          // server identifier
    51, 4, 0, 0, 0x0e, 0x10,                                                // lease time, 3600 s
    1,  4, guestMask[0], guestMask[1], guestMask[2], guestMask[3],          // subnet mask
    3,  4, gatewayIP[0], gatewayIP[1], gatewayIP[2], gatewayIP[3],          // router
    6,  4, dnsServerIP[0], dnsServerIP[1], dnsServerIP[2], dnsServerIP[3],  // DNS server
    optionEnd,
};
// clang-format on
constexpr std::size_t messageTypeOptionBytes = 3;
constexpr std::size_t replyBytes =
    offOptions + messageTypeOptionBytes + fixedReplyOptions.size();  // 274, not padded to 300

// The message type a client's options declare; a message without one counts as a request.
std::uint8_t messageType(byteView message) {
    std::uint8_t type = dhcpRequest;
    optionWalker walker(message.from(offOptions), dhcpOptionCoding);
    while (const std::optional<option> found = walker.next()) {
        if (found->code == optionMessageType && !found->value.empty()) {
            type = found->value.u8(0);  // the last non-empty one decides
        }
    }
    return type;
}

}  // namespace

// The packet's addresses are not read: a client asking for its address has none yet.
void dhcpResponder::datagram(const packetIP& /*packet*/, const udpDatagram& udp) {
    // The message runs to the end of the IPv4 payload, whatever the UDP length says.
    const byteView message = udp.body;
    if (udp.sport != portDHCPClient || message.size() < minMessageBytes ||
        message.array<4>(offCookie) != magicCookie) {
        return;
    }
    std::uint8_t answerType = 0;
    switch (messageType(message)) {
        case dhcpDiscover:
            answerType = dhcpOffer;
            break;
        case dhcpRequest:
            answerType = dhcpAck;
            break;
        default:
            return;  // decline, release, inform and the rest need no answer from this server
    }

    std::array<std::uint8_t, replyBytes> answer{};
    byteWriter writer(answer);
    writer.u8(offOp, opBootReply);
    writer.u8(offHtype, htypeEthernet);
    writer.u8(offHlen, hlenEthernet);
    writer.bytes(offXid, message.sub(offXid, xidBytes).span());
    writer.bytes(offYiaddr, guestIP);
    writer.bytes(offSiaddr, gatewayIP);
    writer.bytes(offChaddr, message.sub(offChaddr, chaddrBytes).span());
    writer.bytes(offCookie, magicCookie);
    writer.u8(offOptions, optionMessageType);
    writer.u8(offOptions + 1, 1);
    writer.u8(offOptions + 2, answerType);
    writer.bytes(offOptions + messageTypeOptionBytes, fixedReplyOptions);
    link_.replyUDP(gatewayIP, limitedBroadcast, portDHCPServer, portDHCPClient, byteView(answer));
}

}  // namespace veskar::services
