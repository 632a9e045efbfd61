// The UDP relay: guest UDP flows carried over connected host UDP sockets. (Placeholder
// record; the relay fills it in.)
#pragma once

#include "netcore/gateway.h"

namespace veskar::netcore {

struct udpSession {};

}  // namespace veskar::netcore
