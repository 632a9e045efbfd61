// Internal to the platform layer: the pieces of the socket code that are the same on every
// system — the error values that callers tell apart, deadlines as one atomic number, the
// bookkeeping of a write made of two pieces that the kernel may take in parts, and the
// IPv4 socket address records, which both systems lay out alike. This header includes no
// system header: the system's own record types come in as template arguments.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "platform/platform.h"

namespace veskar::platform::detail {

inline error closedError() {
    return error(errorKind::closed, "use of closed network connection");
}
inline error timeoutError() {
    return error(errorKind::timeout, "i/o timeout");
}

// Deadlines are stored as nanoseconds since the clock's epoch, so that another thread can
// set one while an operation waits; 0 means none.
using nanos = std::int64_t;
inline nanos toNanos(std::optional<timePoint> deadline) {
    if (!deadline) {
        return 0;
    }
    auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    return ns == 0 ? 1 : ns;
}
inline nanos nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch())
        .count();
}
// The milliseconds to wait for a deadline `left` nanoseconds away: rounded up, so that the
// wait never ends just before it, and capped well below any system's "for ever", so that a
// far deadline is waited for in several rounds.
inline nanos roundedWaitMillis(nanos left) {
    return std::min<nanos>((left + 999'999) / 1'000'000, 1'000'000'000);
}

// The socket address of an IPv4 address and port (a sockaddr_in).
template <typename SockaddrIn>
SockaddrIn ipv4Sockaddr(const ipv4Address& address, std::uint16_t port, int inetFamily) {
    SockaddrIn sa{};
    sa.sin_family = static_cast<decltype(sa.sin_family)>(inetFamily);
    // Both fields are in network byte order, the order of these bytes.
    const std::uint8_t portBytes[2] = {static_cast<std::uint8_t>(port >> 8),
                                       static_cast<std::uint8_t>(port & 0xFF)};
    std::memcpy(&sa.sin_port, portBytes, sizeof portBytes);
    std::memcpy(&sa.sin_addr, address.data(), address.size());
    return sa;
}

// The IPv4 addresses in a lookup's list of results (addrinfo records holding sockaddr_in),
// 4 bytes each, in the resolver's order.
template <typename SockaddrIn, typename AddrInfo>
std::vector<std::vector<std::uint8_t>> ipv4AddressesOf(const AddrInfo* list, int inetFamily) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const AddrInfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == inetFamily && ai->ai_addrlen >= sizeof(SockaddrIn)) {
            const auto* sin = reinterpret_cast<const SockaddrIn*>(ai->ai_addr);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
            out.emplace_back(bytes, bytes + 4);
        }
    }
    return out;
}

// A head and a body written as one: what is still to go of each after partial writes.
class twoPieceWrite {
  public:
    twoPieceWrite(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body)
        : head_(head), body_(body) {}

    bool done() const { return head_.empty() && body_.empty(); }
    std::span<const std::uint8_t> head() const { return head_; }
    std::span<const std::uint8_t> body() const { return body_; }

    // The kernel took `written` bytes: first from what is left of the head, then the body.
    void advance(std::size_t written) {
        const std::size_t fromHead = std::min(written, head_.size());
        head_ = head_.subspan(fromHead);
        body_ = body_.subspan(std::min(written - fromHead, body_.size()));
    }

  private:
    std::span<const std::uint8_t> head_;
    std::span<const std::uint8_t> body_;
};

}  // namespace veskar::platform::detail
