// Files for reading on Windows: CreateFileW with backup semantics (so that a directory opens
// too) and without following nothing but what the system follows, GetFileInformationByHandle,
// ReadFile, GetFileAttributesExW for a path's status without opening it, and the final path of an
// open handle (GetFinalPathNameByHandleW), which resolves symbolic links, junctions, short names
// and letter case. Paths are UTF-8 outside, UTF-16 here.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <string_view>

#include "platform/files.h"
#include "platform/win32/errors.h"

namespace veskar::platform {
namespace {

using win32::systemError;

// Seconds between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr std::int64_t fileTimeEpochSeconds = 11644473600;
// A FILETIME counts ticks of 100 nanoseconds, so ten million of them make a second.
constexpr std::int64_t fileTimeTicksPerSecond = 10000000;

// An empty result stands for an empty path and for one that is not valid UTF-8 alike; openHandle
// and statusOf report both as ERROR_INVALID_NAME. MB_ERR_INVALID_CHARS makes bad bytes fail:
// replaced by a substitute character, they could name a different file.
std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    // With no output buffer the call only returns the UTF-16 units needed. The length is passed
    // explicitly, so no terminator is counted; c_str() supplies it later.
    const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                             static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                          wide.data(), length);
    return wide;
}

// Without WC_ERR_INVALID_CHARS, a lone surrogate, which Windows allows in file names, becomes a
// replacement character instead of an error.
std::string narrow(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                             nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(),
                          length, nullptr, nullptr);
    return text;
}

// The final path of a handle as a plain drive or UNC path ("C:\a\b", "\\server\share\a").
result<std::string> finalPath(HANDLE handle) {
    std::wstring buffer(MAX_PATH, L'\0');
    // On success the call returns the length without the terminator; if the buffer is too small,
    // the size needed including it. A path of 300 units first returns 301, the buffer grows to
    // 301, and the second call returns 300, which is below the size. A second miss means the path
    // grew between the calls, by a rename say.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD length = ::GetFinalPathNameByHandleW(
            handle, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
        if (length == 0) {
            return std::unexpected(systemError(::GetLastError(), "GetFinalPathNameByHandle"));
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            std::wstring_view path = buffer;
            // Tested before the shorter prefix, which a UNC path starts with too. Dropping 8 units
            // from "\\?\UNC\server\share\a" leaves "server\share\a", and the two leading
            // backslashes are put back.
            if (path.starts_with(L"\\\\?\\UNC\\")) {
                return "\\\\" + narrow(path.substr(8));
            }
            if (path.starts_with(L"\\\\?\\")) {
                path.remove_prefix(4);
            }
            return narrow(path);
        }
        buffer.assign(length, L'\0');
    }
    return fail(errorKind::failed, "GetFinalPathNameByHandle: the path keeps growing");
}

// The caller owns the handle. On failure the reason is in GetLastError, which is why a path that
// cannot be widened sets a code itself.
HANDLE openHandle(const std::string& path) {
    const std::wstring wide = widen(path);
    if (wide.empty()) {
        ::SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    // Sharing all three kinds of access lets other programs write, rename or delete the file while
    // it is open here.
    return ::CreateFileW(wide.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Example: 116444736015000000 ticks are 11644473601 whole seconds and 5000000 ticks over, giving
// second 1 and 500000000 nanoseconds. For a time before 1970 the seconds are negative while the
// nanoseconds still count forward.
void setModified(fileStatus& status, const FILETIME& written) {
    const std::int64_t ticks = static_cast<std::int64_t>(
        (std::uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime);
    status.modifiedSeconds = ticks / fileTimeTicksPerSecond - fileTimeEpochSeconds;
    status.modifiedNanoseconds = static_cast<std::uint32_t>(ticks % fileTimeTicksPerSecond * 100);
}

// Owns the handle and closes it once, hence no copying. The status is the one taken at opening and
// does not follow later changes, whereas realPath asks the system on each call.
class windowsFile final : public fileReader {
  public:
    windowsFile(HANDLE handle, fileStatus status) : handle_(handle), status_(status) {}
    ~windowsFile() override { ::CloseHandle(handle_); }
    windowsFile(const windowsFile&) = delete;
    windowsFile& operator=(const windowsFile&) = delete;

    const fileStatus& status() const override { return status_; }
    result<std::string> realPath() const override { return finalPath(handle_); }

    result<std::size_t> read(std::span<std::uint8_t> out) override {
        DWORD got = 0;
        // ReadFile takes a 32-bit count, so one call asks for at most 1 GiB. Callers loop, since a
        // read may return less than the span holds; 0 marks the end of a file.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
        if (!::ReadFile(handle_, out.data(), want, &got, nullptr)) {
            return std::unexpected(systemError(::GetLastError(), "ReadFile"));
        }
        return static_cast<std::size_t>(got);
    }

  private:
    const HANDLE handle_;
    const fileStatus status_;
};

}  // namespace

result<std::unique_ptr<fileReader>> openForReading(const std::string& path) {
    // The wide path is passed as a C string, which would end at the zero byte: "a.txt", NUL, "b"
    // would open "a.txt".
    if (path.find('\0') != std::string::npos) {
        return fail(errorKind::failed, "CreateFile: a path with a NUL byte");
    }
    HANDLE handle = openHandle(path);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::unexpected(systemError(::GetLastError(), "CreateFile"));
    }
    fileStatus status;
    BY_HANDLE_FILE_INFORMATION info{};
    // A device (CON, NUL, a pipe) opens like a file: only disk files count.
    if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info)) {
        // Still a success, but with the status as default-constructed, so a caller must check the
        // type before reading. The reader takes over the handle here as well.
        return std::make_unique<windowsFile>(handle, status);
    }
    status.type = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? fileType::directory
                                                                          : fileType::regular;
    if (status.type == fileType::regular) {
        status.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    }
    setModified(status, info.ftLastWriteTime);
    return std::make_unique<windowsFile>(handle, status);
}

// Fills the fields by the same rules as openForReading, because hostsFileCache compares this
// status with one kept from an opened file to decide whether to read again.
result<fileStatus> statusOf(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        return fail(errorKind::failed, "GetFileAttributesEx: a path with a NUL byte");
    }
    const std::wstring wide = widen(path);
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (wide.empty() || !::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &info)) {
        // When widening failed no system call was made for the path, so GetLastError could hold a
        // stale code.
        return std::unexpected(systemError(wide.empty() ? ERROR_INVALID_NAME : ::GetLastError(),
                                           "GetFileAttributesEx"));
    }
    fileStatus status;
    status.type = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? fileType::directory
                                                                          : fileType::regular;
    if (status.type == fileType::regular) {
        status.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    }
    setModified(status, info.ftLastWriteTime);
    return status;
}

// Works through an open handle, so the path must exist and be readable by this process; a
// directory will do.
result<std::string> canonicalPath(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        return fail(errorKind::failed, "CreateFile: a path with a NUL byte");
    }
    HANDLE handle = openHandle(path);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::unexpected(systemError(::GetLastError(), "CreateFile"));
    }
    // The result already holds its own text or error, so closing the handle cannot disturb either.
    auto resolved = finalPath(handle);
    ::CloseHandle(handle);
    return resolved;
}

char pathSeparator() {
    return '\\';
}

}  // namespace veskar::platform
