// The UDP relay: each guest UDP flow (guest address and port towards one remote address and
// port) is carried over one connected host UDP socket. The guest's datagrams are written to
// the socket; whatever the socket receives goes back to the guest as if sent by the remote
// end. Nothing from outside can start a flow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "netcore/bytes.h"
#include "netcore/part.h"
#include "netcore/types.h"
#include "netcore/wire.h"
#include "platform/platform.h"
#include "relay/session_table.h"

namespace veskar::relay {

using netcore::byteView;
using netcore::ipv4Address;
using netcore::packetIP;
using netcore::sessionKey;
using netcore::timePoint;

// Opens a flow's host socket, connected to the remote end; platform::connectUDP unless a
// test replaces it.
using openUDPFunction = std::function<platform::result<std::shared_ptr<platform::udpSocket>>(
    const ipv4Address& address, std::uint16_t port)>;

// At most this many flows per gateway; a datagram that would need one more is dropped.
inline constexpr std::size_t udpFlowLimit = 24;
// A flow on which the guest has been silent for more than this ends, unless the operator chose
// another limit (udpOptions::idle).
inline constexpr std::chrono::seconds udpIdleLimit{60};
// The reader's one receive buffer, larger than any datagram that may be passed on so that
// an oversized one is seen as such rather than silently truncated to an acceptable size.
inline constexpr std::size_t udpReadBuffer = 1800;
// The largest host datagram that still fits an unfragmented 1500-byte IPv4 packet: 1472.
inline constexpr std::size_t udpMaxDatagram =
    1500 - netcore::ipv4HeaderBytes - netcore::udpHeaderBytes;
// How long one receive waits before the reader checks that its flow is still live.
inline constexpr std::chrono::seconds udpReadWait{5};

// What the operator chose for a gateway's UDP relay.
struct udpOptions {
    // The idle limit of every flow (--udp-idle), at least a second: a flow has no end of its
    // own, so one that never idled out would hold its place in the table for ever.
    std::chrono::seconds idle{udpIdleLimit};
};

// One relayed flow. conn never changes after creation, so the reader may use it without
// the lock; everything else is read and written under the gateway's lock only.
struct udpSession {
    std::shared_ptr<platform::udpSocket> conn;
    sessionKey key;    // src and sport are the guest's, dst and dport the remote end's
    timePoint last{};  // when the guest last sent a datagram on this flow
};

// The UDP relay of one gateway: its table of flows and the operations on it.
class udpRelay final : public netcore::udpPart {
  public:
    udpRelay(netcore::partLink& link, openUDPFunction open, udpOptions options = {});

    void datagram(const packetIP& packet, const netcore::udpDatagram& udp) override {
        relayUDP(packet, udp);
    }
    void sweep(timePoint now) override;
    void close() override;

    // The flows by key, guarded by the gateway's lock.
    sessionTable<udpSession> flows;

    // With the gateway's lock held: the guest's datagram, to its flow's host socket.
    void relayUDP(const packetIP& packet, const netcore::udpDatagram& udp);

  private:
    // The flow's reader, on a thread of its own; takes the gateway's lock itself.
    void readUDP(std::shared_ptr<udpSession> session);

    netcore::partLink& link_;
    const openUDPFunction open_;
    const udpOptions options_;
};

}  // namespace veskar::relay
