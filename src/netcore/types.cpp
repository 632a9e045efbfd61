// The text form and the hash of a flow's key.
#include "netcore/types.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "netcore/text.h"

namespace veskar::netcore {
namespace {

std::uint64_t packAddress(const ipv4Address& address) {
    return (std::uint64_t{address[0]} << 24) | (std::uint64_t{address[1]} << 16) |
           (std::uint64_t{address[2]} << 8) | std::uint64_t{address[3]};
}

}  // namespace

std::string sessionKey::text() const {
    return dotted(src) + ':' + std::to_string(sport) + '>' + dotted(dst) + ':' +
           std::to_string(dport);
}

std::size_t sessionKeyHash::operator()(const sessionKey& key) const noexcept {
    // The 96 bits of the key folded into 64 and mixed (the splitmix64 finaliser), so that
    // keys differing in one port or one address byte spread over the buckets.
    std::uint64_t h = (packAddress(key.src) << 32) | packAddress(key.dst);
    h ^= ((std::uint64_t{key.sport} << 16) | key.dport) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 31;
    return static_cast<std::size_t>(h);
}

}  // namespace veskar::netcore
