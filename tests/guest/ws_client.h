// The test guest's side of the WebSocket link: the toolkit's client of the gateway (shared
// with the QEMU link and the load tool), under the test guest's names.
#pragma once

#include <cstdint>
#include <vector>

#include "toolkit/ws_client.h"

namespace veskar::testguest {

using byteVector = std::vector<std::uint8_t>;

using toolkit::clientFrame;
using toolkit::connectLoopback;
using toolkit::frameOptions;
using toolkit::httpResponse;
using toolkit::streamReader;
using toolkit::toBytes;
using toolkit::toText;
using toolkit::wsClient;

}  // namespace veskar::testguest
