// The TCP relay: guest TCP connections are terminated in the gateway, which plays the remote
// end towards the guest with a small TCP of its own (stop-and-wait, or windowed for a client
// that asked for it), and carried over one ordinary host TCP connection each. This is the
// table of sessions and the routing of the guest's segments; the session record is in
// tcp_session.h, the two senders in stop_and_wait_sender.h and windowed_sender.h. The
// theory of operation is atop tcp_relay.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "netcore/bytes.h"
#include "netcore/part.h"
#include "netcore/transport.h"
#include "netcore/types.h"
#include "platform/platform.h"
#include "relay/session_table.h"
#include "relay/stop_and_wait_sender.h"
#include "relay/tcp_session.h"
#include "relay/windowed_sender.h"

namespace veskar::relay {

// Starts a session's host connection; platform::startDial unless a test replaces it. The
// completion runs once, on another thread, never inside the call.
using dialFunction = std::function<platform::result<std::shared_ptr<platform::pendingDial>>(
    const platform::dialRequest& request, platform::dialCompletion done)>;

// At most this many sessions per gateway, counting those still dialing. A finished session
// (see finishedTCP, tcp_session.h) is filed too, but gives way to a new one when the table is full.
inline constexpr std::size_t tcpSessionLimit = 16;
// The same for a client that asked for lasting sessions: room for a browser, whose page may
// open dozens of connections at once and keeps some open for minutes.
inline constexpr std::size_t tcpLastingSessionLimit = 256;
// The whole connect to a destination must finish within this.
inline constexpr std::chrono::seconds tcpDialTimeout{15};
// The kernel's send and receive buffers of each session's host socket (and of each host
// client's connection to a forwarded port), each; Linux doubles it, the other half being its
// bookkeeping. Left to the system, a buffer grows with the connection to several MiB and
// keeps that size while the guest stops reading; fixed at this, a held session costs the
// kernel at most about 512 KiB. Why not smaller: one session moves at most its window (about
// half the receive buffer) per round trip of the host's path; this keeps a download at some
// 1.3 MB/s or more up to a 100 ms round trip, about what a browser guest takes in, where
// 64 KiB would halve that (docs/reliability.md). It is below a stock Linux's rmem_max, which
// would cap it.
inline constexpr std::size_t tcpSocketBuffer = 128 * 1024;
// One write of the guest's data to the host may take this long before the session drops.
inline constexpr std::chrono::seconds tcpWriteTimeout{5};
// A session that has heard nothing from the guest for more than this ends, unless the operator
// chose another limit (tcpOptions::idle).
inline constexpr std::chrono::seconds tcpIdleLimit{120};
// The idle limits of lasting sessions: an established one (connected, answered, neither
// direction ended) lives 2 h 4 min without a segment, as RFC 5382 asks of a NAT (a guest's
// keepalive starts after two hours); every other state (dialing, handshake, half-closed,
// finished) 4 min, two maximum segment lifetimes.
inline constexpr std::chrono::seconds tcpEstablishedIdle{2 * 3600 + 4 * 60};
inline constexpr std::chrono::seconds tcpTransitoryIdle{4 * 60};
// The host data that all lasting sessions of one guest may hold together, queued and in
// flight. One session at full speed holds its own bound (tcpWindowedHoldLimit, 172,800
// bytes), so 4 MiB keeps some two dozen downloads at full speed at once, while a guest with
// 256 sessions of flooding destinations holds 4 MiB rather than 44 MB, and a hundred guests
// fit in well under a gigabyte. A session holding less than tcpSessionHoldFloor may always read
// so that one busy download never starves a quiet connection.
inline constexpr std::size_t tcpGuestHoldLimit = std::size_t{4} * 1024 * 1024;
inline constexpr std::size_t tcpSessionHoldFloor = 8192;
// The acknowledgement of the guest's data in order may wait this long for more of it (a
// session with tcpOptions::ackDelay; see tcp_relay.cpp)...
inline constexpr std::chrono::milliseconds tcpDelayedAck{2};
// ...unless eight full segments' worth is unacknowledged, which is acknowledged at once. An
// emulated guest that uploads is held by its own processor, and every acknowledgement costs it
// an interrupt and, with a writer of small pieces, a small segment of its own (see
// tcp_relay.cpp); at eight segments the gateway's window of 65535 still sees five or more
// acknowledgements per window.
inline constexpr std::size_t tcpDelayedAckBytes = 8 * tcpWindowedMSS;

// A connection into the guest (a forwarded port) sends its SYN this many times, a
// retransmission time-out apart, before it gives up and closes the host client's connection.
inline constexpr int tcpForwardSYNs = 3;
// Host clients' connections take at most this share of the guest's table (at least one
// place), so that a flood of them never leaves the guest's own connections without room.
inline constexpr std::size_t tcpForwardShareDivisor = 2;
// The source ports of connections into the guest that come from the gateway's own address.
inline constexpr std::uint16_t tcpForwardFirstPort = 49152;

// What a gateway's TCP relay offers its guest; the default is the stop-and-wait relay.
struct tcpOptions {
    bool windowed = false;  // the client asked for the windowed sender (see docs/)
    // Zero acknowledges every segment of the guest's data at once; more lets the
    // acknowledgement of a windowed session wait (the gateway gives windowed sessions
    // tcpDelayedAck). The stop-and-wait sender never delays.
    std::chrono::microseconds ackDelay{0};
    // The idle limit of an established session (connected, answered, neither direction
    // ended), and of every other state; zero: never. The operator's --tcp-idle sets both.
    std::chrono::seconds idle{tcpIdleLimit};
    std::chrono::seconds transitoryIdle{tcpIdleLimit};
    // Lasting sessions (a client that asked): refusals and drops reset the guest's connection,
    // and a segment of no session is answered with a reset, as RFC 9293 has a closed port do.
    bool resets = false;
    std::size_t sessionLimit = tcpSessionLimit;
    // The host data all sessions together may hold (tcpGuestHoldLimit); zero: no bound but
    // each session's own.
    std::size_t guestHoldLimit = 0;
};

// The TCP relay of one gateway: its table of sessions and the operations on it. Everything
// runs with the gateway's lock held, but for the background tasks, which take it themselves.
// The operator's line (--verbose) for a session that ends other than by its own close.
void noticeDrop(const netcore::partLink& link, const netcore::sessionKey& key,
                std::string_view why);

class tcpRelay final : public netcore::tcpPart {
  public:
    tcpRelay(netcore::partLink& link, dialFunction dial, tcpOptions options = {});

