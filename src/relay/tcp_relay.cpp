// The TCP relay: the guest's TCP connections, terminated here and carried over host TCP.
// This file is the table of sessions, the routing of the guest's segments (whose headers the
// core has parsed and checked once: netcore::tcpSegment) and the background tasks; the
// session record and tcpOutput, through which segments go to the guest, are in
// tcp_session.*, the two senders in stop_and_wait_sender.* and windowed_sender.*.
//
// Theory of operation
//
// States. A session is filed in tcpRelay::sessions under its key from the guest's first SYN
// until dropTCP removes it. While filed it is
//   dialing    not connected: connectTCP is opening the host connection; the guest's
//              segments only refresh `last`, and nothing has been sent to the guest;
//   handshake  connected, the SYN|ACK unacknowledged, not ready;
//   open       connected and ready: the guest answered the handshake.
// There is no closing state. Each direction ends by itself: the guest's FIN half-closes
// the host connection, the host's end of stream becomes a FIN|ACK to the guest once all
// queued data has gone. A session is finished (finishedTCP) once both directions have ended
// and been acknowledged: guestDone (its FIN taken in order), finSent with nothing unacknowledged,
// nothing queued. It stays filed, so that late retransmissions of the guest's FIN are still
// answered, until the guest resets it, it has been silent for more than tcpIdleLimit, or it
// gives way: to a SYN without ACK on its own key (the port reused for a new connection),
// or, when the table is full, to a SYN for a new key (evict drops the finished session
// idle longest). Sessions dialing, in the handshake, open or half-closed never give way: a
// 17th SYN finds no room while 16 of them are filed (tcpOptions::sessionLimit). By default
// nothing ever sends the guest an RST: refusals, failed dials and drops are silent towards it
// (the operator may ask for a line about each, through the link's notice).
//
// Lasting sessions (tcpOptions::resets, for a client that asked). A refused SYN, a failed dial
// and one that could not start (the process's dials all in progress, no descriptor) are
// answered with RST|ACK at 0 acknowledging the SYN, as a closed port answers, so the
// guest's connect() fails within a round trip; a session dropped for any reason but its own
// end (the guest's reset, a finished record going) is reset at session.seq acknowledging all
// the guest sent (resetTCP); and a segment of no session is answered as RFC 9293's closed
// state does (RST at its acknowledgement number, or RST|ACK at 0 acknowledging it). That
// last rule also settles the challenge ACK (RFC 5961) of a guest whose window our reset hit
// but not at its exact next number. A reset is never answered, and every reset answers one of
// the guest's own segments or connections. The idle limit then depends on the state:
// tcpOptions::idle for an established session, transitoryIdle for the rest.
//
// Senders. What goes to the guest, when, and how loss is repaired is the session's sender
// (tcpSender), chosen at the SYN (open) and fixed for the session's life: the stop-and-wait sender
// for every client, unless the client asked for the windowed one in its hello and the relay
// was made with tcpOptions::windowed. Everything else (the handshake, the guest's data to
// the host, the states, limits, idle times, policy, silence) is the relay's and the same for
// both. Towards the host the guest's data is written at once, in order only: a segment whose
// sequence number is not the one expected (a repeat, an overlap, a gap) is discarded and
// answered with an ACK of what was received so far. Every step that can make a segment
// sendable ends in flushTCP before the lock is released, so a ready session never sits idle
// with data queued and room to send it.
//
// Delayed acknowledgements. By default every segment of the guest's data is acknowledged at
// once. A relay made with tcpOptions::ackDelay (the gateway gives it to windowed sessions)
// lets the acknowledgement of data taken in order wait, because each acknowledgement costs an
// emulated guest an interrupt and a pass through its stack, and a guest that writes in small
// pieces sends one small segment per acknowledgement (Nagle) instead of gathering them into
// full ones. It waits until tcpDelayedAckBytes are unacknowledged (eight full segments: a
// stretch acknowledgement, as a receiver that coalesces segments sends, where RFC 9293 asks for
// one every two; guest stacks grow their congestion windows by what is acknowledged, not by
// the count of acknowledgements), until ackDelay has passed since the first of them (ackDue,
// real time, as the write deadlines), or until any segment goes to the guest, since every
// segment carries the acknowledgement (unacknowledged and ackDue are cleared in
// tcpOutput::emit). Data out of order, a FIN and everything else are answered at once as
// before. The data itself is written to the host at once either way; only the acknowledgement
// waits.
//
// Stop-and-wait. At most one segment that consumes sequence space (SYN|ACK, a data chunk,
// FIN|ACK) is outstanding, as the sender's `pending`, which its sendTCP records. The next one
// goes only after the guest's acknowledgement number has reached pending.end, compared by
// signed 32-bit difference so that the sequence space may wrap. Bare ACKs (the relay's
// sendACK) are not tracked. Segments carry no options and
// the fixed window of 8192; the guest's window and options are not looked at. The queue holds
// chunks of at most tcpChunkSize bytes.
//
// Windowed. The SYN|ACK announces an MSS of 1460 and every segment a window of 65535, so the
// guest sends full segments, several at a time. Towards the guest:
//   - segments carry up to `mss` bytes: the MSS of the guest's SYN (536 without one), never
//     below 536 nor above 1460. The reader cuts what it reads at that size (topping up a
//     short last chunk first), so the queue holds segments ready to go;
//   - in flight: `flight` holds every segment sent and not yet wholly acknowledged, oldest
//     first, each a copy of the segment as built; they are contiguous from `una` (the oldest
//     unacknowledged number) to session.seq. flushTCP sends queued segments while their data
//     fits both in the guest's window (as last taken, capped at tcpFlightCap) less the data
//     in flight, and in the congestion window `cwnd` less `pipe` (the data in flight not
//     presumed lost). A window narrower than the next segment gets what fits, but only when
//     nothing is in flight, so a guest that opens its window by slivers does not get slivers.
//     The FIN takes a sequence number, so it follows the last queued byte once both windows
//     have room past what is in flight, and waits like data while they have none. Of the
//     segments one flushTCP sends, only the last carries PSH: a receiver that coalesces
//     segments (Linux's GRO) ends a run at a PSH, so with PSH on every segment it would take
//     and acknowledge each one alone;
//   - acknowledgements: a number in (una, session.seq] moves una, releases every segment it
//     covers wholly and takes the segment's window (a window smaller than what is in flight
//     only stops new sending; nothing sent is taken back). A number equal to una only takes
//     the window. Any other number (old, or beyond anything sent) is ignored, window and all:
//     nothing the guest says can release data it was never sent;
//   - congestion control (RFC 5681, NewReno of RFC 6582), in bytes. cwnd starts at RFC 5681's
//     initial window (three segments of 1460, four of 536), so the first flight fits the
//     receive ring of an emulated card that a whole 64 KiB window overflows. Below `ssthresh`
//     (slow start) every acknowledgement of new data adds what it acknowledged, at most two
//     segments (RFC 3465); at or above it (congestion avoidance) one segment is added per
//     cwnd's worth acknowledged. The handshake's sequence number grows nothing. Three
//     duplicate acknowledgements in a row (bare, una, same window, data in flight; fewer
//     when fewer than four segments are in flight and nothing new may follow, RFC 5827),
//     while una is past `recover`, resend the oldest segment at once: ssthresh becomes half
//     the data in flight (at least two segments), cwnd ssthresh plus three segments,
//     `recover` the highest number sent, and a fast recovery begins. In it each further
//     duplicate adds a segment to cwnd (one has left the network); a partial acknowledgement
//     (una still short of recover) resends the new oldest segment unless it went again
//     already, and takes what it acknowledged off cwnd (adding a segment back for a whole
//     one); the acknowledgement that reaches recover ends it, with cwnd ssthresh or the
//     flight plus one segment, whichever is less. Outside a recovery, the first two
//     duplicates each let one new segment past cwnd (limited transmit, RFC 3042). A time-out
//     (below) halves ssthresh the same way at a segment's first time-out and holds it at its
//     next ones (a time-out with no data in flight, of the SYN|ACK or the FIN alone, leaves
//     it), sets cwnd to one segment, ends any recovery, sets recover to the highest
//     number sent and presumes every segment in flight lost (`lost`, outside pipe): the
//     oldest goes at once, the others go again, oldest first, as acknowledgements open cwnd
//     in slow start, before any new data. Duplicates that come of those resends start no
//     fast recovery, because una has not passed recover;
//   - the retransmission time-out (RFC 6298): `rto` is 1 s until the first round trip is
//     measured; each acknowledgement that releases segments none of which was ever sent twice
//     (Karn's rule) measures one, from the newest of them, into `srtt` and `rttvar`, and sets
//     rto to srtt + max(1 ms, 4 rttvar), at least tcpMinRetransmitTimeout (200 ms) and at
//     most tcpMaxRetransmitTimeout (60 s). The timer runs while anything is in flight: it
//     starts with the first segment sent into an empty flight and again with every
//     acknowledgement of new data (`timerStart`). Once rto has passed it resends the oldest
//     segment, doubles rto (up to its limit: back-off, which only a fresh measurement ends)
//     and starts again. Besides the sweep, the relay's resend timer (resendTimerTask) acts on
//     it as it falls due, on the gateway's clock. Each segment counts the time-outs it has
//     had as the oldest; the one after its tcpMaxResends-th resend drops the session;
//   - what the guest cannot do: cwnd stays between one segment and tcpFlightCap and rto
//     between its floor and its limit, whatever it acknowledges. A segment goes again on the
//     guest's say (fast retransmit, a partial acknowledgement) at most once; every further
//     resend of it waits for a time-out, which backs off. Duplicates start at most one fast
//     retransmission until una passes the highest number sent when it began, and a
//     recovery's resends need una to move. Acknowledgements a byte at a time grow cwnd by a
//     byte each;
//   - a shut window: with data or the FIN waiting, nothing in flight and a window of 0, the
//     sweep sends a bare ACK numbered one below session.seq. The guest cannot accept it and
//     answers with an ACK that carries its window, which reopens the flow if the guest's own
//     window update was lost. Probes are never counted as resends: a guest that answers keeps
//     its session (its segments refresh `last`) however long its window stays shut; one that
//     does not is dropped by the idle limit;
//   - the bound: `held` (queued plus in flight, payload bytes) never exceeds
//     tcpWindowedHoldLimit, 172,800 bytes, the stop-and-wait queue's 128 chunks of 1350. Only
//     the reader adds (at most room() = the limit less held), sending moves bytes from the
//     queue to the flight without changing held, and only acknowledgements lower it. The
//     guest's window and MSS only decide how the bytes are cut and when they go, never how
//     much is kept; the copies of the in-flight segments add their headers (20 bytes each, at
//     most tcpFlightCap / 536 + 2 of them).

