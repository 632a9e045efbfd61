// IPv4 parsing of guest frames and the builders of the IPv4, UDP and TCP packets sent back.
#include "netcore/packets.h"

namespace veskar::netcore {
namespace {

// Ethernet.
constexpr std::size_t offEtherType = 12;

// IPv4 header, relative to its first byte.
constexpr std::size_t offVersionIhl = 0;
constexpr std::size_t offTos = 1;
constexpr std::size_t offTotalLength = 2;
constexpr std::size_t offIdentification = 4;
constexpr std::size_t offFragment = 6;
constexpr std::size_t offTtl = 8;
constexpr std::size_t offProtocol = 9;
constexpr std::size_t offHeaderChecksum = 10;
constexpr std::size_t offSource = 12;
constexpr std::size_t offDestination = 16;

constexpr std::uint8_t ipVersion4 = 4;
constexpr std::uint8_t versionIhlNoOptions = 0x45;
constexpr std::uint16_t fragmentMask = 0x3FFF;  // more-fragments flag and offset
constexpr std::uint16_t dontFragment = 0x4000;
constexpr std::uint8_t sentTtl = 64;

// UDP and TCP headers.
constexpr std::size_t offSourcePort = 0;
constexpr std::size_t offDestinationPort = 2;
constexpr std::size_t offUdpLength = 4;
constexpr std::size_t offUdpChecksum = 6;
constexpr std::size_t offTcpSequence = 4;
constexpr std::size_t offTcpAck = 8;
constexpr std::size_t offTcpDataOffset = 12;
constexpr std::size_t offTcpFlags = 13;
constexpr std::size_t offTcpWindow = 14;
constexpr std::size_t offTcpChecksum = 16;
constexpr std::size_t offTcpUrgent = 18;

constexpr std::uint8_t tcpDataOffsetNoOptions = 0x50;
constexpr std::uint16_t tcpWindow = 8192;

// A UDP checksum of zero means "none" on the wire, so a computed zero goes out in its
// other one's complement form.
constexpr std::uint16_t udpZeroChecksum = 0xFFFF;

}  // namespace

std::optional<packetIP> parseIPv4(ByteView frame) {
    if (frame.size() < ethernetHeaderBytes + ipv4HeaderBytes) {
        return std::nullopt;
    }
    if (frame.u16(offEtherType) != etherTypeIPv4) {
        return std::nullopt;
    }
    const ByteView ip = frame.from(ethernetHeaderBytes);
    const std::uint8_t versionIhl = ip.u8(offVersionIhl);
    if ((versionIhl >> 4) != ipVersion4) {
        return std::nullopt;
    }
    const std::size_t headerBytes = std::size_t{versionIhl & 0x0Fu} * 4;
    if (headerBytes < ipv4HeaderBytes || headerBytes > ip.size()) {
        return std::nullopt;
    }
    const std::size_t totalLength = ip.u16(offTotalLength);
    if (totalLength < headerBytes || totalLength > ip.size()) {
        return std::nullopt;
    }
    // Fragments are never reassembled: the first one alone would be misread as the whole.
    if ((ip.u16(offFragment) & fragmentMask) != 0) {
        return std::nullopt;
    }
    packetIP packet;
    packet.src = ip.array<4>(offSource);
    packet.dst = ip.array<4>(offDestination);
    packet.proto = ip.u8(offProtocol);
    // Bytes past the total length are Ethernet padding, not payload.
    packet.payload = ip.sub(headerBytes, totalLength - headerBytes);
    return packet;
}

std::uint16_t pseudo(const Ipv4& src, const Ipv4& dst, std::uint8_t proto, ByteView segment) {
    std::array<std::uint8_t, 12> header{};
    ByteWriter writer(header);
    writer.bytes(0, src);
    writer.bytes(4, dst);
    writer.u8(8, 0);
    writer.u8(9, proto);
    writer.u16(10, static_cast<std::uint16_t>(segment.size()));
    return checksumFinish(checksumAdd(checksumAdd(0, header), segment.span()));
}

void putIPv4Header(std::span<std::uint8_t> out, const Ipv4& src, const Ipv4& dst,
                   std::uint8_t proto, std::uint16_t id, std::size_t payloadBytes) {
    ByteWriter writer(out.first(ipv4HeaderBytes));
    writer.u8(offVersionIhl, versionIhlNoOptions);
    writer.u8(offTos, 0);
    writer.u16(offTotalLength, static_cast<std::uint16_t>(ipv4HeaderBytes + payloadBytes));
    writer.u16(offIdentification, id);
    writer.u16(offFragment, dontFragment);
    writer.u8(offTtl, sentTtl);
    writer.u8(offProtocol, proto);
    writer.u16(offHeaderChecksum, 0);
    writer.bytes(offSource, src);
    writer.bytes(offDestination, dst);
    writer.u16(offHeaderChecksum, internetChecksum(out.first(ipv4HeaderBytes)));
}

void putUDP(std::span<std::uint8_t> out, const Ipv4& src, const Ipv4& dst, std::uint16_t sport,
            std::uint16_t dport, ByteView payload) {
    ByteWriter writer(out);
    writer.u16(offSourcePort, sport);
    writer.u16(offDestinationPort, dport);
    writer.u16(offUdpLength, static_cast<std::uint16_t>(udpHeaderBytes + payload.size()));
    writer.u16(offUdpChecksum, 0);
    writer.bytes(udpHeaderBytes, payload.span());
    std::uint16_t checksum = pseudo(src, dst, protoUDP, ByteView(out));
    if (checksum == 0) {
        checksum = udpZeroChecksum;
    }
    writer.u16(offUdpChecksum, checksum);
}

Bytes ipv4(const Ipv4& src, const Ipv4& dst, std::uint8_t proto, std::uint16_t id,
           ByteView payload) {
    Bytes out(ipv4HeaderBytes + payload.size());
    putIPv4Header(out, src, dst, proto, id, payload.size());
    ByteWriter(out).bytes(ipv4HeaderBytes, payload.span());
    return out;
}

Bytes udpPacket(const Ipv4& src, const Ipv4& dst, std::uint16_t sport, std::uint16_t dport,
                ByteView payload) {
    Bytes out(udpHeaderBytes + payload.size());
    putUDP(out, src, dst, sport, dport, payload);
    return out;
}

Bytes tcpPacket(const Ipv4& src, const Ipv4& dst, std::uint16_t sport, std::uint16_t dport,
                std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, ByteView payload) {
    Bytes out(tcpHeaderBytes + payload.size());
    ByteWriter writer(out);
    writer.u16(offSourcePort, sport);
    writer.u16(offDestinationPort, dport);
    writer.u32(offTcpSequence, seq);
    writer.u32(offTcpAck, ack);
    writer.u8(offTcpDataOffset, tcpDataOffsetNoOptions);
    writer.u8(offTcpFlags, flags);
    writer.u16(offTcpWindow, tcpWindow);
    writer.u16(offTcpChecksum, 0);
    writer.u16(offTcpUrgent, 0);
    writer.bytes(tcpHeaderBytes, payload.span());
    // TCP has no "no checksum" value, so a computed zero is sent as it is.
    writer.u16(offTcpChecksum, pseudo(src, dst, protoTCP, ByteView(out)));
    return out;
}

}  // namespace veskar::netcore
