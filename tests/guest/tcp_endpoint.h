// The test guest's transport side: parsers for the frames the gateway sends back (with
// checksums verified by the test guest's own routine, not the gateway's), a small TCP
// endpoint and a UDP endpoint. Ethernet, IPv4 and UDP come from packets.h; TCP segments
// from the guest are built by the toolkit (shared with the load tool) and read here.
//
// Both endpoints talk through a guestLink, which is either a gateway in this process
// (gatewayLink: frames go straight into gateway::frame and come back through the send
// callback) or any other carrier, such as a WebSocket client, that calls arrived() for every
// frame it receives. Several endpoints may share one link; each takes only the frames of
// its own addresses and ports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "guest/packets.h"
#include "guest/tcp_flags.h"
#include "guest/ws_client.h"
#include "main/assembly.h"
#include "netcore/bytes.h"
#include "netcore/gateway.h"
#include "platform/platform.h"
#include "toolkit/guest_frames.h"

namespace veskar::testguest {

using netcore::byteView;
using platform::ipv4Address;

inline constexpr ipv4Address guestAddress = guestIP;
using toolkit::gatewayWindow;
using toolkit::guestSegmentSize;

// ---- Frames from the guest ----

// Ethernet and IPv4 around any transport bytes, and TCP segments: the toolkit's.
using toolkit::guestIPv4Frame;
using toolkit::guestTCPFrame;
using toolkit::guestTCPSegment;
using toolkit::guestTCPSegmentWith;

// The MSS option of a SYN.
byteVector mssOption(std::uint16_t mss);

// ---- Frames to the guest ----

// An IPv4 frame from the gateway, with both of its checksums recomputed here.
struct frameToGuest {
    macAddress destinationMAC{};
    macAddress sourceMAC{};
    std::uint16_t id = 0;  // IPv4 identification
    std::uint16_t fragmentWord = 0;
    std::uint8_t ttl = 0;
    std::uint8_t proto = 0;
    ipv4Address src{};
    ipv4Address dst{};
    byteVector transport;  // the TCP segment or UDP datagram, cut at the IPv4 total length
    bool headerChecksumOk = false;
    bool transportChecksumOk = false;
};
std::optional<frameToGuest> parseFrameToGuest(byteView frame);

struct tcpToGuest {
    frameToGuest ip;
    std::uint16_t sport = 0;
    std::uint16_t dport = 0;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
    std::uint16_t window = 0;
    std::size_t headerLength = 0;
    byteVector data;
};
std::optional<tcpToGuest> parseTCPToGuest(byteView frame);

struct udpToGuest {
    frameToGuest ip;
    std::uint16_t sport = 0;
    std::uint16_t dport = 0;
    byteVector data;
};
std::optional<udpToGuest> parseUDPToGuest(byteView frame);

// ---- The link ----

class guestLink {
  public:
    using match = std::function<bool(byteView frame)>;

    guestLink();
    virtual ~guestLink() = default;

    // Guest to gateway: one Ethernet frame.
    virtual void transmit(byteVector frame) = 0;

    // Gateway to guest: called by the link's carrier, on any thread.
    void arrived(byteVector frame);

    // Loses every n-th frame towards the gateway and every m-th towards the guest (0: none),
    // counting from now, as a lossy line would.
    void loseEvery(std::size_t toGateway, std::size_t toGuest);
    // Frames lost so far each way.
    std::size_t lostToGateway() const;
    std::size_t lostToGuest() const;
    // A function that delivers to this link's inbox and stays safe to call after the link
    // is gone (a gateway may outlive the test that made it).
    std::function<void(byteVector)> receiver() const;

    // Takes the oldest waiting frame that matches, waiting for one up to the time limit.
    std::optional<byteVector> take(const match& wanted, std::chrono::milliseconds wait);
    // How many waiting frames match, without taking any.
    std::size_t count(const match& wanted);

  protected:
    // Whether the next frame towards the gateway is lost; transmit asks it first.
    bool loseOutgoing();

  private:
    struct inbox {
        std::mutex mu;
        std::condition_variable arrived;
        std::deque<byteVector> frames;
        // Loss, guarded by mu: every n-th frame, counted per direction.
        std::size_t loseIn = 0, loseOut = 0;
        std::size_t countIn = 0, countOut = 0;
        std::size_t lostIn = 0, lostOut = 0;
    };
    std::shared_ptr<inbox> inbox_;
};

// A gateway in this process, fed directly; its send callback fills the inbox.
class gatewayLink : public guestLink {
  public:
    explicit gatewayLink(bool allowPrivate, main::gatewayHooks hooks = {},
                         relay::tcpOptions tcpOptions = {}, relay::udpOptions udpOptions = {});
    ~gatewayLink() override;
    void transmit(byteVector frame) override;

