// Opens a URL in the user's default web browser: xdg-open on Linux, the shell on Windows.
#pragma once

#include <string>

#include "platform/platform.h"

namespace veskar::platform {

// Asks the desktop to open url; returns once the request has been handed over (the browser
// may still be starting). Fails when there is no way to ask.
error openInBrowser(const std::string& url);

}  // namespace veskar::platform
