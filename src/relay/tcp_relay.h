// The TCP relay: guest TCP connections are terminated in the gateway, which plays the remote
// end towards the guest with a small TCP of its own (stop-and-wait, or windowed for a client
// that asked for it), and carried over one ordinary host TCP connection each. See
// tcp_relay.cpp for how it works.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "netcore/bytes.h"
#include "netcore/part.h"
#include "netcore/types.h"
#include "platform/platform.h"
#include "relay/session_table.h"

namespace veskar::relay {

using netcore::Bytes;
using netcore::ByteView;
using netcore::Ipv4;
using netcore::packetIP;
using netcore::sessionKey;
using netcore::TimePoint;

// Opens a session's host connection; platform::connectTcp unless a test replaces it.
using dialFunction = std::function<platform::Result<std::shared_ptr<platform::TcpStream>>(
    const Ipv4& address, std::uint16_t port, platform::Duration timeout)>;

// At most this many sessions per gateway, counting those still dialing. A finished session
// (see finishedTCP) is filed too, but gives way to a new one when the table is full.
inline constexpr std::size_t tcpSessionLimit = 16;
// The whole connect to a destination must finish within this.
inline constexpr std::chrono::seconds tcpDialTimeout{15};
// One write of the guest's data to the host may take this long before the session drops.
inline constexpr std::chrono::seconds tcpWriteTimeout{5};
// A session that has heard nothing from the guest for more than this ends.
inline constexpr std::chrono::seconds tcpIdleLimit{120};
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

// ---- The windowed sender (granted per client, see tcpOptions) ----
// The largest segment the gateway announces in its SYN|ACK and sends: a 1500-byte IPv4
// packet less the IPv4 and TCP headers.
inline constexpr std::size_t tcpWindowedMss = 1460;
// The guest's MSS when its SYN names none, and the least the gateway believes: every IPv4
// host takes 576-byte datagrams, and smaller segments would only multiply the per-segment cost.
inline constexpr std::size_t tcpDefaultGuestMss = 536;
// The window the gateway advertises to a windowed guest (the most without window scaling).
inline constexpr std::uint16_t tcpWindowedWindow = 65535;
// The most data in flight towards the guest, whatever window it advertises.
inline constexpr std::size_t tcpFlightCap = 64 * 1024;
// The host's data a windowed session holds, queued and in flight together: the same bytes
// as the stop-and-wait queue's limit of 128 chunks of 1350.
inline constexpr std::size_t tcpWindowedHoldLimit = tcpQueueLimit * tcpChunkSize;
// A reader waiting for room is woken once the session holds no more than this.
inline constexpr std::size_t tcpWindowedReaderWake = tcpWindowedHoldLimit / 2;
// An acknowledgement releases at most a window, so a reader woken as the session falls to
// tcpWindowedReaderWake still finds data on its way to the guest.
static_assert(tcpFlightCap < tcpWindowedReaderWake);
// Duplicate acknowledgements that make the oldest segment go again at once.
inline constexpr int tcpDuplicateAcks = 3;

// The acknowledgement of the guest's data in order may wait this long for more of it (a
// session with tcpOptions::ackDelay; see tcp_relay.cpp)...
inline constexpr std::chrono::milliseconds tcpDelayedAck{2};
// ...unless two full segments' worth is unacknowledged, which is acknowledged at once.
inline constexpr std::size_t tcpDelayedAckBytes = 2 * tcpWindowedMss;

// What a gateway's TCP relay offers its guest; the default is the stop-and-wait relay.
struct tcpOptions {
    bool windowed = false;  // the client asked for the windowed sender (see docs/)
    // Zero acknowledges every segment of the guest's data at once; more lets the
    // acknowledgement of a windowed session wait (the gateway gives windowed sessions
    // tcpDelayedAck). The stop-and-wait sender never delays.
    std::chrono::microseconds ackDelay{0};
};

struct tcpSession;
class tcpRelay;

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
    virtual void open(tcpRelay& relay, tcpSession& session) = 0;
    // Takes the guest's acknowledgement; true when it released something outstanding.
    virtual bool acknowledge(tcpRelay& relay, tcpSession& session, const guestAck& ack) = 0;
    // Sends what may go now; the relay calls it only for a connected, ready session.
    virtual void flush(tcpRelay& relay, tcpSession& session) = 0;
    // The one-second pass: resends and probes. False when the session must go.
    virtual bool sweep(tcpRelay& relay, tcpSession& session, TimePoint now) = 0;
    // How many bytes the reader may read now; none makes it wait.
    virtual std::size_t room(const tcpSession& session) const = 0;
    // Queues what the reader got: at most what room() allowed.
    virtual void take(tcpSession& session, ByteView bytes) = 0;
    // Nothing sent to the guest is waiting for its acknowledgement.
    virtual bool settled(const tcpSession& session) const = 0;
};