    std::shared_ptr<netcore::gateway> gw;
    // Its relays, to look into their tables (with gw->link().mutex() held).
    relay::tcpRelay* tcp = nullptr;
    relay::udpRelay* udp = nullptr;
};

// A gateway at the other end of a WebSocket: frames go out as binary messages, and a
// thread of the link's own hands every message that comes back to the inbox.
class wsLink : public guestLink {
  public:
    explicit wsLink(std::unique_ptr<wsClient> client);
    ~wsLink() override;
    void transmit(byteVector frame) override;

    const std::unique_ptr<wsClient> client;

  private:
    std::mutex sending_;  // endpoints on several threads may share the link
    std::thread reader_;
};

// ---- TCP ----

// One guest connection: handshake, in-order receive with an immediate ACK for every
// segment, sending within the gateway's window, FIN. No retransmission of its own unless
// resendAfter is set (for links that lose frames): then the handshake, the data and the FIN
// go again from the oldest unacknowledged byte whenever that long passes without progress.
class tcpEndpoint {
  public:
    tcpEndpoint(guestLink& link, ipv4Address remote, std::uint16_t remotePort,
                std::uint16_t localPort, std::uint32_t initialSeq = 0x10000000);

    // SYN, wait for SYN|ACK, ACK. False when no SYN|ACK comes in time.
    bool open(std::chrono::milliseconds wait);
    // Sends data in segments within the window, waiting for acknowledgements; incoming
    // segments are handled meanwhile. False when the window stays shut for the time limit.
    bool write(byteView data, std::chrono::milliseconds wait);
    // Sends FIN and waits until it is acknowledged.
    bool finish(std::chrono::milliseconds wait);
    // Handles incoming segments until the host's FIN has come (or, with a byte count, until
    // at least that many bytes are in received). False on time-out.
    bool readToEnd(std::chrono::milliseconds wait);
    bool readAtLeast(std::size_t bytes, std::chrono::milliseconds wait);

    // Takes the next segment of this connection without handling it.
    std::optional<tcpToGuest> next(std::chrono::milliseconds wait);
    // Handles one segment: records acknowledgements; takes in-order data (and FIN) and
    // answers with an ACK when autoAck is set; anything else from the peer is acknowledged
    // with the current rcvNext.
    void handle(const tcpToGuest& segment);
    // Sends one segment with the given fields, for crafted cases; changes no state.
    void sendRaw(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, byteView data = {});
    // Sends one segment at sndNext/rcvNext and advances sndNext by what it consumes.
    void send(std::uint8_t flags, byteView data = {});
    void ack() { sendRaw(sndNext, rcvNext, flagACK); }
    // A frame of this connection (the gateway's side of it).
    bool ours(byteView frame) const;

    guestLink& link;
    const ipv4Address remote;
    const std::uint16_t remotePort;
    const std::uint16_t localPort;
    std::uint32_t sndNext;  // the next sequence number the guest sends
    std::uint32_t sndUna;   // the oldest unacknowledged one
    std::uint32_t rcvNext = 0;
    std::uint32_t peerInitialSeq = 0;
    bool autoAck = true;
    bool finReceived = false;
    byteVector received;
    // What the guest puts in its segments: the window, and the options of its SYN.
    std::uint16_t window = 0xFFFF;
    byteVector synOptions;
    // The gateway's window, from its SYN|ACK.
    std::size_t peerWindow = gatewayWindow;
    std::optional<std::chrono::milliseconds> resendAfter;
    // Keeps data that arrives ahead of a gap, as most stacks do, and takes it in once the
    // gap is filled; otherwise such data is dropped.
    bool reassemble = false;

  private:
    std::map<std::uint32_t, byteVector> ahead_;  // data beyond a gap, by sequence number
    // Handles incoming segments until done() holds; false when the deadline comes first.
    bool handleUntil(const std::function<bool()>& done, platform::timePoint deadline);
};

// ---- UDP ----

class udpEndpoint {
  public:
    udpEndpoint(guestLink& link, ipv4Address remote, std::uint16_t remotePort,
                std::uint16_t localPort);
    void send(byteView data);
    std::optional<udpToGuest> receive(std::chrono::milliseconds wait);
    bool ours(byteView frame) const;

    guestLink& link;
    const ipv4Address remote;
    const std::uint16_t remotePort;
    const std::uint16_t localPort;
};

}  // namespace veskar::testguest
