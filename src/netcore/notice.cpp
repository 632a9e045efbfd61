// The rate-limited notice lines of --verbose.
#include "netcore/notice.h"

namespace veskar::netcore {
namespace {

constexpr std::array<std::string_view, noticeKinds> kindLabels = {
    "refused destinations", "rejected hellos", "dropped sessions"};

}  // namespace

noticeLog::noticeLog(writeFunction write, clockFunction clock)
    : write_(std::move(write)), clock_(std::move(clock)) {}

std::string noticeLog::heldText(std::size_t held) {
    return std::to_string(held) + (held == 1 ? " more line" : " more lines") +
           " of this kind held back";
}

void noticeLog::note(noticeKind kind, std::string_view text) {
    const platform::timePoint now = clock_();
    std::lock_guard lock(mu_);
    perKind& k = kinds_[static_cast<std::size_t>(kind)];
    if (k.printed && (now - k.at < interval || (text == k.lastText && now - k.at < repeatWindow))) {
        ++k.held;
        return;
    }
    std::string line(text);
    if (k.held != 0) {
        line += " (" + heldText(k.held) + ")";
    }
    write_(line);
    k = perKind{true, now, std::string(text), 0};
}

void noticeLog::flush() {
    const platform::timePoint now = clock_();
    std::lock_guard lock(mu_);
    for (std::size_t kind = 0; kind < noticeKinds; ++kind) {
        perKind& k = kinds_[kind];
        if (k.held != 0 && now - k.at >= interval) {
            write_(std::string(kindLabels[kind]) + ": " + heldText(k.held));
            k.held = 0;
            k.at = now;
        }
    }
}

}  // namespace veskar::netcore