// One segment in flight at a time, as `pending`; chunks of tcpChunkSize; a fixed window.
class stopAndWaitSender final : public tcpSender {
  public:
    std::uint16_t advertised() const override;
    void open(tcpRelay& relay, tcpSession& session) override;
    bool acknowledge(tcpRelay& relay, tcpSession& session, const guestAck& ack) override;
    void flush(tcpRelay& relay, tcpSession& session) override;
    bool sweep(tcpRelay& relay, tcpSession& session, TimePoint now) override;
    std::size_t room(const tcpSession& session) const override;
    void take(tcpSession& session, ByteView bytes) override;
    bool settled(const tcpSession& session) const override;
};

// A segment of the windowed sender sent and not yet acknowledged.
struct flightTCP {
    std::uint32_t seq = 0;     // its first sequence number
    std::uint32_t end = 0;     // the acknowledgement that covers it
    std::size_t data = 0;      // its payload bytes
    Bytes segment;             // the whole TCP segment as first built
    TimePoint last{};          // when it was last sent
    std::int64_t retries = 0;  // time-outs it has had while the oldest
};

// As many segments in flight as the guest's window allows (see tcp_relay.cpp).
class windowedSender final : public tcpSender {
  public:
    // The MSS option and window of the guest's SYN (mss 0: no option).
    windowedSender(std::size_t guestMss, std::uint16_t guestWindow);

    std::uint16_t advertised() const override { return tcpWindowedWindow; }
    void open(tcpRelay& relay, tcpSession& session) override;
    bool acknowledge(tcpRelay& relay, tcpSession& session, const guestAck& ack) override;
    void flush(tcpRelay& relay, tcpSession& session) override;
    bool sweep(tcpRelay& relay, tcpSession& session, TimePoint now) override;
    std::size_t room(const tcpSession& session) const override;
    void take(tcpSession& session, ByteView bytes) override;
    bool settled(const tcpSession&) const override { return flight.empty(); }

    // The host's data this session holds, queued and in flight.
    std::size_t held() const { return queued + inFlight; }

    // ---- State, guarded by the gateway's lock ----
    const std::size_t mss;         // the most data per segment: the guest's, clamped
    std::uint32_t window;          // the guest's window as last taken, capped at tcpFlightCap
    std::uint32_t una = 0;         // the oldest sequence number not yet acknowledged
    bool synAcked = false;         // the guest acknowledged the SYN|ACK: data may go
    std::deque<flightTCP> flight;  // oldest first, contiguous from una to session.seq
    std::size_t inFlight = 0;      // payload bytes in flight
    std::size_t queued = 0;        // payload bytes in session.queue
    int duplicates = 0;            // duplicate acknowledgements in a row
    // Set by a resend: until una reaches it, each acknowledgement that moves una resends the
    // new oldest segment at once (several losses in one window are repaired in one round
    // trip each, not one time-out each).
    std::optional<std::uint32_t> recover;

  private:
    void transmit(tcpRelay& relay, tcpSession& session, std::uint8_t flags, ByteView options,
                  ByteView payload);
    void resendOldest(tcpRelay& relay, tcpSession& session, TimePoint now);
};

// The MSS of a SYN's options (kind 2), 0 when it names none or they are malformed.
std::size_t synMss(ByteView options);

// The one segment sent to the guest and not yet acknowledged.
struct pendingTCP {
    std::uint32_t end = 0;  // seq just after the segment: the acknowledgement that covers it
    Bytes segment;          // the whole TCP segment exactly as first built, checksum included
    TimePoint last{};       // when it was last sent
    std::int64_t retries = 0;
};

