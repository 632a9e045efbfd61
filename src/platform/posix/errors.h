// Error texts from errno values, shared by the POSIX side of the platform layer.
#pragma once

#include <string_view>

#include "platform/platform.h"

namespace veskar::platform::posix {

// A failed `error` whose text is what, ": " and the code's message in lower case, like the
// rest of the gateway's messages ("address already in use").
error systemError(int code, std::string_view what);

}  // namespace veskar::platform::posix