    void segment(const packetIP& packet, const netcore::tcpSegment& tcp) override {
        handleTCP(packet, tcp);
    }
    void sweep(timePoint now) override;
    void close() override;
    // Files a session for a host client's connection and sends the guest a SYN for it
    // (tcp_forward.cpp); false when refused: the gateway closed, the table or the share of
    // forwarded connections full.
    bool forwarded(std::shared_ptr<platform::tcpStream> conn, const platform::tcpEndpoint& client,
                   std::uint16_t guestPort) override;

    // The sessions by key, guarded by the gateway's lock.
    sessionTable<tcpSession> sessions;

    // ---- Operations called with the gateway's lock held ----
    void handleTCP(const packetIP& packet, const netcore::tcpSegment& tcp);
    // Files a new session for the guest's SYN and starts its dial to the key's remote end,
    // unless refused.
    void open(const sessionKey& key, const netcore::tcpSegment& syn);
    // Drops the finished session idle longest, to make room; false when none is finished.
    bool evict();
    // A bare ACK with the session's numbers, never tracked by a sender.
    void sendACK(tcpSession& session);
    void flushTCP(tcpSession& session);
    void dropTCP(const sessionKey& key);
    // Drops a session that still matters to the guest (a failed dial, a destination's reset, an
    // idle or resend limit, the gateway's close) and, for a relay with tcpOptions::resets, sends
    // the guest an RST for it first: RST|ACK at seq (0 before the SYN|ACK) acknowledging all
    // the guest sent.
    void resetTCP(const sessionKey& key);
    // An RST to the guest with these numbers (flags RST, or RST|ACK with ack).
    void sendReset(const sessionKey& key, std::uint32_t seq, std::optional<std::uint32_t> ack);
    // The host data all sessions hold, as last counted (see recount).
    std::size_t held() const { return held_; }

