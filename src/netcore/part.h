// What a part of a gateway (a responder or a relay) sees of it: the interfaces a part
// implements, and partLink, the one narrow way back to the gateway (send a frame to the
// guest, the lock, the clock, whether the gateway is closed, the address policy, a hold on
// the gateway for background tasks, and the operator's notices). The gateway owns the link; a part
// never sees the gateway itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "netcore/bytes.h"
#include "netcore/notice.h"
#include "netcore/transport.h"
#include "netcore/types.h"
#include "platform/platform.h"

namespace veskar::netcore {

class gateway;

// The state that one gateway shares with its parts, and the builders of every frame to the
// guest. Not virtual: every frame to the guest passes here, so the calls stay direct. What
// only the gateway may change (the learned MAC, the closed flag) it changes as a friend.
class partLink {
  public:
    // Gets one complete Ethernet frame to the guest, called with the lock held. The view is
    // valid only during the call: a callee that keeps the frame copies it.
    using sendCallback = std::function<platform::error(byteView frame)>;
    using clockFunction = std::function<timePoint()>;

    partLink(sendCallback send, bool allowPrivate, clockFunction clock = platform::now);

    partLink(const partLink&) = delete;
    partLink& operator=(const partLink&) = delete;

    // The gateway's lock. Every call into a part comes with it held; a background task takes
    // it before it touches the part's state or sends.
    std::mutex& mutex() { return mu_; }
    // "now" for every idle and retransmission test; tests move it.
    timePoint now() const { return clock_(); }
    // With the lock held: the gateway has closed and nothing more may be sent or started.
    bool closed() const { return closed_; }
    // Whether the relays may reach private, loopback and LAN destinations.
    bool allowPrivate() const { return allowPrivate_; }
    // A hold on the gateway (and so on its parts) for a background task; empty once the
    // gateway is gone, or for a link that no gateway owns.
    std::shared_ptr<const void> keepAlive() const { return owner_.lock(); }

    // Tells the operator why a part refused or dropped something (--verbose); does nothing
    // when nobody listens. With or without the lock: the notice keeps its own.
    void notice(noticeKind kind, std::string_view text) const {
        if (notice_) {
            notice_(kind, text);
        }
    }
    // Whoever assembles the gateway sets it, before the gateway takes its first frame.
    void setNotice(noticeFunction notice) { notice_ = std::move(notice); }

    // With the lock held: the guest's MAC as last learned, and the IPv4 identification of the
    // last packet sent to the guest.
    const std::optional<macAddress>& guestMAC() const { return mac_; }
    std::uint16_t lastID() const { return id_; }

    // ---- Sending to the guest, with the lock held ----
    void sendRaw(byteView frame);
    void reply(const ipv4Address& src, const ipv4Address& dst, std::uint8_t proto,
               byteView payload);
    // reply() of a UDP datagram, which putUDP lays straight into the frame: no datagram is
    // built apart and copied in.
    void replyUDP(const ipv4Address& src, const ipv4Address& dst, std::uint16_t sport,
                  std::uint16_t dport, byteView data);
    // Takes the next identification and returns a frame to the guest, in the link's buffer,
    // with its Ethernet and IPv4 headers filled in and room for payloadBytes after them, for
    // the caller to fill and pass to sendRaw; empty when no frame can go to the guest (see
    // startFrame). Valid until the next frame.
    std::span<std::uint8_t> startReply(const ipv4Address& src, const ipv4Address& dst,
                                       std::uint8_t proto, std::size_t payloadBytes);

  private:
    friend class gateway;

    // A frame to the learned guest MAC in the buffer (grown if need be), its Ethernet header
    // written and payloadBytes of stale content after it for the caller to fill; empty when
    // no guest MAC is known yet or the gateway is closed, the one test of whether a frame
    // may be sent at all. Valid until the next frame.
    std::span<std::uint8_t> startFrame(std::uint16_t etherType, std::size_t payloadBytes);

    std::mutex mu_;
    const sendCallback send_;
    const clockFunction clock_;
    const bool allowPrivate_;
    std::optional<macAddress> mac_;  // guarded by mu_, as is everything below
    bool closed_ = false;
    std::uint16_t id_ = 0;
    // Every frame to the guest is built here and handed to send as a view. One buffer,
    // reused, spares each frame an allocation and its release; a view of it is safe because
    // frames are built and sent only with the lock held and send does not keep the view. It
    // grows (once) to the largest frame sent and is never zeroed again: builders write every
    // byte.
    byteVector scratch_;
    std::weak_ptr<const void> owner_;  // the gateway, for keepAlive
    noticeFunction notice_;
};

// The parts of a gateway above the core: the responders (DHCP, DNS) and the relays (UDP,
// TCP). The core parses and admits the guest's packets and hands each to the one part that
// owns it; a part answers through its link's builders and keeps its own tables. Every call
// comes with the link's lock held. A part lives exactly as long as its gateway, so its
// background tasks keep the gateway (and with it the part) alive through
// partLink::keepAlive.
class gatewayPart {
  public:
    virtual ~gatewayPart() = default;
    // The once-a-second pass, with the one clock reading it works with.
    virtual void sweep(timePoint now) { (void)now; }
    // The gateway closes: drop every session, close every host socket.
    virtual void close() {}
};

// Takes UDP datagrams, their header parsed and checked by the core.
class udpPart : public gatewayPart {
  public:
    virtual void datagram(const packetIP& packet, const udpDatagram& udp) = 0;
    // A host sender's datagram to one of the guest's forwarded ports, to be carried to the
    // guest's port guestPort; the guest's answers go back to the sender through port. Data
    // is valid only during the call. A part that carries nothing into the guest drops it.
    virtual void forwarded(const std::shared_ptr<platform::udpBoundSocket>& /*port*/,
                           const platform::udpEndpoint& /*sender*/, std::uint16_t /*guestPort*/,
                           byteView /*data*/) {}
};

// Takes TCP segments, their header parsed and checked by the core.
class tcpPart : public gatewayPart {
  public:
    virtual void segment(const packetIP& packet, const tcpSegment& tcp) = 0;
    // A host client's connection to one of the guest's forwarded ports, to be carried to the
    // guest's port guestPort; the part opens the connection towards the guest and owns conn
    // from then on. False when it cannot (the caller closes conn); a part that carries no
    // connections into the guest never can.
    // The connection passes by value: ownership moves to the part that takes it.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    virtual bool forwarded(std::shared_ptr<platform::tcpStream> /*conn*/,
                           const platform::tcpEndpoint& /*client*/, std::uint16_t /*guestPort*/) {
        return false;
    }
};

}  // namespace veskar::netcore
