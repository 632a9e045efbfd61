// The default browser on Windows: the shell's "open" of the URL, as a double-click on a link
// does.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <shellapi.h>

#include "platform/browser.h"
#include "platform/win32/errors.h"

namespace veskar::platform {

error openInBrowser(const std::string& url) {
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), nullptr, 0);
    if (length <= 0) {
        return error(errorKind::failed, "ShellExecute: the URL is not UTF-8");
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), wide.data(),
                          length);
    // Values above 32 mean success; anything else is an error code of the shell.
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
        return win32::systemError(static_cast<unsigned long>(result), "ShellExecute");
    }
    return {};
}

}  // namespace veskar::platform
