// Files for reading on POSIX: open(2) with O_NONBLOCK (a FIFO must not block the open; a
// regular file ignores the flag), fstat(2), read(2), and the real path of an open file
// through its /proc/self/fd entry, realpath(3) for a path; stat(2) for a path's status.
#include "platform/files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/errors.h"

namespace veskar::platform {
namespace {

using posix::systemError;

// A path becomes an open descriptor plus the status that fstat reports for that descriptor, and
// the two live together in one reader object. Since the status comes from the descriptor and not
// from a second look at the path, it describes the file that was really opened even if the path is
// replaced meanwhile. It is a snapshot: later growth or edits don't show in it, while reads see
// the file as it then is. The object owns the descriptor and closes it on destruction; failed
// system calls come back as errors built from errno.
class posixFile final : public fileReader {
  public:
    posixFile(int fd, fileStatus status) : fd_(fd), status_(status) {}
    ~posixFile() override { ::close(fd_); }
    // A copy would close the same descriptor number twice, and the second close could hit a file
    // opened since under that number.
    posixFile(const posixFile&) = delete;
    posixFile& operator=(const posixFile&) = delete;

    const fileStatus& status() const override { return status_; }

    result<std::string> realPath() const override {
        return canonicalPath("/proc/self/fd/" + std::to_string(fd_));
    }

    result<std::size_t> read(std::span<std::uint8_t> out) override {
        // Only an interrupted call is repeated; a short count is returned as it is, so callers
        // loop until 0. An empty out also gives 0, which looks like the end of the file.
        for (;;) {
            const ssize_t got = ::read(fd_, out.data(), out.size());
            if (got >= 0) {
                return static_cast<std::size_t>(got);
            }
            if (errno != EINTR) {
                return std::unexpected(systemError(errno, "read"));
            }
        }
    }

  private:
    const int fd_;
    const fileStatus status_;
};

fileStatus statusFrom(const struct stat& info) {
    fileStatus status;
    status.type = S_ISREG(info.st_mode)   ? fileType::regular
                  : S_ISDIR(info.st_mode) ? fileType::directory
                                          : fileType::other;
    // For anything but a regular file st_size is no count of readable bytes, so 0 is reported.
    status.size = status.type == fileType::regular ? static_cast<std::uint64_t>(info.st_size) : 0;
    status.modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    status.modifiedNanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
    return status;
}

}  // namespace

result<std::unique_ptr<fileReader>> openForReading(const std::string& path) {
    // c_str() ends at the first NUL for the system, so "a\0b" would open "a".
    if (path.find('\0') != std::string::npos) {
        return fail(errorKind::failed, "open: a path with a NUL byte");
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return std::unexpected(systemError(errno, "open"));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // Saved first because close may overwrite errno.
        const int code = errno;
        ::close(fd);
        return std::unexpected(systemError(code, "fstat"));
    }
    return std::make_unique<posixFile>(fd, statusFrom(info));
}

result<fileStatus> statusOf(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        return fail(errorKind::failed, "stat: a path with a NUL byte");
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::unexpected(systemError(errno, "stat"));
    }
    return statusFrom(info);
}

result<std::string> canonicalPath(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        return fail(errorKind::failed, "realpath: a path with a NUL byte");
    }
    // Given a null buffer, realpath allocates the result itself, so no path length is assumed
    // here.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::unexpected(systemError(errno, "realpath"));
    }
    std::string out(resolved);
    ::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
    return out;
}

char pathSeparator() {
    return '/';
}

}  // namespace veskar::platform
