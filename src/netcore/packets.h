// IPv4 parsing and the builders of every packet sent to the guest. Builders return a new,
// exactly sized buffer and never change their inputs; addresses are 4 bytes in network
// order, ports and sequence numbers host numbers written big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "netcore/bytes.h"
#include "netcore/types.h"
#include "netcore/wire.h"

namespace veskar::netcore {

// The IPv4 packet inside an Ethernet frame, or none when the frame is not an acceptable
// (unfragmented, well-formed) IPv4 packet. payload points into frame.
std::optional<packetIP> parseIPv4(ByteView frame);

// Transport checksum over the RFC 768/793 pseudo-header and the segment, whose own
// checksum field must be zero.
std::uint16_t pseudo(const Ipv4& src, const Ipv4& dst, std::uint8_t proto, ByteView segment);

// In-place forms of the builders, for callers that lay several headers into one buffer
// (the gateway builds each frame to the guest in its one reused buffer). out must be exactly
// as long as the result: ipv4HeaderBytes for the header alone, the header plus the payload
// for the datagram.
void putIPv4Header(std::span<std::uint8_t> out, const Ipv4& src, const Ipv4& dst,
                   std::uint8_t proto, std::uint16_t id, std::size_t payloadBytes);
void putUDP(std::span<std::uint8_t> out, const Ipv4& src, const Ipv4& dst, std::uint16_t sport,
            std::uint16_t dport, ByteView payload);
void putTCP(std::span<std::uint8_t> out, const Ipv4& src, const Ipv4& dst, std::uint16_t sport,
            std::uint16_t dport, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
            ByteView payload);

// The window of every segment that putTCP builds.
inline constexpr std::uint16_t tcpFixedWindow = 8192;

// putTCP with the window and the options (whole 32-bit words) given, for segments whose
// sender advertises a window of its own; putTCP is this with the fixed window of 8192 and no
// options.
void putTCPWith(std::span<std::uint8_t> out, const Ipv4& src, const Ipv4& dst, std::uint16_t sport,
                std::uint16_t dport, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                std::uint16_t window, ByteView options, ByteView payload);

Bytes ipv4(const Ipv4& src, const Ipv4& dst, std::uint8_t proto, std::uint16_t id,
           ByteView payload);
Bytes udpPacket(const Ipv4& src, const Ipv4& dst, std::uint16_t sport, std::uint16_t dport,
                ByteView payload);
Bytes tcpPacket(const Ipv4& src, const Ipv4& dst, std::uint16_t sport, std::uint16_t dport,
                std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, ByteView payload);

}  // namespace veskar::netcore
