// Internal to the platform layer: the pieces of the socket code that are the same on every
// system — the error values that callers tell apart, deadlines as one atomic number, and
// the bookkeeping of a write made of two pieces that the kernel may take in parts.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/platform.h"

namespace veskar::platform::detail {

inline Error closedError() {
    return Error(ErrorKind::closed, "use of closed network connection");
}
inline Error timeoutError() {
    return Error(ErrorKind::timeout, "i/o timeout");
}

// Deadlines are stored as nanoseconds since the clock's epoch, so that another thread can
// set one while an operation waits; 0 means none.
using Nanos = std::int64_t;
inline Nanos toNanos(std::optional<TimePoint> deadline) {
    if (!deadline) {
        return 0;
    }
    auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    return ns == 0 ? 1 : ns;
}
inline Nanos nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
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
