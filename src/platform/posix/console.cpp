// POSIX console output and local time. Writes go straight to the descriptors, unbuffered,
// so that a reader on a pipe sees every line at once.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"

namespace veskar::platform {
namespace {

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // output errors are ignored
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

// A terminal stays open after the program ends.
void holdWindowOnError() {}

void writeStdout(std::string_view text) {
    writeAll(STDOUT_FILENO, text);
}
void writeStderr(std::string_view text) {
    writeAll(STDERR_FILENO, text);
}

std::string localTimestamp() {
    time_t t = ::time(nullptr);
    tm local{};
    ::localtime_r(&t, &local);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return buf;
}

}  // namespace veskar::platform
