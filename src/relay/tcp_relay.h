// The TCP relay: guest TCP connections terminated in the gateway and carried over host TCP
// connections. (Placeholder record; the relay fills it in.)
#pragma once

#include "netcore/gateway.h"

namespace veskar::netcore {

struct tcpSession {};

}  // namespace veskar::netcore