// Locks. Everything in a session is guarded by the gateway's lock. handleTCP runs inside frame
// with the lock held, and so does the write of the guest's data to the host, bounded by
// its write deadline (a stalled destination stalls this one gateway for that long, and
// then loses its session). Segments go to the guest under the lock as well.
// The background tasks do their slow part without the lock and take it afterwards; they
// then act only while the gateway is open and the table still maps their key to that very
// record, because the session may have been dropped, and even replaced by a newer session
// under the same key, while they waited. They hold the gateway and the session by
// shared_ptr, so neither is destroyed under them.
//
// Resend timer. A sender with a time-out of its own (resendDue: the windowed one, while it
// has data in flight) starts one task per relay when flushTCP leaves it timing something
// (armResend). The task waits on resendTimer_ with the gateway's lock for the earliest due
// time, measured on the gateway's clock and waited for in real time, has every sender whose
// time has come act (expire) and waits again; it waits idle while nothing is timed, is woken
// when something is, and ends when the gateway closes or its last session goes. A clock that
// stands still (a test's) only makes it wait again: what is due is judged on that clock.
//
// Acknowledgement timer. The first delayed acknowledgement starts one task per relay
// (ackTimerTask), which waits on ackTimer_ with the gateway's lock until the earliest ackDue, sends
// what has fallen due and waits again; it is woken when an acknowledgement is delayed while it
// waits with nothing due, and ends when the gateway closes or its last session goes.
//
// Dial and reader. open starts the new session's dial (through the relay's dial function,
// platform::startDial: every dial of the process waits on the dialer's one thread, so a dial
// costs a descriptor and no thread). The session holds the dial while it is in progress, and
// dropTCP cancels it, so a session that goes (the guest's RST, the sweep, the gateway's close)
// takes its dial with it at once, socket and all: dials in flight are exactly the dialing
// sessions, at most the guest's table and platform::dialLimit in the process. The
// dialer's thread serves every gateway and must never wait for one gateway's lock (held, at
// worst, for a write's whole deadline), so the dial's completion only files the outcome in
// dialed_ and makes sure that the relay's dial task runs; that task takes the gateway's lock
// and hands each outcome to connectTCP. A cancelled dial's outcome is not filed at all: its
// session is gone. connectTCP, if the session is still filed, records the connection, has the
// sender send the SYN|ACK and starts readTCP, the session's only reader, on a thread of its own.
// The reader reads the host into its one buffer, has the sender cut what it got into chunks and
// queue them, and flushes. The host's end of stream sets hostDone; any other read error drops the
// session. dropTCP closes the host connection, which makes a blocked read fail at once; a
// reader that then finds its session gone simply ends.
//
// Backpressure. The guest takes the host's data far slower than a destination on a fast
// network can send. Rather than drop a session whose queue would overflow, the reader does
// not read from the host while its sender has no room (sender->room()): for the stop-and-wait
// sender, while the queue lacks room for all that one read can add (tcpChunksPerRead chunks);
// for the windowed one, while the session holds its whole bound, and then it reads as much as
// there is room for, up to its buffer. The windowed sender wakes it once the session holds
// half its bound (tcpWindowedReaderWake), from the acknowledgement that released the bytes;
// what follows is for the stop-and-wait queue, and holds the same way for bytes. It waits on the
// session's condition variable with the gateway's lock, so the lock is free while it waits;
// flushTCP signals it when the queue has drained to tcpReaderWake chunks (half of it), so that one
// wake-up is followed by reads back to back until the queue is full again, and dropTCP when the
// session goes (which covers the gateway's close). Both signal with the lock held and the reader
// tests its condition under the same lock, so no signal falls between the test and the wait; a
// waiting reader found the queue above tcpQueueLimit - tcpChunksPerRead, and chunks leave it one at
// a time, so the queue passes tcpReaderWake before it can be empty. Meanwhile the host connection's
// receive buffer fills and the host's own TCP flow control slows the destination down. Only the
// reader adds to the queue, so a session holds at most tcpQueueLimit chunks plus the one read
// buffer, and a destination that floods is slowed, never dropped. With tcpOptions::guestHoldLimit
// (lasting sessions) the readers of all sessions together hold at most that much as well
// (held_, each session's `counted` of its sender's holding()); a reader sets aside what it may
// read in reserved_ before it reads without the lock, so that readers reading at once cannot
// overrun it, and a session under tcpSessionHoldFloor may always read, so that no session
// starves behind the others. Readers that wait for the bound are woken together once a
// quarter of it is free (wakeGuestReaders, from acknowledgements and drops).
//
// Retransmission. The one-second sweep asks the sender. The stop-and-wait one resends its
// stored pending segment, byte for byte (only the IPv4 header around it is new), once it has
// waited more than tcpRetransmitTimeout; after tcpMaxResends resends the next time-out drops
// the session. The windowed one resends its oldest segment, byte for byte as well, at its
// own measured time-out (see above), which the sweep and the resend timer both check.
// The same pass drops sessions idle for more than tcpIdleLimit (or the limits of
// tcpOptions::idle and transitoryIdle, where zero keeps them however long they are silent). All
// times come from the gateway's clock.
#include "relay/tcp_relay.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "netcore/bytes.h"
#include "netcore/packets.h"
#include "netcore/part.h"
#include "netcore/policy.h"
#include "netcore/transport.h"
#include "netcore/types.h"
#include "netcore/wire.h"
#include "platform/platform.h"
#include "relay/stop_and_wait_sender.h"
#include "relay/tcp_session.h"
#include "relay/windowed_sender.h"

