// Win32 console output, the held window on an error, and local time. Text is UTF-8 throughout the
// gateway: a console gets it as UTF-16 through WriteConsoleW, so that dashes and other non-ASCII
// characters show whatever the console's code page; a pipe or file gets the UTF-8 bytes unchanged.
// Line ends are written as they are, a bare line feed, never translated.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace veskar::platform {
namespace {

// The C runtime's own streams are switched to binary too, so that anything written through
// them keeps bare line feeds as well.
void useBinaryStreams() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::_setmode(::_fileno(stdout), _O_BINARY);
        ::_setmode(::_fileno(stderr), _O_BINARY);
    });
}

void writeConsole(HANDLE handle, std::string_view text) {
    int wideLength =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (wideLength <= 0) {
        return;
    }
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          wideLength);
    const wchar_t* next = wide.data();
    DWORD left = static_cast<DWORD>(wide.size());
    while (left > 0) {
        DWORD written = 0;
        if (!::WriteConsoleW(handle, next, left, &written, nullptr) || written == 0) {
            return;  // output errors are ignored
        }
        next += written;
        left -= written;
    }
}

void writeFile(HANDLE handle, std::string_view text) {
    while (!text.empty()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
        if (!::WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) {
            return;  // output errors are ignored
        }
        text.remove_prefix(written);
    }
}

void writeTo(DWORD which, std::string_view text) {
    useBinaryStreams();
    HANDLE handle = ::GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || text.empty()) {
        return;
    }
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) {
        writeConsole(handle, text);
    } else {
        writeFile(handle, text);
    }
}

}  // namespace

void writeStdout(std::string_view text) {
    writeTo(STD_OUTPUT_HANDLE, text);
}
void writeStderr(std::string_view text) {
    writeTo(STD_ERROR_HANDLE, text);
}

namespace {

bool isConsole(DWORD which) {
    HANDLE handle = ::GetStdHandle(which);
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

}  // namespace

void holdWindowOnError() {
    DWORD processes[2];
    const DWORD count = ::GetConsoleProcessList(processes, 2);
    if (!holdsWindowOnError(count, isConsole(STD_INPUT_HANDLE), isConsole(STD_OUTPUT_HANDLE))) {
        return;
    }
    writeStdout("\nPress Enter to close this window.\n");
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    ::FlushConsoleInputBuffer(input);
    wchar_t line[64];
    DWORD read = 0;
    // Line input: returns once Enter is pressed (or the console goes).
    (void)::ReadConsoleW(input, line, 64, &read, nullptr);
}

std::string localTimestamp() {
    SYSTEMTIME local{};
    ::GetLocalTime(&local);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u/%02u/%02u %02u:%02u:%02u", local.wYear, local.wMonth,
                  local.wDay, local.wHour, local.wMinute, local.wSecond);
    return buf;
}

}  // namespace veskar::platform
