// The UDP relay: each guest UDP flow (guest address and port towards one remote address and
// port) is carried over one connected host UDP socket. The guest's datagrams are written to
// the socket; whatever the socket receives goes back to the guest as if sent by the remote
// end. Nothing from outside can start a flow, except through a port that the client asked
// to have forwarded to its guest (udp_forward.cpp).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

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
// For a client that asked for lasting sessions: more flows (a browser's DNS-over-UDP, QUIC,
// games), each kept five minutes without a datagram, as RFC 4787 asks of a NAT.
inline constexpr std::size_t udpLastingFlowLimit = 64;
inline constexpr std::chrono::seconds udpLastingIdle{5 * 60};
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
// Host senders to the guest's forwarded ports hold at most 1 / this of the table, so that a
// flood of senders leaves the guest's own flows the other half.
inline constexpr std::size_t udpForwardShareDivisor = 2;
// The first of the gateway's own ports, the source of a forwarded flow whose sender's address
// the guest could not answer (the same range as for forwarded TCP connections).
inline constexpr std::uint16_t udpForwardFirstPort = 49152;

// What the operator chose for a gateway's UDP relay.
struct udpOptions {
    // The idle limit of every flow (--udp-idle), at least a second: a flow has no end of its
    // own, so one that never idled out would hold its place in the table for ever.
    std::chrono::seconds idle{udpIdleLimit};
    std::size_t flowLimit = udpFlowLimit;
    // Lasting sessions (a client that asked): a datagram that the address policy refuses, or
    // that the destination's host reports unreachable, is answered with an ICMP destination
    // unreachable (administratively prohibited, port unreachable) quoting it.
    bool unreachables = false;
};

// What an ICMP error about one of the guest's datagrams quotes of it.
using quoteBuffer =
    std::array<std::uint8_t, netcore::ipv4MaxHeaderBytes + netcore::icmpQuotedPayloadBytes>;

// One relayed flow. conn never changes after creation, so the reader may use it without
// the lock; everything else is read and written under the gateway's lock only.
struct udpSession {
    std::shared_ptr<platform::udpSocket> conn;  // empty for a forwarded flow
    sessionKey key;    // src and sport are the guest's, dst and dport the remote end's
    timePoint last{};  // when the flow's initiator (the guest, or the host sender) last sent
    // A flow that a host sender started through a port forwarded to the guest: the bound
    // socket that the guest's answers leave by, its port, and the sender they go to. The
    // socket belongs to the client's session, not to the flow: held weakly, so that its port
    // is free the moment the session lets it go, even while the gateway lives on (a lasting
    // session waiting for its client).
    bool forwarded = false;
    std::weak_ptr<platform::udpBoundSocket> forwardPort;
    std::uint16_t boundPort = 0;
    platform::udpEndpoint sender{};
    // The guest's last datagram on this flow as an ICMP error quotes it: its IPv4 header and
    // the first 8 bytes of its payload (kept only with udpOptions::unreachables).
    quoteBuffer quote{};
    std::size_t quoted = 0;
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
    void forwarded(const std::shared_ptr<platform::udpBoundSocket>& port,
                   const platform::udpEndpoint& sender, std::uint16_t guestPort,
                   byteView data) override;

    // The flows by key, guarded by the gateway's lock.
    sessionTable<udpSession> flows;

    // With the gateway's lock held: the guest's datagram, to its flow's host socket.
    void relayUDP(const packetIP& packet, const netcore::udpDatagram& udp);

    // With the lock held: an ICMP destination unreachable to the guest, from `from`, quoting
    // `quote` (an IPv4 header and the first bytes of its payload).
    void sendUnreachable(const ipv4Address& from, std::uint8_t code, byteView quote);

  private:
    // The flow's reader, on a thread of its own; takes the gateway's lock itself.
    void readUDP(std::shared_ptr<udpSession> session);

    // ---- Forwarded flows (udp_forward.cpp), with the gateway's lock held ----
    // The guest's datagram on a forwarded flow, out through the bound socket to its sender;
    // a flow whose socket is gone leaves the table.
    void answerForwarded(sessionTable<udpSession>::iterator flow, byteView data);
    // A forwarded flow's entry in forwardIndex_: the sender, and the bound port it sent to.
    static sessionKey senderKey(const platform::udpEndpoint& sender, std::uint16_t boundPort) {
        return sessionKey{sender.address, sender.port, {}, boundPort};
    }
    // Takes the flow out of the table and, for a forwarded one, out of forwardIndex_.
    sessionTable<udpSession>::iterator dropFlow(sessionTable<udpSession>::iterator it);

    netcore::partLink& link_;
    const openUDPFunction open_;
    const udpOptions options_;
    // The forwarded flows by sender: its address and port as src and sport, the bound port
    // it sent to as dport, to the flow's key in flows.
    std::unordered_map<sessionKey, sessionKey, netcore::sessionKeyHash> forwardIndex_;
    // The next port of a sender that the guest sees as the gateway (forwardKey).
    std::uint16_t nextForwardPort_ = udpForwardFirstPort;
};

}  // namespace veskar::relay