namespace veskar::relay {
// The wire layout and policy of the core, used throughout.
using namespace netcore;

void noticeDrop(const partLink& link, const sessionKey& key, std::string_view why) {
    link.notice(noticeKind::droppedSession,
                "TCP session " + key.text() + " dropped: " + std::string(why));
}

namespace {

void noticeUnacknowledged(const partLink& link, const sessionKey& key) {
    noticeDrop(
        link, key,
        "the guest acknowledged nothing after " + std::to_string(tcpMaxResends) + " resends");
}

}  // namespace

void tcpRelay::handleTCP(const packetIP& packet, const tcpSegment& tcp) {
    const sessionKey key{packet.src, tcp.sport, packet.dst, tcp.dport};
    auto found = sessions.find(key);

    if (tcp.has(tcpRST)) {
        // While the gateway's own SYN is unanswered, only a reset that acknowledges it counts.
        if (found != sessions.end() &&
            (!found->second->opening ||
             (tcp.has(tcpACK) && tcp.ack == found->second->opening->isn + 1))) {
            dropTCP(key);
        }
        return;
    }

    // A new SYN on the key of a finished session is a new connection that reuses the port
    // (a rebooted guest, a stack that counts its ports up from a fixed base): the old one
    // has nothing left to say, so it makes way instead of swallowing the SYN as its own.
    const bool freshSYN = tcp.has(tcpSYN) && !tcp.has(tcpACK);
    if (found != sessions.end() && freshSYN && finishedTCP(*found->second)) {
        dropTCP(key);
        found = sessions.end();
    }

    if (found == sessions.end()) {
        if (tcp.has(tcpSYN)) {
            open(key, tcp);
        } else if (options.resets) {
            // A segment of no session (one dropped meanwhile, or from before a reconnect) is
            // answered as a closed port answers it, so that the guest's connection ends now
            // instead of retransmitting into silence.
            if (tcp.has(tcpACK)) {
                sendReset(key, tcp.ack, std::nullopt);
            } else {
                const std::uint32_t length =
                    static_cast<std::uint32_t>(tcp.payload.size()) + (tcp.has(tcpFIN) ? 1 : 0);
                sendReset(key, 0, tcp.seq + length);
            }
        }
        return;  // anything else is not ours
    }

    if (found->second->opening) {
        answerOpening(found->second, tcp);
        return;
    }
    continueSession(*found->second, tcp);
}

void tcpRelay::continueSession(tcpSession& session, const tcpSegment& tcp) {
    // A reference is enough: the one path that drops the session returns at once.
    session.last = link_.now();
    if (!session.connected) {
        return;
    }

    const byteView data = tcp.payload;
    // The acknowledgement field is honoured even without the ACK flag.
    const bool bare = tcp.has(tcpACK) && data.empty() && !tcp.has(tcpSYN) && !tcp.has(tcpFIN);
    if (session.sender->acknowledge(output_, session, guestAck{tcp.ack, tcp.window, bare})) {
        session.ready = true;
        recount(session);
        flushTCP(session);
    }
    if (tcp.has(tcpACK)) {
        session.ready = true;
    }

    if (!data.empty()) {
        bool delayed = false;
        if (tcp.seq == session.recv) {
            session.recv += static_cast<std::uint32_t>(data.size());
            session.conn->setWriteDeadline(platform::now() + tcpWriteTimeout);
            if (auto err = session.conn->write(data.span())) {
                const sessionKey key = session.key;  // the session goes with the drop
                noticeDrop(link_, key, "writing to the host failed: " + err.text());
                resetTCP(key);
                return;
            }
            delayed = delayAck(session, data.size());
        }
        // Out of order data is not kept: the ACK tells the guest what to send again.
        if (!delayed) {
            sendACK(session);
        }
    }

    if (tcp.has(tcpFIN)) {
        if (session.recv == tcp.seq + static_cast<std::uint32_t>(data.size())) {
            session.recv += 1;
            session.guestDone = true;
        }
        sendACK(session);
        // The guest is done sending either way; the host hears it as end of stream.
        (void)session.conn->shutdownWrite();
    }

    flushTCP(session);
}

tcpRelay::tcpRelay(netcore::partLink& link, dialFunction dial, tcpOptions options)
    : options(options), link_(link), dial_(std::move(dial)), output_(link) {}

bool tcpRelay::delayAck(tcpSession& session, std::size_t bytes) {
    if (options.ackDelay.count() <= 0 || !options.windowed) {
        return false;
    }
    session.unacknowledged += bytes;
    if (session.unacknowledged >= tcpDelayedAckBytes) {
        return false;
    }
    if (!session.ackDue) {
        session.ackDue = platform::now() + options.ackDelay;
    }
    if (!ackTimerRunning_) {
        // The task holds the gateway, and with it this relay, for as long as it runs.
        if (platform::startThread([self = link_.keepAlive(), this] { ackTimerTask(); })) {
            return false;  // no timer: acknowledged at once, as without the delay
        }
        ackTimerRunning_ = true;
    } else if (ackTimerIdle_) {
        ackTimer_.notify_one();
    }
    return true;
}

void tcpRelay::ackTimerTask() {
    std::unique_lock lock(link_.mutex());
    for (;;) {
        if (link_.closed() || sessions.empty()) {
            ackTimerRunning_ = false;
            return;
        }
        std::optional<platform::timePoint> earliest;
        for (const auto& [key, session] : sessions) {
            if (session->ackDue && (!earliest || *session->ackDue < *earliest)) {
                earliest = session->ackDue;
            }
        }
        if (!earliest) {
            ackTimerIdle_ = true;
            ackTimer_.wait(lock);
            ackTimerIdle_ = false;
            continue;
        }
        const platform::timePoint now = platform::now();
        if (*earliest > now) {
            ackTimer_.wait_until(lock, *earliest);
            continue;
        }
        for (const auto& [key, session] : sessions) {
            if (session->ackDue && *session->ackDue <= now) {
                sendACK(*session);  // every segment to the guest clears ackDue
            }
        }
    }
}

void tcpRelay::open(const sessionKey& key, const tcpSegment& syn) {
    const ipv4Address& destination = key.dst;
    const std::uint16_t port = key.dport;
    if (!link_.allowPrivate() && isPrivate(byteView(destination))) {
        link_.notice(noticeKind::refusedDestination,
                     "TCP connection " + key.text() +
                         " refused: not a public address (private, loopback, LAN or special "
                         "purpose); --allow-private lifts this, for controlled testing only");
        refuseSYN(key, syn);
        return;
    }
    std::array<std::uint8_t, 4> isn{};
    if (platform::secureRandom(isn)) {
        return;  // without an unpredictable initial number the SYN stays unanswered
    }
    if (sessions.size() >= options.sessionLimit && !evict()) {
        link_.notice(noticeKind::droppedSession,
                     "TCP connection " + key.text() + " not opened: all " +
                         std::to_string(options.sessionLimit) +
                         " sessions of this guest are in use, none finished");
        refuseSYN(key, syn);
        return;  // every filed session is still in use
    }
    auto session = std::make_shared<tcpSession>();
    session->key = key;
    session->seq = byteView(isn).u32(0);
    session->recv = syn.seq + 1;
    session->last = link_.now();
    if (options.windowed) {
        session->sender = std::make_unique<windowedSender>(syn.mss, syn.window);
    } else {
        session->sender = std::make_unique<stopAndWaitSender>();
    }
    sessions.emplace(key, session);
    // The completion holds the gateway, and with it this relay, until it has run.
    auto started = dial_(platform::dialRequest{destination, port, tcpDialTimeout, tcpSocketBuffer},
                         [self = link_.keepAlive(), this, key,
                          session](platform::result<std::shared_ptr<platform::tcpStream>> outcome) {
                             dialed(key, session, std::move(outcome));
                         });
    if (!started) {
        // Not even tried (too many dials in progress, no descriptor). A lasting session is
        // reset, as after a failed dial; any other stays silent, and the guest's next SYN
        // tries again.
        sessions.erase(key);
        link_.notice(noticeKind::droppedSession,
                     "TCP connection " + key.text() + " not opened: " + started.error().text());
        refuseSYN(key, syn);
        return;
    }
    session->dial = std::move(*started);
}

bool tcpRelay::evict() {
    // The finished session that has been idle longest: a guest that opens connection after
    // connection leaves a trail of them, and the oldest is the one least likely to be missed.
    auto oldest = sessions.end();
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if (finishedTCP(*it->second) &&
            (oldest == sessions.end() || it->second->last < oldest->second->last)) {
            oldest = it;
        }
    }
    if (oldest == sessions.end()) {
        return false;
    }
    const sessionKey key = oldest->first;  // a copy: dropTCP erases the original
    dropTCP(key);
    return true;
}

