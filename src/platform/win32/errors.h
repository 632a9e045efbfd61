// Error texts from Windows error codes (Win32 and Winsock share one code space).
#pragma once

#include <string_view>

#include "platform/platform.h"

namespace veskar::platform::win32 {

// The system's message for code, in English where the system has it, or "error N".
std::string errorText(unsigned long code);

// A failed Error whose text is what, ": " and the code's message.
Error systemError(unsigned long code, std::string_view what);

}  // namespace veskar::platform::win32
