// IPv4 parsing and the builders of every packet sent to the guest. Builders return a new,
// exactly sized buffer and never change their inputs; addresses are 4 bytes in network
// order, ports and sequence numbers host numbers written big-endian.
#pragma once

#include <cstdint>
#include <optional>

#include "netcore/bytes.h"
#include "netcore/gateway.h"

namespace veskar::netcore {

// Protocol numbers.
inline constexpr std::uint8_t protoICMP = 1;
inline constexpr std::uint8_t protoTCP = 6;
inline constexpr std::uint8_t protoUDP = 17;

// TCP flags as in byte 13 of the header.
inline constexpr std::uint8_t tcpFIN = 0x01;
inline constexpr std::uint8_t tcpSYN = 0x02;
inline constexpr std::uint8_t tcpRST = 0x04;
inline constexpr std::uint8_t tcpPSH = 0x08;
inline constexpr std::uint8_t tcpACK = 0x10;

// The IPv4 packet inside an Ethernet frame, or none when the frame is not an acceptable
// (unfragmented, well-formed) IPv4 packet. payload points into frame.
std::optional<packetIP> parseIPv4(ByteView frame);

// Transport checksum over the RFC 768/793 pseudo-header and the segment, whose own
// checksum field must be zero.
std::uint16_t pseudo(const Ipv4& src, const Ipv4& dst, std::uint8_t proto, ByteView segment);

Bytes ipv4(const Ipv4& src, const Ipv4& dst, std::uint8_t proto, std::uint16_t id,
           ByteView payload);
Bytes udpPacket(const Ipv4& src, const Ipv4& dst, std::uint16_t sport, std::uint16_t dport,
                ByteView payload);
Bytes tcpPacket(const Ipv4& src, const Ipv4& dst, std::uint16_t sport, std::uint16_t dport,
                std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, ByteView payload);

}  // namespace veskar::netcore