void tcpRelay::refuseSYN(const sessionKey& key, const tcpSegment& syn) {
    if (options.resets) {
        sendReset(key, 0, syn.seq + 1);
    }
}

void tcpRelay::sendReset(const sessionKey& key, std::uint32_t seq,
                         std::optional<std::uint32_t> ack) {
    // From the remote end to the guest, as every segment of the session; no window, no data.
    const std::span<std::uint8_t> out =
        link_.startReply(key.dst, key.src, protoTCP, tcpHeaderBytes);
    if (out.empty()) {
        return;
    }
    const std::uint8_t flags = ack ? tcpRST | tcpACK : tcpRST;
    putTCPWith(out.subspan(ethernetHeaderBytes + ipv4HeaderBytes), key.dst, key.src, key.dport,
               key.sport, seq, ack.value_or(0), flags, 0, {}, {});
    link_.sendRaw(byteView(out));
}

void tcpRelay::resetTCP(const sessionKey& key) {
    auto found = sessions.find(key);
    if (found == sessions.end()) {
        return;
    }
    if (options.resets) {
        const tcpSession& session = *found->second;
        // Before the SYN|ACK the guest knows no sequence number of this side: a reset of an
        // attempt carries 0 and acknowledges the SYN, as a closed port's does.
        // The gateway's own SYN, unanswered, took its number: the reset follows it.
        sendReset(key, session.connected || session.opening ? session.seq : 0, session.recv);
    }
    dropTCP(key);
}

