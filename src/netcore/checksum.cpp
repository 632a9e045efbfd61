// The Internet checksum (RFC 1071), shared by IPv4, ICMP, UDP and TCP.
#include <bit>
#include <cstring>

#include "netcore/bytes.h"

namespace veskar::netcore {
namespace {

// Eight bytes as one big-endian number.
std::uint64_t bigEndian64(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.subspan(offset, sizeof value).data(), sizeof value);
    if constexpr (std::endian::native == std::endian::little) {
        value = std::byteswap(value);
    }
    return value;
}

}  // namespace

std::uint32_t checksumAdd(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
    // The one's complement sum of 16-bit words is their sum modulo 0xFFFF (with zero kept
    // apart), and 2^16 is 1 modulo 0xFFFF: so a big-endian 64-bit word counts as the sum of
    // its four 16-bit quarters, and a carry out of 64 bits as 1 added back. Eight bytes are
    // therefore taken at a time. The value returned is not the same number as a
    // word-by-word sum, but it is congruent to it and zero only when that is, which is all
    // that checksumFinish and the chaining of pieces depend on.
    std::uint64_t acc = sum;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t eight = bigEndian64(bytes, i);
        acc += eight;
        acc += acc < eight ? 1 : 0;  // the end-around carry
    }
    acc = (acc & 0xFFFFFFFFu) + (acc >> 32);  // leaves room for the tail below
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
