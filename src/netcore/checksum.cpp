// The Internet checksum (RFC 1071), shared by IPv4, ICMP, UDP and TCP.
#include <bit>
#include <cstring>

#include "netcore/bytes.h"

namespace veskar::netcore {
namespace {

constexpr bool littleEndian = std::endian::native == std::endian::little;

// A word as the machine reads it from memory.
template <typename Word>
std::uint64_t nativeWord(std::span<const std::uint8_t> bytes, std::size_t offset) {
    Word value = 0;
    std::memcpy(&value, bytes.subspan(offset, sizeof value).data(), sizeof value);
    return value;
}

// Adds with the end-around carry: the sum keeps its residue modulo 0xFFFF, and is never
// zero unless both parts are.
std::uint64_t addAround(std::uint64_t sum, std::uint64_t word) {
    sum += word;
    return sum + (sum < word ? 1 : 0);
}

}  // namespace

std::uint32_t checksumAdd(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
    // The one's complement sum of 16-bit words is their sum modulo 0xFFFF (with zero kept
    // apart), and 2^16 is 1 modulo 0xFFFF: so a 64-bit word counts as the sum of its four
    // 16-bit quarters, and a carry out of 64 bits as 1 added back. Eight bytes are
    // therefore taken at a time, four words to a round. Nor does the sum depend on byte
    // order (RFC 1071 section 2): words are added as the machine reads them, and on a
    // little-endian machine the total is byte-swapped once at the end, which turns a sum
    // of swapped words into the sum of the words in network order (a swap multiplies by
    // 2^8 modulo 0xFFFF, and two swaps by 2^16, which is 1). The value returned is not the
    // same number as a word-by-word sum, but it is congruent to it and zero only when that
    // is, which is all that checksumFinish and the chaining of pieces depend on.
    const std::size_t size = bytes.size();
    std::uint64_t total = 0;
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        total = addAround(total, nativeWord<std::uint64_t>(bytes, i));
        total = addAround(total, nativeWord<std::uint64_t>(bytes, i + 8));
        total = addAround(total, nativeWord<std::uint64_t>(bytes, i + 16));
        total = addAround(total, nativeWord<std::uint64_t>(bytes, i + 24));
    }
    for (; i + 8 <= size; i += 8) {
        total = addAround(total, nativeWord<std::uint64_t>(bytes, i));
    }
    // Fewer than eight bytes are left: their words fit one 64-bit number without carries.
    std::uint64_t tail = 0;
    if (i + 4 <= size) {
        tail += nativeWord<std::uint32_t>(bytes, i);
        i += 4;
    }
    if (i + 2 <= size) {
        tail += nativeWord<std::uint16_t>(bytes, i);
        i += 2;
    }
    if (i < size) {
        // The odd last byte is the high byte of a word whose low byte is zero; it comes
        // first in memory, where a little-endian machine reads the low byte.
        tail += littleEndian ? std::uint64_t{bytes[i]} : std::uint64_t{bytes[i]} << 8;
    }
    total = addAround(total, tail);
    if constexpr (littleEndian) {
        total = std::byteswap(total);
    }
    total = addAround(total, sum);
    total = (total & 0xFFFFFFFFu) + (total >> 32);
    return static_cast<std::uint32_t>((total & 0xFFFFFFFFu) + (total >> 32));
}

std::uint16_t checksumFinish(std::uint32_t sum) {
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

}  // namespace veskar::netcore