void tcpRelay::recount(tcpSession& session) {
    const std::size_t now = session.sender->holding(session);
    held_ = held_ - session.counted + now;
    session.counted = now;
    wakeGuestReaders();
}

void tcpRelay::wakeGuestReaders() {
    // Readers waiting for the guest's bound are woken together once a quarter of it is free,
    // not at every acknowledgement.
    if (guestFull_ && held_ <= options.guestHoldLimit - options.guestHoldLimit / 4) {
        guestFull_ = false;
        for (const auto& [key, other] : sessions) {
            other->room.notify_all();
        }
    }
}

std::size_t tcpRelay::readerRoom(const tcpSession& session) {
    const std::size_t room = session.sender->room(session);
    if (options.guestHoldLimit == 0 || room == 0) {
        return room;
    }
    const std::size_t taken = held_ + reserved_;
    std::size_t allowed = taken < options.guestHoldLimit ? options.guestHoldLimit - taken : 0;
    if (session.counted < tcpSessionHoldFloor) {
        allowed = std::max(allowed, tcpSessionHoldFloor - session.counted);
    }
    if (allowed == 0) {
        guestFull_ = true;
    }
    return std::min(room, allowed);
}

void tcpRelay::sendACK(tcpSession& session) {
    (void)output_.emit(session, session.seq, tcpACK, {}, {});
}