    const tcpOptions options;

  private:
    // A segment of a filed session.
    void continueSession(tcpSession& session, const netcore::tcpSegment& tcp);
    // ---- The dial's outcome
    // On the dialer's thread: files the outcome in dialed_ and makes sure that the dial task
    // runs, without the gateway's lock.
    void dialed(const sessionKey& key, std::shared_ptr<tcpSession> session,
                platform::result<std::shared_ptr<platform::tcpStream>> outcome);
    // With the gateway's lock held: hands every filed outcome to connectTCP; for the dial task
    // (which then ends, dialTask), the sweep and the close.
    void takeDialed(bool dialTask);
    // With the gateway's lock held: the session connects (SYN|ACK, reader) or goes.
    void connectTCP(const sessionKey& key, const std::shared_ptr<tcpSession>& session,
                    platform::result<std::shared_ptr<platform::tcpStream>> dialed);
    // ---- Connections into the guest (tcp_forward.cpp), with the gateway's lock held ----
    // The guest's segment to a session whose SYN it has not answered yet.
    void answerOpening(const std::shared_ptr<tcpSession>& session, const netcore::tcpSegment& tcp);
    // Resends the SYN, or gives up after tcpForwardSYNs; false when the session went.
    bool sweepOpening(const sessionKey& key, tcpSession& session, timePoint now);
    void sendSYN(tcpSession& session);
    // The next source port of a host client that the guest sees as the gateway (forwardKey).
    std::uint16_t nextForwardPort_ = tcpForwardFirstPort;
    // ---- Background tasks: run on threads of their own and take the gateway's lock themselves
    void readTCP(sessionKey key, std::shared_ptr<tcpSession> session);
    // Sends the delayed acknowledgements as they fall due; runs while the gateway is open
    // and has sessions.
    void ackTimerTask();
    // Whether the acknowledgement of data just taken in order may wait (and then arms the
    // timer), with the gateway's lock held.
    bool delayAck(tcpSession& session, std::size_t bytes);
    // A refused SYN, answered with RST|ACK for a relay with tcpOptions::resets.
    void refuseSYN(const sessionKey& key, const netcore::tcpSegment& syn);
    // Brings held_ up to date with what the session's sender holds now, and wakes the readers
    // that wait for the guest's bound when it has fallen far enough.
    void recount(tcpSession& session);
    // Wakes every reader that waits for the guest's bound once a quarter of it is free.
    void wakeGuestReaders();
    // What the session's reader may read now: its sender's room within the guest's bound.
    std::size_t readerRoom(const tcpSession& session);
    // Resends what a sender's own retransmission time-out says is due, as it falls due (on
    // the gateway's clock); runs while the gateway is open and has sessions.
    void resendTimerTask();
    // Starts or wakes that task for a session whose sender times resends, with the lock held.
    void armResend(const tcpSession& session);

    netcore::partLink& link_;
    const dialFunction dial_;
    tcpOutput output_;
    // The delayed acknowledgements' timer, guarded by the gateway's lock: whether its task runs,
    // and whether it waits with nothing due (only then does a newly delayed one need to wake it).
    bool ackTimerRunning_ = false;
    bool ackTimerIdle_ = false;
    std::condition_variable ackTimer_;
    // Dial outcomes on their way from the dialer's thread to connectTCP, and whether the dial
    // task runs to take them. dialedMu_ is taken inside the gateway's lock, never around it.
    struct dialOutcome {
        sessionKey key;
        std::shared_ptr<tcpSession> session;
        platform::result<std::shared_ptr<platform::tcpStream>> outcome;
    };
    std::mutex dialedMu_;
    std::vector<dialOutcome> dialed_;
    bool dialTaskRunning_ = false;
    // The host data all sessions hold (the sum of their `counted`), and whether a reader
    // waits because the guest's bound is reached; guarded by the gateway's lock.
    std::size_t held_ = 0;
    std::size_t reserved_ = 0;  // set aside for the reads under way
    bool guestFull_ = false;
    // The resend timer, likewise.
    bool resendTimerRunning_ = false;
    bool resendTimerIdle_ = false;
    std::condition_variable resendTimer_;
};

}  // namespace veskar::relay
