// Error texts from Windows error codes (Win32 and Winsock share one code space).
#pragma once

#include <string_view>

#include "platform/platform.h"

namespace veskar::platform::win32 {

// The words for a Winsock code, in lower case as the POSIX side says them ("address
// already in use" for WSAEADDRINUSE); empty for a code not in the table.
std::string_view winsockText(unsigned long code);

// The message for code: winsockText for the Winsock codes, so that a socket error reads
// the same on both systems (Windows' own texts for them are long sentences, and Wine has
// none at all, so FormatMessage alone gives "error 10048"); otherwise the system's
// message, in English where the system has it, or "error N".
std::string errorText(unsigned long code);

// A failed `error` whose text is what, ": " and the code's message.
error systemError(unsigned long code, std::string_view what);

}  // namespace veskar::platform::win32