void tcpRelay::flushTCP(tcpSession& session) {
    if (link_.closed() || !session.connected || !session.ready) {
        return;
    }
    session.sender->flush(output_, session);
    armResend(session);
}

void tcpRelay::armResend(const tcpSession& session) {
    if (!session.sender->resendDue()) {
        return;
    }
    if (!resendTimerRunning_) {
        // The task holds the gateway, and with it this relay, for as long as it runs. Without
        // it the one-second sweep still resends.
        if (!platform::startThread([self = link_.keepAlive(), this] { resendTimerTask(); })) {
            resendTimerRunning_ = true;
        }
    } else if (resendTimerIdle_) {
        resendTimer_.notify_one();
    }
}

void tcpRelay::resendTimerTask() {
    std::unique_lock lock(link_.mutex());
    for (;;) {
        if (link_.closed() || sessions.empty()) {
            resendTimerRunning_ = false;
            return;
        }
        std::optional<timePoint> earliest;
        for (const auto& [key, session] : sessions) {
            const std::optional<timePoint> due = session->sender->resendDue();
            if (due && (!earliest || *due < *earliest)) {
                earliest = due;
            }
        }
        if (!earliest) {
            resendTimerIdle_ = true;
            resendTimer_.wait(lock);
            resendTimerIdle_ = false;
            continue;
        }
        // Due times are on the gateway's clock, which a test may hold still: the wait is the
        // distance on that clock, in real time, and what is due is judged on it afterwards.
        const timePoint now = link_.now();
        if (*earliest > now) {
            resendTimer_.wait_for(lock, *earliest - now);
            continue;
        }
        for (auto it = sessions.begin(); it != sessions.end();) {
            tcpSession& session = *it->second;
            const sessionKey key = it->first;
            ++it;  // dropTCP below removes only this entry, so the next one stays valid
            if (!session.sender->expire(output_, session, now)) {
                noticeUnacknowledged(link_, key);
                resetTCP(key);
            }
        }
    }
}

