// IPv4 parsing and the builders of every packet sent to the guest. Builders return a new,
// exactly sized buffer and never change their inputs; addresses are 4 bytes in network
// order, ports and sequence numbers host numbers written big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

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

// Layout sizes of what the gateway builds and parses.
inline constexpr std::size_t ethernetHeaderBytes = 14;
inline constexpr std::size_t ipv4HeaderBytes = 20;  // the gateway never sends options
inline constexpr std::size_t udpHeaderBytes = 8;
inline constexpr std::size_t tcpHeaderBytes = 20;
inline constexpr std::uint16_t etherTypeIPv4 = 0x0800;
inline constexpr std::uint16_t etherTypeARP = 0x0806;

// The IPv4 packet inside an Ethernet frame, or none when the frame is not an acceptable
// (unfragmented, well-formed) IPv4 packet. payload points into frame.
std::optional<packetIP> parseIPv4(ByteView frame);

// Transport checksum over the RFC 768/793 pseudo-header and the segment, whose own
// checksum field must be zero.
std::uint16_t pseudo(const Ipv4& src, const Ipv4& dst, std::uint8_t proto, ByteView segment);

// In-place forms of the builders, for callers that lay several headers into one buffer
// (the gateway builds each frame to the guest in a single allocation). out must be exactly
// as long as the result: ipv4HeaderBytes for the header alone, the header plus the payload
// for the datagram.
void putIPv4Header(std::span<std::uint8_t> out, const Ipv4& src, const Ipv4& dst,
                   std::uint8_t proto, std::uint16_t id, std::size_t payloadBytes);
void putUDP(std::span<std::uint8_t> out, const Ipv4& src, const Ipv4& dst, std::uint16_t sport,
            std::uint16_t dport, ByteView payload);

Bytes ipv4(const Ipv4& src, const Ipv4& dst, std::uint8_t proto, std::uint16_t id,
           ByteView payload);
Bytes udpPacket(const Ipv4& src, const Ipv4& dst, std::uint16_t sport, std::uint16_t dport,
                ByteView payload);
Bytes tcpPacket(const Ipv4& src, const Ipv4& dst, std::uint16_t sport, std::uint16_t dport,
                std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, ByteView payload);

}  // namespace veskar::netcore
