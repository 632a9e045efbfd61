// The process-wide logger: one line per message, prefixed with the local date and time.
#include "platform/platform.h"

namespace veskar::platform {

void logLine(std::string_view message) {
    std::string line = localTimestamp();
    line.reserve(line.size() + 2 + message.size());
    line += ' ';
    line += message;
    line += '\n';
    writeStderr(line);
}

}  // namespace veskar::platform
