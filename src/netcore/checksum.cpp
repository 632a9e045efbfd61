// The Internet checksum (RFC 1071), shared by IPv4, ICMP, UDP and TCP.
#include "netcore/bytes.h"

namespace veskar::netcore {

std::uint32_t checksumAdd(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
    // A 64-bit accumulator cannot overflow for any buffer the gateway handles; it is folded
    // back to 32 bits so that callers can chain pieces.
    std::uint64_t acc = sum;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        acc += static_cast<std::uint32_t>((bytes[i] << 8) | bytes[i + 1]);
    }
    if (i < bytes.size()) {
        acc += static_cast<std::uint32_t>(bytes[i] << 8);
    }
    while (acc > 0xFFFFFFFFu) {
        acc = (acc & 0xFFFFFFFFu) + (acc >> 32);
    }
    return static_cast<std::uint32_t>(acc);
}

std::uint16_t checksumFinish(std::uint32_t sum) {
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

}  // namespace veskar::netcore
