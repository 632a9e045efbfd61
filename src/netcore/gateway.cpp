// The gateway's link layer and IPv4 layer: frame intake, ARP, admission and dispatch of
// IPv4 packets, ICMP echo, the UDP split between DHCP, DNS and the relay, and the hand-off
// to the parts.
#include "netcore/gateway.h"

#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "netcore/bytes.h"
#include "netcore/packets.h"
#include "netcore/part.h"
#include "netcore/transport.h"
#include "netcore/types.h"
#include "netcore/wire.h"

namespace veskar::netcore {
namespace {

// ARP over Ethernet for IPv4, offsets within the frame.
constexpr std::size_t arpFrameBytes = 42;
constexpr std::size_t offARPHardwareType = 14;
constexpr std::size_t offARPProtocolType = 16;
constexpr std::size_t offARPHardwareLength = 18;
constexpr std::size_t offARPProtocolLength = 19;
constexpr std::size_t offARPOperation = 20;
constexpr std::size_t offARPSenderMAC = 22;
constexpr std::size_t offARPSenderIP = 28;
constexpr std::size_t offARPTargetMAC = 32;
constexpr std::size_t offARPTargetIP = 38;
constexpr std::uint16_t arpHardwareEthernet = 1;
constexpr std::uint8_t arpMACBytes = macBytes;
constexpr std::uint8_t arpIPBytes = ipv4AddressBytes;
constexpr std::uint16_t arpRequest = 1;
constexpr std::uint16_t arpReply = 2;

constexpr ipv4Address unspecifiedIP{0, 0, 0, 0};

// The parts with sessions to sweep and close, TCP first.
std::array<gatewayPart*, 2> relaysOf(const gatewayParts& parts) {
    return {parts.tcp.get(), parts.udp.get()};
}

}  // namespace

// ---- Life cycle ------------------------------------------------------------------------

gateway::gateway(sendCallback send, bool allowPrivate, clockFunction clock)
    : link_(std::move(send), allowPrivate, std::move(clock)) {}

gateway::~gateway() = default;

std::shared_ptr<gateway> gateway::create(sendCallback send, bool allowPrivate,
                                         const partsFactory& parts, clockFunction clock) {
    auto gw =
        std::shared_ptr<gateway>(new gateway(std::move(send), allowPrivate, std::move(clock)));
    gw->link_.owner_ = gw;
    if (parts) {
        gw->parts_ = parts(gw->link_);
    }
    return gw;
}

void gateway::close() {
    std::lock_guard lock(link_.mu_);
    if (link_.closed_) {
        return;
    }
    // The relays own every host socket; the responders hold nothing that outlives a call.
    // They close while frames may still go, so that a relay may tell the guest what ends.
    for (gatewayPart* part : relaysOf(parts_)) {
        if (part) {
            part->close();
        }
    }
    link_.closed_ = true;
}

void gateway::sweep() {
    std::lock_guard lock(link_.mu_);
    if (link_.closed_) {
        return;
    }
    // One reading of the clock for the whole pass: TCP sessions first, then UDP flows.
    const timePoint now = link_.now();
    for (gatewayPart* part : relaysOf(parts_)) {
        if (part) {
            part->sweep(now);
        }
    }
}

bool gateway::forwardTCP(std::shared_ptr<platform::tcpStream> conn,
                         const platform::tcpEndpoint& client, std::uint16_t guestPort) {
    std::lock_guard lock(link_.mu_);
    if (link_.closed_ || !parts_.tcp) {
        return false;
    }
    return parts_.tcp->forwarded(std::move(conn), client, guestPort);
}

void gateway::forwardUDP(const std::shared_ptr<platform::udpBoundSocket>& port,
                         const platform::udpEndpoint& sender, std::uint16_t guestPort,
                         byteView data) {
    std::lock_guard lock(link_.mu_);
    if (link_.closed_ || !parts_.udp) {
        return;
    }
    parts_.udp->forwarded(port, sender, guestPort, data);
}

// ---- Link layer ------------------------------------------------------------------------

void gateway::frame(byteView frame) {
    if (frame.size() < minFrameBytes || frame.size() > maxFrameBytes) {
        return;
    }
    std::lock_guard lock(link_.mu_);
    if (link_.closed_) {
        return;
    }
    if (frame.u16(offEtherType) == etherTypeARP) {
        arp(frame);
        return;
    }
    // The destination MAC is never looked at: the guest's only peer is the gateway.
    ipv4Path(frame);
}

void gateway::arp(byteView frame) {
    // Only a well-formed Ethernet/IPv4 request for the gateway's own address is answered;
    // the gateway owns no other address on the guest network.
    if (frame.size() < arpFrameBytes || frame.u16(offEtherType) != etherTypeARP ||
        frame.u16(offARPHardwareType) != arpHardwareEthernet ||
        frame.u16(offARPProtocolType) != etherTypeIPv4 ||
        frame.u8(offARPHardwareLength) != arpMACBytes ||
        frame.u8(offARPProtocolLength) != arpIPBytes || frame.u16(offARPOperation) != arpRequest ||
        !sameIPv4(frame.array<ipv4AddressBytes>(offARPTargetIP), gatewayIP)) {
        return;
    }
    // The sender hardware address, not the Ethernet source, names the guest's interface.
    const macAddress guest = frame.array<macBytes>(offARPSenderMAC);
    link_.mac_ = guest;

    const std::span<std::uint8_t> answer =
        link_.startFrame(etherTypeARP, arpFrameBytes - ethernetHeaderBytes);
    if (answer.empty()) {
        return;
    }
    byteWriter writer(answer);
    writer.u16(offARPHardwareType, arpHardwareEthernet);
    writer.u16(offARPProtocolType, etherTypeIPv4);
    writer.u8(offARPHardwareLength, arpMACBytes);
    writer.u8(offARPProtocolLength, arpIPBytes);
    writer.u16(offARPOperation, arpReply);
    writer.bytes(offARPSenderMAC, gatewayMAC);
    writer.bytes(offARPSenderIP, gatewayIP);
    writer.bytes(offARPTargetMAC, guest);
    writer.bytes(offARPTargetIP, frame.sub(offARPSenderIP, arpIPBytes).span());
    link_.sendRaw(byteView(answer));
}

// ---- IPv4 ------------------------------------------------------------------------------

void gateway::ipv4Path(byteView frame) {
    const std::optional<packetIP> packet = parseIPv4(frame);
    if (!packet) {
        return;
    }
    // The guest owns one address; before DHCP it speaks from 0.0.0.0. Anything else is
    // not this guest's traffic and must not teach its MAC.
    if (!sameIPv4(packet->src, guestIP) && !sameIPv4(packet->src, unspecifiedIP)) {
        return;
    }
    link_.mac_ = frame.array<macBytes>(offEtherSource);
    switch (packet->proto) {
        case protoICMP:
            icmp(*packet);
            break;
        case protoTCP:
            if (parts_.tcp) {
                if (const std::optional<tcpSegment> tcp = parseTCP(packet->payload)) {
                    parts_.tcp->segment(*packet, *tcp);
                }
            }
            break;
        case protoUDP:
            handleUDP(*packet);
            break;
        default:
            break;
    }
}

void gateway::icmp(const packetIP& packet) {
    // Echo is answered for the gateway's own address only; ICMP is never relayed.
    if (!sameIPv4(packet.dst, gatewayIP) || packet.payload.size() < icmpHeaderBytes ||
        packet.payload.u8(offICMPType) != icmpEchoRequest) {
        return;
    }
    const std::span<std::uint8_t> out =
        link_.startReply(gatewayIP, packet.src, protoICMP, packet.payload.size());
    if (out.empty()) {
        return;
    }
    // The reply is the request with its type turned round: code, identifier, sequence
    // number and data go back as received.
    const std::span<std::uint8_t> message = out.subspan(ethernetHeaderBytes + ipv4HeaderBytes);
    byteWriter writer(message);
    writer.bytes(0, packet.payload.span());
    writer.u8(offICMPType, icmpEchoReply);
    writer.u16(offICMPChecksum, 0);
    writer.u16(offICMPChecksum, internetChecksum(message));
    link_.sendRaw(byteView(out));
}

void gateway::handleUDP(const packetIP& packet) {
    const std::optional<udpDatagram> udp = parseUDP(packet.payload);
    if (!udp) {
        return;
    }
    // A client without an address broadcasts, so DHCP is recognised by its ports alone.
    udpPart* part = parts_.udp.get();
    if (udp->dport == portDHCPServer && udp->sport == portDHCPClient) {
        part = parts_.dhcp.get();
    } else if (udp->dport == portDNS && sameIPv4(packet.dst, gatewayIP)) {
        part = parts_.dns.get();
    }
    if (part) {
        part->datagram(packet, *udp);
    }
}

}  // namespace veskar::netcore
