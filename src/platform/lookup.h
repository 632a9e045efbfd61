// Internal to the platform layer: the one blocking, uncancellable name lookup that each
// operating system provides, wrapped with a deadline by resolve.cpp, and where the system
// keeps its hosts file, which resolve.cpp reads.
#pragma once

#include <string_view>

#include "platform/platform.h"

namespace veskar::platform::detail {

// The IPv4 addresses of name from the host's resolver; may block for as long as the
// resolver takes. Resources that ran out before the resolver could answer (descriptors,
// memory) are errorKind::exhausted.
result<std::vector<std::vector<std::uint8_t>>> blockingLookupIPv4(const std::string& name);

// The path of the host's hosts file (UTF-8).
std::string hostsFilePath();

// The IPv4 addresses that the text of a hosts file gives name, in the file's order.
std::vector<std::vector<std::uint8_t>> hostsEntriesIPv4(std::string_view file,
                                                        std::string_view name);

}  // namespace veskar::platform::detail