void tcpRelay::dropTCP(const sessionKey& key) {
    auto found = sessions.find(key);
    if (found == sessions.end()) {
        return;
    }
    std::shared_ptr<tcpSession> session = std::move(found->second);
    sessions.erase(found);
    if (session->dial) {
        session->dial->cancel();  // a dial still in progress ends here, its socket closed
        session->dial.reset();
    }
    held_ -= session->counted;
    session->counted = 0;
    wakeGuestReaders();
    if (session->conn) {
        session->conn->close();
    }
    session->room.notify_all();
    if (sessions.empty()) {
        ackTimer_.notify_one();  // a timer task ends with the last session
        resendTimer_.notify_one();
    }
}

void tcpRelay::sweep(timePoint now) {
    takeDialed(false);  // outcomes whose dial task could not start
    for (auto it = sessions.begin(); it != sessions.end();) {
        tcpSession& session = *it->second;
        const sessionKey key = it->first;
        ++it;  // dropTCP below removes only this entry, so the next one stays valid
        // Established: connected, answered, neither direction ended.
        const bool established = session.connected && session.ready && !session.guestDone &&
                                 !session.hostDone && !session.finSent;
        if (session.opening) {
            (void)sweepOpening(key, session, now);
            continue;
        }
        const std::chrono::seconds limit = established ? options.idle : options.transitoryIdle;
        if (limit.count() > 0 && now - session.last > limit) {
            // A finished session idling out is the normal end of its record.
            if (finishedTCP(session)) {
                dropTCP(key);
                continue;
            }
            noticeDrop(link_, key,
                       "nothing from the guest for " + std::to_string(limit.count()) + " s");
            resetTCP(key);
            continue;
        }
        if (!session.sender->sweep(output_, session, now)) {
            noticeUnacknowledged(link_, key);
            resetTCP(key);
        }
    }
}

