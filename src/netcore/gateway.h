// The gateway: the whole virtual network of one WebSocket client. It takes the guest's
// Ethernet frames one at a time, answers ARP, ICMP echo, DHCP and DNS itself and relays UDP
// and TCP over host sockets. Its operations are spread over the subsystems that own them:
// gateway.cpp (link layer, IPv4 dispatch, echo), services/ (DHCP, DNS), relay/ (UDP, TCP).
//
// Locks, and the order in which they may be taken (the one place where this is written):
//   1. gatewayService::mu   guards the registry of live gateways. Held only to insert,
//                           remove or copy entries; never while any other lock is held or
//                           taken.
//   2. gateway::mu          guards everything in one gateway: its flags, the learned guest
//                           MAC, the identification counter, both relay tables and every
//                           field of every session in them.
//   3. wsPeer::mu           serialises writes on one WebSocket and guards its closed flag.
// A thread holding a gateway's mu may take that client's wsPeer::mu (the send callback
// does); never the other way round. Background work (DNS answers, UDP and TCP readers, TCP
// dials) does its slow part without any lock and takes gateway::mu only to touch state or
// send, after checking that the gateway is open and, for a session, that its table still
// holds that very record.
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

// An address in dotted decimal, as in session key texts and the address plan announced
// to the client.
std::string dotted(const Ipv4& address);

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

struct tcpSession;  // relay/tcp_relay.h
struct udpSession;  // relay/udp_relay.h

using resolveFunction = std::function<platform::Result<std::vector<Bytes>>(const std::string& name,
                                                                           TimePoint deadline)>;
using dialFunction = std::function<platform::Result<std::shared_ptr<platform::TcpStream>>(
    const Ipv4& address, std::uint16_t port, platform::Duration timeout)>;

// What a gateway needs from outside besides its send callback; tests replace these.
struct gatewayHooks {
    std::function<TimePoint()> clock = platform::now;
    resolveFunction resolve = platform::resolveIPv4;
    dialFunction dial = platform::connectTcp;  // opens a TCP relay's host connection
};

class gateway : public std::enable_shared_from_this<gateway> {
  public:
    // Gets one complete Ethernet frame to the guest, called with mu held. The view is valid
    // only during the call: a callee that keeps the frame copies it.
    using sendCallback = std::function<platform::Error(ByteView frame)>;

    // Gateways are always shared: background tasks keep theirs alive.
    static std::shared_ptr<gateway> create(sendCallback send, bool allowPrivate,
                                           gatewayHooks hooks = {});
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
    std::uint16_t id = 0;  // IPv4 identification of the last packet sent to the guest
    std::unordered_map<sessionKey, std::shared_ptr<tcpSession>, sessionKeyHash> tcp;
    std::unordered_map<sessionKey, std::shared_ptr<udpSession>, sessionKeyHash> udp;
    std::size_t dnsAnswersInFlight = 0;  // this guest's share of the DNS answer threads
    const gatewayHooks hooks;
    // Every frame to the guest is built here and handed to send as a view. One buffer,
    // reused, spares each frame an allocation and its release; a view of it is safe because
    // frames are built and sent only with mu held and send does not keep the view. It grows
    // (once) to the largest frame sent and is never zeroed again: builders write every byte.
    Bytes scratch;

    // ---- Operations called with mu held ----
    // Link layer (gateway.cpp).
    void arp(ByteView frame);
    void sendRaw(ByteView frame);
    void emit(ByteView packet);
    // IPv4 (gateway.cpp).
    void ipv4Path(ByteView frame);
    void icmp(const packetIP& packet);
    void handleUDP(const packetIP& packet);
    void reply(const Ipv4& src, const Ipv4& dst, std::uint8_t proto, ByteView payload);
    // reply() of a UDP datagram, laid straight into the frame: the same bytes as
    // reply(src, dst, 17, udpPacket(src, dst, sport, dport, data)) without the copy between.
    void replyUDP(const Ipv4& src, const Ipv4& dst, std::uint16_t sport, std::uint16_t dport,
                  ByteView data);
    // Services (services/).
    void dhcp(const packetIP& packet, std::uint16_t sport);
    void handOffDNS(const packetIP& packet, std::uint16_t sport, ByteView message);
    // UDP relay (relay/udp_relay.cpp).
    void relayUDP(const packetIP& packet, std::uint16_t sport, std::uint16_t dport, ByteView data);
    void sweepUDP(TimePoint now);
    void closeUDP();
    // TCP relay (relay/tcp_relay.cpp).
    void handleTCP(const packetIP& packet);
    // Files a new session for the guest's SYN and starts its dial, unless refused.
    void openTCP(const Ipv4& destination, std::uint16_t port, const sessionKey& key,
                 std::uint32_t guestSeq);
    // Drops the finished session idle longest, to make room; false when none is finished.
    bool evictTCP();
    void sendTCP(tcpSession& session, std::uint8_t flags, ByteView payload, bool force);
    void flushTCP(tcpSession& session);
    void dropTCP(const sessionKey& key);
    void sweepTCP(TimePoint now);
    void closeTCP();

    // ---- Background tasks: run on threads of their own and take mu themselves ----
    void dnsReply(packetIP query, std::uint16_t sport, Bytes message);
    void readUDP(sessionKey key, std::shared_ptr<udpSession> session);
    void connectTCP(Ipv4 destination, std::uint16_t port, sessionKey key,
                    std::shared_ptr<tcpSession> session);
    void readTCP(sessionKey key, std::shared_ptr<tcpSession> session);

  private:
    gateway(sendCallback send, bool allowPrivate, gatewayHooks hooks);

    // Takes the next identification and returns a frame to the guest, in scratch, with its
    // Ethernet and IPv4 headers filled in and room for payloadBytes after them; empty when
    // no frame can go to the guest (see startFrame). Valid until the next frame.
    std::span<std::uint8_t> startReply(const Ipv4& src, const Ipv4& dst, std::uint8_t proto,
                                       std::size_t payloadBytes);
    // A frame to the learned guest MAC in scratch (grown if need be), its Ethernet header
    // written and payloadBytes of stale content after it for the caller to fill; empty when
    // no guest MAC is known yet or the gateway is closed, the one test of whether a frame
    // may be sent at all. Valid until the next frame.
    std::span<std::uint8_t> startFrame(std::uint16_t etherType, std::size_t payloadBytes);
};

}  // namespace veskar::netcore
