// The outbound address policy: the guest reaches public IPv4 space only, so that it can
// never use the gateway to talk to the host's own networks or services.
#include "netcore/policy.h"

#include <cstddef>
#include <optional>

#include "netcore/bytes.h"
#include "netcore/types.h"
#include "netcore/wire.h"

namespace veskar::netcore {
namespace {

constexpr std::size_t ipv6Bytes = 16;
constexpr std::size_t mappedPrefixZeros = 10;  // ::ffff:a.b.c.d
constexpr std::size_t offMappedMarker = mappedPrefixZeros;
constexpr std::uint16_t mappedMarker = 0xFFFF;
constexpr std::size_t offMappedIPv4 = mappedPrefixZeros + 2;

}  // namespace

std::optional<ipv4Address> ipv4Form(byteView address) {
    if (address.size() == ipv4AddressBytes) {
        return address.array<ipv4AddressBytes>(0);
    }
    if (address.size() != ipv6Bytes) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < mappedPrefixZeros; ++i) {
        if (address.u8(i) != 0) {
            return std::nullopt;
        }
    }
    if (address.u16(offMappedMarker) != mappedMarker) {
        return std::nullopt;
    }
    return address.array<ipv4AddressBytes>(offMappedIPv4);
}

bool isPrivate(byteView address) {
    const std::optional<ipv4Address> form = ipv4Form(address);
    if (!form) {
        return true;  // nothing without an IPv4 form can be reached
    }
    const unsigned a = (*form)[0];
    const unsigned b = (*form)[1];
    const unsigned c = (*form)[2];
    return a == 0                                  // this network
           || a == 10                              // private, the guest network among it
           || a == 127                             // loopback
           || a >= 224                             // multicast, reserved, limited broadcast
           || (a == 169 && b == 254)               // link-local
           || (a == 172 && b >= 16 && b <= 31)     // private
           || (a == 192 && b == 168)               // private
           || (a == 100 && b >= 64 && b <= 127)    // shared address space
           || (a == 192 && b == 0 && c == 0)       // IETF protocol assignments
           || (a == 192 && b == 0 && c == 2)       // documentation (TEST-NET-1)
           || (a == 198 && (b == 18 || b == 19));  // benchmarking
}

}  // namespace veskar::netcore