void tcpRelay::close() {
    while (!sessions.empty()) {
        const sessionKey key = sessions.begin()->first;  // a copy: dropTCP erases the original
        if (finishedTCP(*sessions.begin()->second)) {
            dropTCP(key);
        } else {
            resetTCP(key);
        }
    }
    takeDialed(false);  // connections that came in meanwhile close now, not with the relay
}

void tcpRelay::dialed(const sessionKey& key, std::shared_ptr<tcpSession> session,
                      platform::result<std::shared_ptr<platform::tcpStream>> outcome) {
    if (!outcome && outcome.error().kind() == platform::errorKind::closed) {
        return;  // cancelled by dropTCP: the session is gone already
    }
    {
        std::lock_guard lock(dialedMu_);
        dialed_.push_back({key, std::move(session), std::move(outcome)});
        if (dialTaskRunning_) {
            return;
        }
        dialTaskRunning_ = true;
    }
    // The task holds the gateway, and with it this relay, for as long as it runs.
    if (platform::startThread([self = link_.keepAlive(), this] {
            std::lock_guard lock(link_.mutex());
            takeDialed(true);
        })) {
        // No thread: the sweep takes the outcomes, within a second.
        std::lock_guard lock(dialedMu_);
        dialTaskRunning_ = false;
    }
}

void tcpRelay::takeDialed(bool dialTask) {
    for (;;) {
        std::vector<dialOutcome> batch;
        {
            std::lock_guard lock(dialedMu_);
            if (dialed_.empty()) {
                if (dialTask) {
                    dialTaskRunning_ = false;
                }
                return;
            }
            batch.swap(dialed_);
        }
        for (dialOutcome& d : batch) {
            connectTCP(d.key, d.session, std::move(d.outcome));
        }
    }
}

void tcpRelay::connectTCP(const sessionKey& key, const std::shared_ptr<tcpSession>& session,
                          platform::result<std::shared_ptr<platform::tcpStream>> dialed) {
    session->dial.reset();
    if (!dialed || link_.closed() || !stillFiled(sessions, key, session)) {
        if (dialed) {
            (*dialed)->close();
        }
        // Still filed only after a failed dial: the guest's next SYN starts afresh.
        if (stillFiled(sessions, key, session)) {
            if (!dialed && !link_.closed()) {
                noticeDrop(link_, key, "the host could not be reached: " + dialed.error().text());
            }
            resetTCP(key);
        }
        return;
    }
    session->conn = std::move(*dialed);
    session->connected = true;
    session->sender->open(output_, *session);
    // The reader holds the gateway, and with it this relay, for as long as it runs.
    if (platform::startThread(
            [self = link_.keepAlive(), this, key, session] { readTCP(key, session); })) {
        noticeDrop(link_, key, "no thread to read from the host");
        resetTCP(key);
    }
}

void tcpRelay::readTCP(sessionKey key, std::shared_ptr<tcpSession> session) {
    const std::shared_ptr<platform::tcpStream> conn = session->conn;
    std::vector<std::uint8_t> buffer(tcpReadBuffer);
    std::size_t want = 0;
    for (;;) {
        {
            // Backpressure: read only when the sender has room for what is read.
            std::unique_lock lock(link_.mutex());
            session->room.wait(lock, [&] {
                return link_.closed() || !stillFiled(sessions, key, session) ||
                       readerRoom(*session) > 0;
            });
            if (link_.closed() || !stillFiled(sessions, key, session)) {
                return;
            }
            // Only this reader adds to the queue, so its own room can only grow meanwhile; what
            // it may read is set aside from the guest's bound until the read returns.
            want = std::min(buffer.size(), readerRoom(*session));
            reserved_ += want;  // counted against the guest's bound while the read runs
        }
        auto got = conn->read(std::span(buffer.data(), want));
        std::lock_guard lock(link_.mutex());
        reserved_ -= want;
        if (!got) {
            if (stillFiled(sessions, key, session)) {
                if (got.error().kind() == platform::errorKind::endOfStream) {
                    session->hostDone = true;
                    flushTCP(*session);
                } else {
                    noticeDrop(link_, key, "reading from the host failed: " + got.error().text());
                    resetTCP(key);
                }
            }
            return;
        }
        if (link_.closed() || !stillFiled(sessions, key, session)) {
            continue;  // dropped meanwhile: the closed connection ends the next read
        }
        // The wait above left room for all of it.
        session->sender->take(*session, byteView(buffer).sub(0, *got));
        recount(*session);
        flushTCP(*session);
    }
}

}  // namespace veskar::relay
