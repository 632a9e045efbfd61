// One relayed TCP connection and what its two halves share: the session record, the bounds of
// the host's data it holds, the interface of its sender (the half that carries the host's data
// to the guest) and tcpOutput, through which a sender puts segments on the wire. The relay
// (tcp_relay.h) files sessions and routes the guest's segments; the senders
// (stop_and_wait_sender.h, windowed_sender.h) each keep their own state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "netcore/bytes.h"
#include "netcore/part.h"
#include "netcore/types.h"
#include "platform/platform.h"

namespace veskar::relay {

using netcore::byteVector;
using netcore::byteView;
using netcore::ipv4Address;
using netcore::packetIP;
using netcore::sessionKey;
using netcore::timePoint;

// The unacknowledged segment is sent again once it has waited more than this...
inline constexpr std::chrono::seconds tcpRetransmitTimeout{1};
// ...at most this many times; the time-out after the last resend drops the session.
inline constexpr std::int64_t tcpMaxResends = 5;
// The reader's one buffer, and the largest payload of a segment to the guest (a 1500-byte
// IPv4 packet with room to spare for the headers).
inline constexpr std::size_t tcpReadBuffer = 8192;
inline constexpr std::size_t tcpChunkSize = 1350;
// The most chunks one read can add, and the most a session's queue may hold.
inline constexpr std::size_t tcpChunksPerRead = (tcpReadBuffer + tcpChunkSize - 1) / tcpChunkSize;
inline constexpr std::size_t tcpQueueLimit = 128;
// A reader waiting for room is woken when the queue has drained to this many chunks.
inline constexpr std::size_t tcpReaderWake = tcpQueueLimit / 2;
static_assert(tcpReaderWake + tcpChunksPerRead <= tcpQueueLimit);

// Whether sequence number a is at or after b, in a sequence space that wraps.
inline bool seqAtOrAfter(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) >= 0;
}
inline bool seqAfter(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) > 0;
}

struct tcpSession;
class tcpOutput;

// The acknowledgement part of a segment from the guest.
struct guestAck {
    std::uint32_t number = 0;  // the acknowledgement field, honoured with or without the flag
    std::uint16_t window = 0;
    bool bare = false;  // ACK flag, no data, no SYN or FIN: a candidate duplicate
};

// The half of a session that carries the host's data to the guest: what goes out, when, and
// how loss is repaired. Every call comes with the gateway's lock held.
class tcpSender {
  public:
    virtual ~tcpSender() = default;
    // The window every segment to the guest advertises.
    virtual std::uint16_t advertised() const = 0;
    // Sends the SYN|ACK, once the host connection is open.
    virtual void open(tcpOutput& out, tcpSession& session) = 0;
    // Instead of open, for a connection that the gateway opened towards the guest: the
    // guest's SYN|ACK has acknowledged the gateway's SYN, and session.seq is the next number.
    virtual void opened(tcpSession& session) { (void)session; }
    // Takes the guest's acknowledgement; true when it released something outstanding.
    virtual bool acknowledge(tcpOutput& out, tcpSession& session, const guestAck& ack) = 0;
    // Sends what may go now; the relay calls it only for a connected, ready session.
    virtual void flush(tcpOutput& out, tcpSession& session) = 0;
    // The one-second pass: resends and probes. False when the session must go.
    virtual bool sweep(tcpOutput& out, tcpSession& session, timePoint now) = 0;
    // A sender with a retransmission time-out of its own, finer than the pass: when it falls
    // due (none: nothing to time), and what to do then (false when the session must go).
    virtual std::optional<timePoint> resendDue() const { return std::nullopt; }
    virtual bool expire(tcpOutput&, tcpSession&, timePoint) { return true; }
    // How many bytes the reader may read now; none makes it wait.
    virtual std::size_t room(const tcpSession& session) const = 0;
    // Queues what the reader got: at most what room() allowed.
    virtual void take(tcpSession& session, byteView bytes) = 0;
    // Nothing sent to the guest is waiting for its acknowledgement.
    virtual bool settled(const tcpSession& session) const = 0;
    // The host's payload bytes the session holds: queued, and sent but unacknowledged.
    virtual std::size_t holding(const tcpSession& session) const = 0;
};

// One relayed connection. Every field is guarded by the gateway's lock; conn is set once,
// before the reader starts, and never changes afterwards, so the reader reads through it
// without the lock.
struct tcpSession {
    std::shared_ptr<platform::tcpStream> conn;    // none until the dial succeeds
    std::shared_ptr<platform::pendingDial> dial;  // while the dial is in progress
    sessionKey key;          // src and sport are the guest's, dst and dport the remote end's
    std::uint32_t seq = 0;   // the sequence number of the next segment to the guest
    std::uint32_t recv = 0;  // the next sequence number expected from the guest
    bool connected = false;  // the host connection is open
    bool ready = false;      // the guest has answered the handshake
    bool hostDone = false;   // the host ended its stream; the FIN to the guest is still due
    bool finSent = false;    // the FIN|ACK to the guest has gone out (it may be unacknowledged)
    bool guestDone = false;  // the guest's FIN came in order and was acknowledged
    // A host client's connection to a forwarded port, which the gateway opens towards the
    // guest (tcp_forward.cpp): set for the session's life.
    bool forwarded = false;
    // While the guest has not answered the gateway's SYN: its initial sequence number (seq
    // is one past it already), when it last went and how many times.
    struct synSent {
        std::uint32_t isn = 0;
        timePoint last{};
        int sends = 0;
    };
    std::optional<synSent> opening;
    // Host data waiting for the guest, filled by the reader through sender->take and drained
    // by sender->flush: chunks of 1 to tcpChunkSize bytes for the stop-and-wait sender, of up
    // to the guest's MSS for the windowed one.
    std::deque<byteVector> queue;
    timePoint last{};  // when the session last heard from the guest
    // The guest's data taken since the last segment to the guest, and when its acknowledgement
    // is due at the latest (real time: platform::now); none while nothing waits for one.
    std::size_t unacknowledged = 0;
    std::optional<platform::timePoint> ackDue;
    // What the relay last counted of this session's holding() towards the guest's bound.
    std::size_t counted = 0;
    // Chosen at the SYN (tcpRelay::open) and never changed.
    std::unique_ptr<tcpSender> sender;

    // Wakes a reader that waits for room in the queue: signalled when a chunk leaving the
    // queue makes room for a whole read, and when the session leaves its table. Waited on,
    // and signalled, with the gateway's lock.
    std::condition_variable room;
};

// Whether both directions have ended and been acknowledged, so that the session holds
// nothing anybody still waits for: the guest's FIN taken in order, the FIN|ACK to the guest
// acknowledged, nothing queued.
bool finishedTCP(const tcpSession& session);

// The segments of one relay's sessions to the guest, for the relay and its senders, with the
// gateway's lock held.
class tcpOutput {
  public:
    explicit tcpOutput(netcore::partLink& link) : link_(link) {}

    // A segment as built (valid until the next one) and the time it went.
    struct emitted {
        byteView segment;
        timePoint at{};
    };
    // Builds a segment at seqNumber with the session's recv and its sender's window, sends
    // it and returns it as built. Every segment acknowledges all the guest's data so far.
    emitted emit(tcpSession& session, std::uint32_t seqNumber, std::uint8_t flags, byteView options,
                 byteView payload);
    // Sends a kept segment again, byte for byte, in a new IPv4 header.
    void resend(const tcpSession& session, byteView segment);
    timePoint now() const { return link_.now(); }

  private:
    netcore::partLink& link_;
    byteVector unsent_;  // a segment built while no frame can go out
};

}  // namespace veskar::relay
