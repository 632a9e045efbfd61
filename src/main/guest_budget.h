// How many guests the process serves at once unless --max-guests says otherwise: as many
// as the descriptor limit has room for when every one of them fills its tables, after what
// the process keeps for itself, for the connections still to authenticate and for the name
// look-ups. So guests already served never find their descriptors taken by newcomers: the
// room they may still need is kept for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "relay/tcp_relay.h"
#include "relay/udp_relay.h"
#include "services/dns.h"

namespace veskar::main {

// The process's own: standard streams, the listener, files opened now and then (the hosts
// file, the resolver's configuration, the web folder's), with room to spare.
inline constexpr std::uint64_t ownDescriptors = 32;
// A name look-up in progress holds the resolver's socket; a guest has a share of them, the
// process the pool.
inline constexpr std::uint64_t guestLookupDescriptors = services::dns::maxAnswersInFlightPerGateway;
inline constexpr std::uint64_t lookupDescriptors = services::dns::maxAnswersInFlight;
// Whatever the descriptor limit (and on Windows, which has none to speak of), at most this
// many: memory and threads grow with every guest too (docs/reliability.md).
inline constexpr std::size_t guestCeiling = 256;
// The most --max-guests accepts.
inline constexpr std::int64_t maxGuestsLimit = 1000000;

// A guest with full tables: its WebSocket connection and one host socket for each TCP
// session (dials in progress included) and each UDP flow, in the larger of the basic and the
// lasting tables, since any guest may ask for lasting sessions.
std::uint64_t guestDescriptors(std::size_t lastingTCPSessions, std::size_t lastingUDPFlows);
inline constexpr std::uint64_t basicGuestDescriptors =
    1 + relay::tcpSessionLimit + relay::udpFlowLimit;

// How many guests holding perGuest descriptors each a descriptor limit has room for, given
// the cap of unauthenticated connections and whether a folder of files is served (each such
// connection may hold a file open too); at least one.
std::uint64_t guestRoom(std::uint64_t descriptorLimit, std::size_t unauthenticatedCap,
                        bool servesFiles, std::uint64_t perGuest);

// The default bound: that room (none without a descriptor limit), at most the ceiling.
std::size_t defaultMaxGuests(std::optional<std::uint64_t> descriptorLimit,
                             std::size_t unauthenticatedCap, bool servesFiles,
                             std::uint64_t perGuest);

}  // namespace veskar::main
