// The values every layer above the platform shares: addresses, the fixed address plan, the
// key of a relayed flow and the parsed form of one IPv4 packet. Plain values only, so that
// anything may include this without pulling in the gateway.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#include "netcore/bytes.h"
#include "platform/platform.h"

namespace veskar::netcore {

using platform::ipv4Address;
using platform::timePoint;
using macAddress = std::array<std::uint8_t, 6>;

// The fixed address plan.
inline constexpr ipv4Address gatewayIP{10, 87, 0, 1};
inline constexpr ipv4Address guestIP{10, 87, 0, 10};
inline constexpr ipv4Address guestMask{255, 255, 255, 0};
inline constexpr ipv4Address dnsServerIP = gatewayIP;
inline constexpr macAddress gatewayMAC{0x02, 0x6D, 0x35, 0x87, 0x00, 0xFE};

// Whether two addresses are the same. With g++ 12, std::array's == calls memcmp out of
// line (the library compares through a three-way result); addresses are compared several
// times for every frame, so they are compared here as one 32-bit word.
constexpr bool sameIPv4(const ipv4Address& a, const ipv4Address& b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Identifies one relayed flow: guest address and port, remote address and port. Held in
// binary form; text() gives the "%s:%d>%s:%d" form.
struct sessionKey {
    ipv4Address src{};
    std::uint16_t sport = 0;
    ipv4Address dst{};
    std::uint16_t dport = 0;

    // Looked up for every relayed packet: the addresses compared as words (sameIPv4).
    bool operator==(const sessionKey& other) const {
        return sameIPv4(src, other.src) && sport == other.sport && sameIPv4(dst, other.dst) &&
               dport == other.dport;
    }
    std::string text() const;
};

struct sessionKeyHash {
    std::size_t operator()(const sessionKey& key) const noexcept;
};

// One parsed IPv4 packet from the guest. payload points into the guest's frame and is
// valid only during the call that received it.
struct packetIP {
    ipv4Address src{};
    ipv4Address dst{};
    std::uint8_t proto = 0;
    byteView payload;
    // The IPv4 header as received, options included (what an ICMP error about the packet
    // quotes); empty for a packet that was not parsed from a frame.
    byteView header;
};

}  // namespace veskar::netcore