// One relayed connection. Every field is guarded by the gateway's lock; conn is set once, before
// the reader starts, and never changes afterwards, so the reader reads through it without
// the lock.
struct tcpSession {
    std::shared_ptr<platform::TcpStream> conn;  // none until the dial succeeds
    sessionKey key;          // src and sport are the guest's, dst and dport the remote end's
    std::uint32_t seq = 0;   // the sequence number of the next segment to the guest
    std::uint32_t recv = 0;  // the next sequence number expected from the guest
    bool connected = false;  // the host connection is open
    bool ready = false;      // the guest has answered the handshake
    bool hostDone = false;   // the host ended its stream; the FIN to the guest is still due
    bool finSent = false;    // the FIN|ACK to the guest has gone out (it may be unacknowledged)
    bool guestDone = false;  // the guest's FIN came in order and was acknowledged
    std::optional<pendingTCP> pending;  // the stop-and-wait sender's one segment in flight
    // Host data waiting for the guest: chunks of 1 to tcpChunkSize bytes for the stop-and-wait
    // sender, of up to the guest's MSS for the windowed one.
    std::deque<Bytes> queue;
    TimePoint last{};  // when the session last heard from the guest
    // The guest's data taken since the last segment to the guest, and when its acknowledgement
    // is due at the latest (real time: platform::now); none while nothing waits for one.
    std::size_t unacknowledged = 0;
    std::optional<platform::TimePoint> ackDue;
    // Chosen at the SYN and never changed.
    std::unique_ptr<tcpSender> sender = std::make_unique<stopAndWaitSender>();

    // Wakes a reader that waits for room in the queue: signalled when a chunk leaving the
    // queue makes room for a whole read, and when the session leaves its table. Waited on,
    // and signalled, with the gateway's lock.
    std::condition_variable room;
};

// Whether both directions have ended and been acknowledged, so that the session holds
// nothing anybody still waits for: the guest's FIN taken in order, the FIN|ACK to the guest
// acknowledged, nothing queued.
bool finishedTCP(const tcpSession& session);

// The TCP relay of one gateway: its table of sessions and the operations on it. Everything
// runs with the gateway's lock held, but for the background tasks, which take it themselves.
class tcpRelay final : public netcore::tcpPart {
  public:
    tcpRelay(netcore::partLink& link, dialFunction dial, tcpOptions options = {});

    void segment(const packetIP& packet) override { handleTCP(packet); }
    void sweep(TimePoint now) override;
    void close() override;

    // The sessions by key, guarded by the gateway's lock.
    sessionTable<tcpSession> sessions;

    // ---- Operations called with the gateway's lock held ----
    void handleTCP(const packetIP& packet);
    // Files a new session for the guest's SYN and starts its dial, unless refused.
    void openTCP(const Ipv4& destination, std::uint16_t port, const sessionKey& key,
                 std::uint32_t guestSeq, ByteView synOptions = {}, std::uint16_t guestWindow = 0);
    // Drops the finished session idle longest, to make room; false when none is finished.
    bool evictTCP();
    // Sends a segment with the session's numbers; one that consumes sequence space (data,
    // SYN, FIN) becomes the pending segment and advances seq.
    void sendTCP(tcpSession& session, std::uint8_t flags, ByteView payload);
    void flushTCP(tcpSession& session);
    void dropTCP(const sessionKey& key);

    // ---- For the senders, with the gateway's lock held ----
    // Builds a segment at seqNumber with the session's recv and its sender's window, sends
    // it and returns it as built (valid until the next segment) with the time it went.
    struct emitted {
        ByteView segment;
        TimePoint at{};
    };
    emitted emitTCP(tcpSession& session, std::uint32_t seqNumber, std::uint8_t flags,
                    ByteView options, ByteView payload);
    // Sends a kept segment again, byte for byte, in a new IPv4 header.
    void resendTCP(const tcpSession& session, ByteView segment);
    TimePoint now() const { return link_.now(); }

    const tcpOptions options;

  private:
    // A segment of a filed session.
    void continueTCP(tcpSession& session, std::uint32_t seqNumber, std::uint32_t ackNumber,
                     std::uint8_t flags, std::uint16_t window, ByteView data);
    // ---- Background tasks: run on threads of their own and take the gateway's lock themselves
    // ----
    void connectTCP(Ipv4 destination, std::uint16_t port, sessionKey key,
                    std::shared_ptr<tcpSession> session);
    void readTCP(sessionKey key, std::shared_ptr<tcpSession> session);
    // Sends the delayed acknowledgements as they fall due; runs while the gateway is open
    // and has sessions.
    void ackTimerTCP();
    // Whether the acknowledgement of data just taken in order may wait (and then arms the
    // timer), with the gateway's lock held.
    bool delayAckTCP(tcpSession& session, std::size_t bytes);

    netcore::partLink& link_;
    const dialFunction dial_;
    Bytes unsent_;  // a segment built while no frame can go out (emitTCP)
    // The delayed acknowledgements' timer, guarded by the gateway's lock: whether its task runs,
    // and whether it waits with nothing due (only then does a newly delayed one need to wake it).
    bool ackTimerRunning_ = false;
    bool ackTimerIdle_ = false;
    std::condition_variable ackTimer_;
};

}  // namespace veskar::relay
