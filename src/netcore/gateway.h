// The gateway: the whole virtual network of one WebSocket client. It takes the guest's
// Ethernet frames one at a time, answers ARP and ICMP echo itself, and hands UDP and TCP to
// its parts: the DHCP and DNS responders (services/) and the UDP and TCP relays (relay/),
// which the program puts together (main/assembly.h) and the core knows only by gatewayPart.
//
// Locks, and the order in which they may be taken (the one place where this is written):
//   1. gatewayService::mu   guards the registry of live gateways. Held only to insert,
//                           remove or copy entries; never while any other lock is held or
//                           taken.
//   2. the gateway's lock   (partLink::mutex) guards everything in one gateway: its flags,
//                           the learned guest MAC, the identification counter, and
//                           everything in its parts: both relay tables and every field of
//                           every session in them.
//   3. wsPeer::mu           serialises writes on one WebSocket and guards its closed flag.
// A thread holding a gateway's lock may take that client's wsPeer::mu (the send callback
// does); never the other way round. The HTTP server's own locks (httpServer::mu_ over its
// connections, admission::mu_ over the count of unauthenticated ones) are leaves: held only
// to count or copy, with no other lock held or taken. Background work (DNS answers, UDP and TCP
// readers, TCP dials) does its slow part without any lock and takes the gateway's lock only to
// touch state or send, after checking that the gateway is open and, for a session, that its table
// still holds that very record.
#pragma once

#include <functional>
#include <memory>

#include "netcore/bytes.h"
#include "netcore/part.h"
#include "netcore/types.h"
#include "platform/platform.h"

namespace veskar::netcore {

// The parts of one gateway; a part left empty drops what it would have taken.
struct gatewayParts {
    std::unique_ptr<udpPart> dhcp;  // datagrams from the DHCP client port to the server port
    std::unique_ptr<udpPart> dns;   // datagrams to port 53 of the gateway's own address
    std::unique_ptr<udpPart> udp;   // every other datagram
    std::unique_ptr<tcpPart> tcp;   // every segment
};

// Makes the parts of a new gateway; they may keep the link, which outlives them.
using partsFactory = std::function<gatewayParts(partLink& link)>;

class gateway {
  public:
    using sendCallback = partLink::sendCallback;
    using clockFunction = partLink::clockFunction;

    // Gateways are always shared: background tasks keep theirs alive.
    static std::shared_ptr<gateway> create(sendCallback send, bool allowPrivate,
                                           const partsFactory& parts,
                                           clockFunction clock = platform::now);
    ~gateway();

    gateway(const gateway&) = delete;
    gateway& operator=(const gateway&) = delete;

    // Entry points; each takes the lock itself.
    void frame(byteView frame);
    void close();
    void sweep();
    // A host connection to a port forwarded to the guest (see tcpPart::forwarded); false when
    // the gateway is closed or its TCP part refuses it, and the caller closes conn.
    bool forwardTCP(std::shared_ptr<platform::tcpStream> conn, const platform::tcpEndpoint& client,
                    std::uint16_t guestPort);
    // A datagram from a host sender to a UDP port forwarded to the guest (see
    // udpPart::forwarded); dropped when the gateway is closed.
    void forwardUDP(const std::shared_ptr<platform::udpBoundSocket>& port,
                    const platform::udpEndpoint& sender, std::uint16_t guestPort, byteView data);

    // What the parts see of this gateway, for those that watch it from outside (the tests).
    partLink& link() { return link_; }

  private:
    gateway(sendCallback send, bool allowPrivate, clockFunction clock);

    void arp(byteView frame);
    void ipv4Path(byteView frame);
    void icmp(const packetIP& packet);
    void handleUDP(const packetIP& packet);

    partLink link_;
    gatewayParts parts_;
};

}  // namespace veskar::netcore
