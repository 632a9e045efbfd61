// The gateway: the whole virtual network of one WebSocket client. It takes the guest's
// Ethernet frames one at a time, answers ARP and ICMP echo itself, and hands UDP and TCP to
// its parts: the DHCP and DNS responders (services/) and the UDP and TCP relays (relay/),
// which the program puts together (main/assembly.h) and the core knows only by gatewayPart.
//
// Locks, and the order in which they may be taken (the one place where this is written):
//   1. gatewayService::mu   guards the registry of live gateways. Held only to insert,
//                           remove or copy entries; never while any other lock is held or
//                           taken.
//   2. gateway::mu          guards everything in one gateway: its flags, the learned guest
//                           MAC, the identification counter, and everything in its parts:
//                           both relay tables and every field of every session in them.
//   3. wsPeer::mu           serialises writes on one WebSocket and guards its closed flag.
// A thread holding a gateway's mu may take that client's wsPeer::mu (the send callback
// does); never the other way round. The HTTP server's own locks (httpServer::mu_ over its
// connections, admission::mu_ over the count of unauthenticated ones) are leaves: held only
// to count or copy, with no other lock held or taken. Background work (DNS answers, UDP and TCP
// readers, TCP dials) does its slow part without any lock and takes gateway::mu only to touch state
// or send, after checking that the gateway is open and, for a session, that its table still holds
// that very record.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "netcore/bytes.h"
#include "netcore/text.h"
#include "netcore/transport.h"
#include "platform/platform.h"

namespace veskar::netcore {

using platform::Ipv4;
using platform::TimePoint;
using MacAddress = std::array<std::uint8_t, 6>;

// The fixed address plan.
inline constexpr Ipv4 gatewayIP{10, 87, 0, 1};
inline constexpr Ipv4 guestIP{10, 87, 0, 10};
inline constexpr Ipv4 guestMask{255, 255, 255, 0};
inline constexpr Ipv4 dnsServerIP = gatewayIP;
inline constexpr MacAddress gatewayMAC{0x02, 0x6D, 0x35, 0x87, 0x00, 0xFE};

// Identifies one relayed flow: guest address and port, remote address and port. Held in
// binary form; text() gives the "%s:%d>%s:%d" form.
struct sessionKey {
    Ipv4 src{};
    std::uint16_t sport = 0;
    Ipv4 dst{};
    std::uint16_t dport = 0;

    bool operator==(const sessionKey&) const = default;
    std::string text() const;
};

struct sessionKeyHash {
    std::size_t operator()(const sessionKey& key) const noexcept;
};

// One parsed IPv4 packet from the guest. payload points into the guest's frame and is
// valid only during the call that received it.
struct packetIP {
    Ipv4 src{};
    Ipv4 dst{};
    std::uint8_t proto = 0;
    ByteView payload;
};

class gateway;

// The parts of a gateway above the core: the responders (DHCP, DNS) and the relays (UDP,
// TCP). The core parses and admits the guest's packets and hands each to the one part that
// owns it; a part answers through the gateway's builders and keeps its own tables. Every
// call comes with gateway::mu held. A part lives exactly as long as its gateway, so its
// background tasks keep the gateway (and with it the part) alive by shared_ptr.
class gatewayPart {
  public:
    virtual ~gatewayPart() = default;
    // The once-a-second pass, with the one clock reading it works with.
    virtual void sweep(TimePoint now) { (void)now; }
    // The gateway closes: drop every session, close every host socket.
    virtual void close() {}
};

// Takes UDP datagrams, their header parsed and checked by the core.
class udpPart : public gatewayPart {
  public:
    virtual void datagram(const packetIP& packet, const udpDatagram& udp) = 0;
};

// Takes TCP segments: packet.payload is the whole segment, not yet checked.
class tcpPart : public gatewayPart {
  public:
    virtual void segment(const packetIP& packet) = 0;
};

// The parts of one gateway; a part left empty drops what it would have taken.
struct gatewayParts {
    std::unique_ptr<udpPart> dhcp;  // datagrams from the DHCP client port to the server port
    std::unique_ptr<udpPart> dns;   // datagrams to port 53 of the gateway's own address
    std::unique_ptr<udpPart> udp;   // every other datagram
    std::unique_ptr<tcpPart> tcp;   // every segment
};

// Makes the parts of a new gateway; they may keep the reference, which outlives them.
using partsFactory = std::function<gatewayParts(gateway& gw)>;

class gateway : public std::enable_shared_from_this<gateway> {
  public:
    // Gets one complete Ethernet frame to the guest, called with mu held. The view is valid
    // only during the call: a callee that keeps the frame copies it.
    using sendCallback = std::function<platform::Error(ByteView frame)>;
    using clockFunction = std::function<TimePoint()>;

    // Gateways are always shared: background tasks keep theirs alive.
    static std::shared_ptr<gateway> create(sendCallback send, bool allowPrivate,
                                           const partsFactory& parts,
                                           clockFunction clock = platform::now);
    ~gateway();

    gateway(const gateway&) = delete;
    gateway& operator=(const gateway&) = delete;

    // Entry points; each takes mu itself.
    void frame(ByteView frame);
    void close();
    void sweep();

    // ---- State, guarded by mu (the record is plain so that tests can look inside) ----
    std::mutex mu;
    const sendCallback send;
    std::optional<MacAddress> mac;  // the guest MAC as last learned
    const bool allowPrivate;
    bool closed = false;
    std::uint16_t id = 0;       // IPv4 identification of the last packet sent to the guest
    const clockFunction clock;  // "now" for every idle and retransmission test; tests move it
    // Every frame to the guest is built here and handed to send as a view. One buffer,
    // reused, spares each frame an allocation and its release; a view of it is safe because
    // frames are built and sent only with mu held and send does not keep the view. It grows
    // (once) to the largest frame sent and is never zeroed again: builders write every byte.
    Bytes scratch;

    // ---- Sending to the guest, with mu held (for the parts as much as the core) ----
    void sendRaw(ByteView frame);
    void emit(ByteView packet);
    void reply(const Ipv4& src, const Ipv4& dst, std::uint8_t proto, ByteView payload);
    // reply() of a UDP datagram, which putUDP lays straight into the frame: no datagram is
    // built apart and copied in.
    void replyUDP(const Ipv4& src, const Ipv4& dst, std::uint16_t sport, std::uint16_t dport,
                  ByteView data);
    // Takes the next identification and returns a frame to the guest, in scratch, with its
    // Ethernet and IPv4 headers filled in and room for payloadBytes after them, for the
    // caller to fill and pass to sendRaw; empty when no frame can go to the guest (see
    // startFrame). Valid until the next frame.
    std::span<std::uint8_t> startReply(const Ipv4& src, const Ipv4& dst, std::uint8_t proto,
                                       std::size_t payloadBytes);

  private:
    gateway(sendCallback send, bool allowPrivate, clockFunction clock);

    void arp(ByteView frame);
    void ipv4Path(ByteView frame);
    void icmp(const packetIP& packet);
    void handleUDP(const packetIP& packet);
    // A frame to the learned guest MAC in scratch (grown if need be), its Ethernet header
    // written and payloadBytes of stale content after it for the caller to fill; empty when
    // no guest MAC is known yet or the gateway is closed, the one test of whether a frame
    // may be sent at all. Valid until the next frame.
    std::span<std::uint8_t> startFrame(std::uint16_t etherType, std::size_t payloadBytes);

    gatewayParts parts_;
};

}  // namespace veskar::netcore
