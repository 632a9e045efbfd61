// Files for reading, for the folder of static files that the gateway can serve: open a file
// by path, learn what it is, read it in pieces, and learn the path of what was opened with
// every symbolic link (and, on Windows, short name and letter case) resolved, so that a
// caller can check where the file really lies after it has been opened, not before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/platform.h"

namespace veskar::platform {

enum class fileType : std::uint8_t { regular, directory, other };

struct fileStatus {
    fileType type = fileType::other;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;       // since 1970-01-01 UTC
    std::uint32_t modifiedNanoseconds = 0;  // within that second, as finely as the system keeps it

    bool operator==(const fileStatus&) const = default;
};

class fileReader {
  public:
    virtual ~fileReader() = default;  // closes the file
    virtual const fileStatus& status() const = 0;
    // The absolute path of the open file itself, in the form canonicalPath gives.
    virtual result<std::string> realPath() const = 0;
    // Reads up to out.size() bytes; 0 at the end of the file.
    virtual result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// Opens an existing file or directory (UTF-8 path) for reading, without following it if it
// is a FIFO or device that would block the open.
result<std::unique_ptr<fileReader>> openForReading(const std::string& path);

// What the file or directory at path is, without opening it (links followed): one cheap
// system call, for a caller that keeps what it read and wants to know whether it changed.
result<fileStatus> statusOf(const std::string& path);

// The absolute path of an existing file or directory with every link resolved.
result<std::string> canonicalPath(const std::string& path);

// The separator of path components: '/' or '\\'.
char pathSeparator();

}  // namespace veskar::platform
