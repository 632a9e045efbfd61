// IPv4 parsing of guest frames and the builders of the IPv4, UDP and TCP packets sent back.
#include "netcore/packets.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "netcore/bytes.h"
#include "netcore/types.h"
#include "netcore/wire.h"

namespace veskar::netcore {
namespace {

constexpr std::uint8_t versionIHLNoOptions = 0x45;
constexpr std::uint8_t sentTTL = 64;
// Five 32-bit words in the high four bits, which is the 20-byte header; putTCPWith adds the option
// words to it.
constexpr std::uint8_t tcpDataOffsetNoOptions = 0x50;

// A UDP checksum of zero means "none" on the wire, so a computed zero goes out in its
// other one's complement form.
constexpr std::uint16_t udpZeroChecksum = 0xFFFF;

// The pseudo-header of RFC 768 and RFC 793 that the transport checksums cover.
constexpr std::size_t pseudoHeaderBytes = 12;
constexpr std::size_t offPseudoSource = 0;
constexpr std::size_t offPseudoDestination = 4;
constexpr std::size_t offPseudoZero = 8;
constexpr std::size_t offPseudoProtocol = 9;
constexpr std::size_t offPseudoLength = 10;

}  // namespace

std::optional<packetIP> parseIPv4(byteView frame) {
    if (frame.size() < ethernetHeaderBytes + ipv4HeaderBytes) {
        return std::nullopt;
    }
    if (frame.u16(offEtherType) != etherTypeIPv4) {
        return std::nullopt;
    }
    const byteView ip = frame.from(ethernetHeaderBytes);
    const std::uint8_t versionIHL = ip.u8(offIPv4VersionIHL);
    if ((versionIHL >> 4) != ipv4Version) {
        return std::nullopt;
    }
    const std::size_t headerBytes = std::size_t{versionIHL & 0x0Fu} * 4;
    if (headerBytes < ipv4HeaderBytes || headerBytes > ip.size()) {
        return std::nullopt;
    }
    const std::size_t totalLength = ip.u16(offIPv4TotalLength);
    if (totalLength < headerBytes || totalLength > ip.size()) {
        return std::nullopt;
    }
    // Fragments are never reassembled: the first one alone would be misread as the whole.
    if ((ip.u16(offIPv4Fragment) & ipv4FragmentMask) != 0) {
        return std::nullopt;
    }
    packetIP packet;
    packet.src = ip.array<ipv4AddressBytes>(offIPv4Source);
    packet.dst = ip.array<ipv4AddressBytes>(offIPv4Destination);
    packet.proto = ip.u8(offIPv4Protocol);
    // Bytes past the total length are Ethernet padding, not payload.
    packet.payload = ip.sub(headerBytes, totalLength - headerBytes);
    packet.header = ip.sub(0, headerBytes);
    return packet;
}

std::uint16_t pseudo(const ipv4Address& src, const ipv4Address& dst, std::uint8_t proto,
                     byteView segment) {
    std::array<std::uint8_t, pseudoHeaderBytes> header{};
    byteWriter writer(header);
    writer.bytes(offPseudoSource, src);
    writer.bytes(offPseudoDestination, dst);
    writer.u8(offPseudoZero, 0);
    writer.u8(offPseudoProtocol, proto);
    writer.u16(offPseudoLength, static_cast<std::uint16_t>(segment.size()));
    return checksumFinish(checksumAdd(checksumAdd(0, header), segment.span()));
}

void putIPv4Header(std::span<std::uint8_t> out, const ipv4Address& src, const ipv4Address& dst,
                   std::uint8_t proto, std::uint16_t id, std::size_t payloadBytes) {
    byteWriter writer(out.first(ipv4HeaderBytes));
    writer.u8(offIPv4VersionIHL, versionIHLNoOptions);
    writer.u8(offIPv4TOS, 0);
    writer.u16(offIPv4TotalLength, static_cast<std::uint16_t>(ipv4HeaderBytes + payloadBytes));
    writer.u16(offIPv4Identification, id);
    writer.u16(offIPv4Fragment, ipv4DontFragment);
    writer.u8(offIPv4TTL, sentTTL);
    writer.u8(offIPv4Protocol, proto);
    writer.u16(offIPv4Checksum, 0);
    writer.bytes(offIPv4Source, src);
    writer.bytes(offIPv4Destination, dst);
    writer.u16(offIPv4Checksum, internetChecksum(out.first(ipv4HeaderBytes)));
}

void putUDP(std::span<std::uint8_t> out, const ipv4Address& src, const ipv4Address& dst,
            std::uint16_t sport, std::uint16_t dport, byteView payload) {
    byteWriter writer(out);
    writer.u16(offUDPSourcePort, sport);
    writer.u16(offUDPDestinationPort, dport);
    writer.u16(offUDPLength, static_cast<std::uint16_t>(udpHeaderBytes + payload.size()));
    writer.u16(offUDPChecksum, 0);
    writer.bytes(udpHeaderBytes, payload.span());
    std::uint16_t checksum = pseudo(src, dst, protoUDP, byteView(out));
    if (checksum == 0) {
        checksum = udpZeroChecksum;
    }
    writer.u16(offUDPChecksum, checksum);
}

void putTCPWith(std::span<std::uint8_t> out, const ipv4Address& src, const ipv4Address& dst,
                std::uint16_t sport, std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
                std::uint8_t flags, std::uint16_t window, byteView options, byteView payload) {
    const std::size_t header = tcpHeaderBytes + options.size();
    byteWriter writer(out);
    writer.u16(offTCPSourcePort, sport);
    writer.u16(offTCPDestinationPort, dport);
    writer.u32(offTCPSequence, seq);
    writer.u32(offTCPAcknowledgement, ack);
    writer.u8(offTCPDataOffset,
              static_cast<std::uint8_t>(tcpDataOffsetNoOptions + (options.size() / 4 << 4)));
    writer.u8(offTCPFlags, flags);
    writer.u16(offTCPWindow, window);
    writer.u16(offTCPChecksum, 0);
    writer.u16(offTCPUrgent, 0);
    writer.bytes(tcpHeaderBytes, options.span());
    writer.bytes(header, payload.span());
    // TCP has no "no checksum" value, so a computed zero is sent as it is.
    writer.u16(offTCPChecksum, pseudo(src, dst, protoTCP, byteView(out)));
}

}  // namespace veskar::netcore
