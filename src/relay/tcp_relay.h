// The TCP relay: guest TCP connections are terminated in the gateway, which plays the remote
// end towards the guest with a small stop-and-wait TCP of its own, and carried over one
// ordinary host TCP connection each. See tcp_relay.cpp for how it works.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "netcore/gateway.h"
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

// The one segment sent to the guest and not yet acknowledged.
struct pendingTCP {
    std::uint32_t end = 0;  // seq just after the segment: the acknowledgement that covers it
    Bytes segment;          // the whole TCP segment exactly as first built, checksum included
    TimePoint last{};       // when it was last sent
    std::int64_t retries = 0;
};

// One relayed connection. Every field is guarded by gateway::mu; conn is set once, before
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
    std::optional<pendingTCP> pending;
    std::deque<Bytes> queue;  // host data waiting for the guest, 1 to tcpChunkSize bytes each
    TimePoint last{};         // when the session last heard from the guest

    // Wakes a reader that waits for room in the queue: signalled when a chunk leaving the
    // queue makes room for a whole read, and when the session leaves its table. Waited on,
    // and signalled, with gateway::mu.
    std::condition_variable room;
};

// Whether both directions have ended and been acknowledged, so that the session holds
// nothing anybody still waits for: the guest's FIN taken in order, the FIN|ACK to the guest
// acknowledged, nothing queued.
bool finishedTCP(const tcpSession& session);

// The TCP relay of one gateway: its table of sessions and the operations on it. Everything
// runs with gateway::mu held, but for the background tasks, which take it themselves.
class tcpRelay final : public netcore::tcpPart {
  public:
    tcpRelay(netcore::gateway& gw, dialFunction dial);

    void segment(const packetIP& packet) override { handleTCP(packet); }
    void sweep(TimePoint now) override;
    void close() override;

    // The sessions by key, guarded by gateway::mu.
    sessionTable<tcpSession> sessions;

    // ---- Operations called with gateway::mu held ----
    void handleTCP(const packetIP& packet);
    // Files a new session for the guest's SYN and starts its dial, unless refused.
    void openTCP(const Ipv4& destination, std::uint16_t port, const sessionKey& key,
                 std::uint32_t guestSeq);
    // Drops the finished session idle longest, to make room; false when none is finished.
    bool evictTCP();
    // Sends a segment with the session's numbers; one that consumes sequence space (data,
    // SYN, FIN) becomes the pending segment and advances seq.
    void sendTCP(tcpSession& session, std::uint8_t flags, ByteView payload);
    void flushTCP(tcpSession& session);
    void dropTCP(const sessionKey& key);

  private:
    // A segment of a filed session.
    void continueTCP(tcpSession& session, std::uint32_t seqNumber, std::uint32_t ackNumber,
                     std::uint8_t flags, ByteView data);
    // ---- Background tasks: run on threads of their own and take gateway::mu themselves ----
    void connectTCP(Ipv4 destination, std::uint16_t port, sessionKey key,
                    std::shared_ptr<tcpSession> session);
    void readTCP(sessionKey key, std::shared_ptr<tcpSession> session);

    netcore::gateway& gw_;
    const dialFunction dial_;
};

}  // namespace veskar::relay
