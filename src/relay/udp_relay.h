// The UDP relay: each guest UDP flow (guest address and port towards one remote address and
// port) is carried over one connected host UDP socket. The guest's datagrams are written to
// the socket; whatever the socket receives goes back to the guest as if sent by the remote
// end. Nothing from outside can start a flow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "netcore/gateway.h"
#include "netcore/wire.h"
#include "platform/platform.h"

namespace veskar::netcore {

// At most this many flows per gateway; a datagram that would need one more is dropped.
inline constexpr std::size_t udpFlowLimit = 24;
// A flow on which the guest has been silent for more than this ends.
inline constexpr std::chrono::seconds udpIdleLimit{60};
// The reader's one receive buffer, larger than any datagram that may be passed on so that
// an oversized one is seen as such rather than silently truncated to an acceptable size.
inline constexpr std::size_t udpReadBuffer = 1800;
// The largest host datagram that still fits an unfragmented 1500-byte IPv4 packet: 1472.
inline constexpr std::size_t udpMaxDatagram = 1500 - ipv4HeaderBytes - udpHeaderBytes;
// How long one receive waits before the reader checks that its flow is still live.
inline constexpr std::chrono::seconds udpReadWait{5};

// One relayed flow. conn never changes after creation, so the reader may use it without
// the lock; everything else is read and written under gateway::mu only.
struct udpSession {
    std::shared_ptr<platform::UdpSocket> conn;
    Ipv4 src{};  // the guest's address
    Ipv4 dst{};  // the remote address
    std::uint16_t sport = 0;
    std::uint16_t dport = 0;
    TimePoint last{};  // when the guest last sent a datagram on this flow
};

}  // namespace veskar::netcore
