// IPv4 parsing and the builders of every packet sent to the guest. Builders lay their
// packet into a buffer the caller has sized exactly and never change their inputs;
// addresses are 4 bytes in network order, ports and sequence numbers host numbers written
// big-endian.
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
std::optional<packetIP> parseIPv4(byteView frame);

// Transport checksum over the RFC 768/793 pseudo-header and the segment, whose own
// checksum field must be zero.
std::uint16_t pseudo(const ipv4Address& src, const ipv4Address& dst, std::uint8_t proto,
                     byteView segment);

// The builders lay their headers into a buffer shared with the headers before them (the
// gateway builds each frame to the guest in its one reused buffer). out must be exactly as
// long as the result: ipv4HeaderBytes for the IPv4 header alone, the header plus the
// payload for a datagram or segment.
void putIPv4Header(std::span<std::uint8_t> out, const ipv4Address& src, const ipv4Address& dst,
                   std::uint8_t proto, std::uint16_t id, std::size_t payloadBytes);
void putUDP(std::span<std::uint8_t> out, const ipv4Address& src, const ipv4Address& dst,
            std::uint16_t sport, std::uint16_t dport, byteView payload);

// The window a sender advertises that keeps no window of its own.
inline constexpr std::uint16_t tcpFixedWindow = 8192;

// A TCP segment with the window and the options (whole 32-bit words) given.
void putTCPWith(std::span<std::uint8_t> out, const ipv4Address& src, const ipv4Address& dst,
                std::uint16_t sport, std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
                std::uint8_t flags, std::uint16_t window, byteView options, byteView payload);

}  // namespace veskar::netcore
