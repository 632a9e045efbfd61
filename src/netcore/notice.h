// The opt-in operator notices (--verbose): one line for each destination the address policy
// refuses, each rejected hello and each dropped session, with the reason and what lifts it.
// Without them the gateway says nothing about what it refuses, and a refused destination
// looks like a network fault from the guest. The lines are rate-limited per kind, so that a
// guest retrying or a page loading many refused resources cannot flood the log.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace veskar::netcore {

enum class noticeKind : std::uint8_t { refusedDestination, rejectedHello, droppedSession };
inline constexpr std::size_t noticeKinds = 3;

// How the parts of a gateway and the bridge report a notice; empty when nobody listens.
using noticeFunction = std::function<void(noticeKind kind, std::string_view text)>;

// Writes notices as lines, at most one per kind per interval, and a line identical to the
// last one of its kind at most once per repeatWindow. What is held back is counted and the
// count rides on the kind's next line, or on flush() once the interval has passed. Safe to
// call from any thread.
class noticeLog {
  public:
    using writeFunction = std::function<void(std::string_view line)>;
    using clockFunction = std::function<platform::timePoint()>;
    static constexpr platform::duration interval = std::chrono::seconds(1);
    static constexpr platform::duration repeatWindow = std::chrono::seconds(60);

    explicit noticeLog(writeFunction write, clockFunction clock = platform::now);

    void note(noticeKind kind, std::string_view text);
    // Reports the lines held back of each kind whose interval has passed; the gateway's
    // once-a-second tick calls it.
    void flush();

  private:
    struct perKind {
        bool printed = false;
        platform::timePoint at{};
        std::string lastText;
        std::size_t held = 0;
    };
    static std::string heldText(std::size_t held);

    const writeFunction write_;
    const clockFunction clock_;
    std::mutex mu_;  // guards kinds_; write_ is called under it, so lines never interleave
    std::array<perKind, noticeKinds> kinds_{};
};

}  // namespace veskar::netcore
