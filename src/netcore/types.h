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

using platform::Ipv4;
using platform::TimePoint;
using MacAddress = std::array<std::uint8_t, 6>;

// The fixed address plan.
inline constexpr Ipv4 gatewayIP{10, 87, 0, 1};
inline constexpr Ipv4 guestIP{10, 87, 0, 10};
inline constexpr Ipv4 guestMask{255, 255, 255, 0};
inline constexpr Ipv4 dnsServerIP = gatewayIP;
inline constexpr MacAddress gatewayMAC{0x02, 0x6D, 0x35, 0x87, 0x00, 0xFE};

// Whether two addresses are the same. With g++ 12, std::array's == calls memcmp out of
// line (the library compares through a three-way result); addresses are compared several
// times for every frame, so they are compared here as one 32-bit word.
constexpr bool sameIPv4(const Ipv4& a, const Ipv4& b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Identifies one relayed flow: guest address and port, remote address and port. Held in
// binary form; text() gives the "%s:%d>%s:%d" form.
struct sessionKey {
    Ipv4 src{};
    std::uint16_t sport = 0;
    Ipv4 dst{};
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
    Ipv4 src{};
    Ipv4 dst{};
    std::uint8_t proto = 0;
    ByteView payload;
};

}  // namespace veskar::netcore
