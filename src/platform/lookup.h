// Internal to the platform layer: the one blocking, uncancellable name lookup that each
// operating system provides, wrapped with a deadline by resolve.cpp, and where the system
// keeps its hosts file, which resolve.cpp reads and keeps.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/files.h"

#include "platform/platform.h"

namespace veskar::platform::detail {

// The IPv4 addresses of name from the host's resolver; may block for as long as the
// resolver takes. Resources that ran out before the resolver could answer (descriptors,
// memory) are errorKind::exhausted.
result<std::vector<std::vector<std::uint8_t>>> blockingLookupIPv4(const std::string& name);

// The path of the host's hosts file (UTF-8).
std::string hostsFilePath();

using addressList = std::vector<std::vector<std::uint8_t>>;

// Names compared and hashed without regard to ASCII letter case, and found by string_view
// without making a string.
struct caselessHash {
    using is_transparent = void;  // NOLINT(readability-identifier-naming): the standard's name
    std::size_t operator()(std::string_view name) const;
};
struct caselessEqual {
    using is_transparent = void;  // NOLINT(readability-identifier-naming): the standard's name
    bool operator()(std::string_view a, std::string_view b) const;
};

// Every name of a hosts file with its IPv4 addresses, in the file's order.
using hostsTable = std::unordered_map<std::string, addressList, caselessHash, caselessEqual>;
hostsTable parseHosts(std::string_view file);

// The IPv4 addresses that the text of a hosts file gives name, in the file's order.
addressList hostsEntriesIPv4(std::string_view file, std::string_view name);

// The hosts file as last read, for answering from memory. A DNS query asks it under its
// gateway's lock, so a look-up must cost no system call: the file's status is looked at
// again (one stat, no read) only once recheck has passed since the last look, and the file
// is read and parsed again only when its size or modification time changed. An edit shows
// within recheck.
class hostsFileCache {
  public:
    hostsFileCache(std::string path, duration recheck);

    // The addresses of name, or none; now is the time of the call.
    std::optional<addressList> lookup(std::string_view name, timePoint now);

  private:
    std::shared_ptr<const hostsTable> current(timePoint now);

    const std::string path_;
    const duration recheck_;
    std::mutex mu_;  // guards the members below, never held over a system call
    std::shared_ptr<const hostsTable> table_;
    std::optional<fileStatus> read_;  // the status of what table_ holds; none: no file read
    std::optional<timePoint> checked_;
};

}  // namespace veskar::platform::detail
