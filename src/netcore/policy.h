// The outbound address policy: which destinations the relays may reach.
#pragma once

#include <optional>

#include "netcore/bytes.h"
#include "netcore/types.h"

namespace veskar::netcore {

// The IPv4 form of an address: 4 bytes as they are, the last 4 of an IPv4-mapped 16-byte
// address, none otherwise.
std::optional<ipv4Address> ipv4Form(byteView address);

// True when the address is not public (or has no IPv4 form) and so is refused.
bool isPrivate(byteView address);

}  // namespace veskar::netcore
