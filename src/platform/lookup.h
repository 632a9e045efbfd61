// Internal to the platform layer: the one blocking, uncancellable name lookup that each
// operating system provides, wrapped with a deadline by resolve.cpp.
#pragma once

#include "platform/platform.h"

namespace veskar::platform::detail {

// The IPv4 addresses of name from the host's resolver; may block for as long as the
// resolver takes.
Result<std::vector<std::vector<std::uint8_t>>> blockingLookupIPv4(const std::string& name);

}  // namespace veskar::platform::detail
