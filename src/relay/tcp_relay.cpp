// The TCP relay: the guest's TCP connections, terminated here and carried over host TCP.
//
// Theory of operation
//
// States. A session is filed in gateway::tcp under its key from the guest's first SYN
// until dropTCP removes it. While filed it is
//   dialing    not connected: connectTCP is opening the host connection; the guest's
//              segments only refresh `last`, and nothing has been sent to the guest;
//   handshake  connected, the SYN|ACK pending, not ready;
//   open       connected and ready: the guest answered the handshake.
// There is no closing state. Each direction ends by itself: the guest's FIN half-closes
// the host connection, the host's end of stream becomes a FIN|ACK to the guest once all
// queued data has gone. A session is finished (finishedTCP) once both directions have ended
// and been acknowledged: guestDone (its FIN taken in order), finSent with nothing pending,
// nothing queued. It stays filed, so that late retransmissions of the guest's FIN are still
// answered, until the guest resets it, it has been silent for more than tcpIdleLimit, or it
// gives way: to a SYN without ACK on its own key (the port reused for a new connection),
// or, when the table is full, to a SYN for a new key (evictTCP drops the finished session
// idle longest). Sessions dialing, in the handshake, open or half-closed never give way: a
// 17th SYN finds no room while 16 of them are filed. Nothing ever sends the guest an RST:
// refusals, failed dials and drops are silent.
//
// One segment in flight. Towards the guest the relay is stop-and-wait: at most one
// segment that consumes sequence space (SYN|ACK, a data chunk, FIN|ACK) is outstanding, as
// `pending`. flushTCP sends the next one only after the guest's acknowledgement number has
// reached pending.end, compared by signed 32-bit difference so that the sequence space may
// wrap. Bare ACKs are not tracked. Every step that can make a segment sendable ends in
// flushTCP before the lock is released, so a ready session never sits idle with data
// queued and nothing pending. Towards the host the guest's data is written at once, in
// order only: a segment whose sequence number is not the one expected (a repeat, an
// overlap, a gap) is discarded and answered with an ACK of what was received so far.
//
// Locks. Everything in a session is guarded by gateway::mu. handleTCP runs inside frame
// with the lock held, and so does the write of the guest's data to the host, bounded by
// its write deadline (a stalled destination stalls this one gateway for that long, and
// then loses its session). Segments go to the guest under the lock as well.
// The background tasks do their slow part without the lock and take it afterwards; they
// then act only while the gateway is open and the table still maps their key to that very
// record, because the session may have been dropped, and even replaced by a newer session
// under the same key, while they waited. They hold the gateway and the session by
// shared_ptr, so neither is destroyed under them.
//
// Dial and reader. handleTCP starts one task per new session: connectTCP dials (through
// hooks.dial), then, if the session is still filed, records the connection, sends the SYN|ACK
// and goes on (on the same thread) as readTCP, the session's only reader. The reader reads the
// host into its one buffer, cuts what it got into chunks of at most tcpChunkSize bytes, queues
// them and flushes. The host's end of stream sets hostDone; any other read error drops the
// session. dropTCP closes the host connection, which makes a blocked read fail at once; a
// reader that then finds its session gone simply ends.
//
// Backpressure. The guest takes one chunk per acknowledgement, which is far slower than a
// destination on a fast network can send. Rather than drop a session whose queue would
// overflow, the reader does not read from the host while the queue lacks room for all that
// one read can add (tcpChunksPerRead chunks). It waits on the session's condition variable
// with gateway::mu, so the lock is free while it waits; flushTCP signals it when the queue
// has drained to tcpReaderWake chunks (half of it), so that one wake-up is followed by
// reads back to back until the queue is full again, and dropTCP when the session goes
// (which covers the gateway's close). Both signal with the lock held and the reader tests
// its condition under the same lock, so no signal falls between the test and the wait; a
// waiting reader found the queue above tcpQueueLimit - tcpChunksPerRead, and chunks leave
// it one at a time, so the queue passes tcpReaderWake before it can be empty. Meanwhile the
// host connection's receive buffer fills and the host's own TCP flow control slows the
// destination down. Only the reader adds to the queue, so a session holds at most
// tcpQueueLimit chunks plus the one read buffer, and a destination that floods is slowed,
// never dropped.
//
// Retransmission. The one-second sweep resends the stored pending segment, byte for byte
// (only the IPv4 header around it is new), once it has waited more than
// tcpRetransmitTimeout; after tcpMaxResends resends the next time-out drops the session.
// The same pass drops sessions idle for more than tcpIdleLimit. All times come from
// the gateway's clock.
#include "relay/tcp_relay.h"

#include <algorithm>
#include <array>
#include <vector>

#include "netcore/packets.h"
#include "netcore/policy.h"
#include "netcore/wire.h"

namespace veskar::relay {
// The wire layout, builders and policy of the core, used throughout.
using namespace netcore;

namespace {

// Whether sequence number a is at or after b, in a sequence space that wraps.
bool seqAtOrAfter(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) >= 0;
}

}  // namespace

void tcpRelay::handleTCP(const packetIP& packet) {
    const ByteView segment = packet.payload;
    if (segment.size() < tcpHeaderBytes) {
        return;
    }
    // A header that claims less than the fixed part or more than the segment is garbage.
    const std::size_t headerLength =
        static_cast<std::size_t>(segment.u8(offTcpDataOffset) >> 4) * 4;
    if (headerLength < tcpHeaderBytes || headerLength > segment.size()) {
        return;
    }
    const std::uint16_t sport = segment.u16(offTcpSourcePort);
    const std::uint16_t dport = segment.u16(offTcpDestinationPort);
    const std::uint32_t seqNumber = segment.u32(offTcpSequence);
    const std::uint32_t ackNumber = segment.u32(offTcpAcknowledgement);
    const std::uint8_t flags = segment.u8(offTcpFlags);
    const ByteView data = segment.from(headerLength);

    const sessionKey key{packet.src, sport, packet.dst, dport};
    auto found = sessions.find(key);

    if (flags & tcpRST) {
        if (found != sessions.end()) {
            dropTCP(key);
        }
        return;
    }

    // A new SYN on the key of a finished session is a new connection that reuses the port
    // (a rebooted guest, a stack that counts its ports up from a fixed base): the old one
    // has nothing left to say, so it makes way instead of swallowing the SYN as its own.
    const bool freshSYN = (flags & tcpSYN) && !(flags & tcpACK);
    if (found != sessions.end() && freshSYN && finishedTCP(*found->second)) {
        dropTCP(key);
        found = sessions.end();
    }

    if (found == sessions.end()) {
        if (flags & tcpSYN) {
            openTCP(packet.dst, dport, key, seqNumber);
        }
        return;  // anything else is not ours; the gateway never answers with a reset
    }

    continueTCP(*found->second, seqNumber, ackNumber, flags, data);
}

void tcpRelay::continueTCP(tcpSession& session, std::uint32_t seqNumber, std::uint32_t ackNumber,
                           std::uint8_t flags, ByteView data) {
    // A reference is enough: the one path that drops the session returns at once.
    session.last = gw_.clock();
    if (!session.connected) {
        return;
    }

    // The acknowledgement field is honoured even without the ACK flag.
    if (session.pending && seqAtOrAfter(ackNumber, session.pending->end)) {
        session.pending.reset();
        session.ready = true;
        flushTCP(session);
    }
    if (flags & tcpACK) {
        session.ready = true;
    }

    if (!data.empty()) {
        if (seqNumber == session.recv) {
            session.recv += static_cast<std::uint32_t>(data.size());
            session.conn->setWriteDeadline(platform::now() + tcpWriteTimeout);
            if (session.conn->write(data.span())) {
                const sessionKey key = session.key;  // the session goes with the drop
                dropTCP(key);
                return;
            }
        }
        // Out of order data is not kept: the ACK tells the guest what to send again.
        sendTCP(session, tcpACK, {});
    }

    if (flags & tcpFIN) {
        if (session.recv == seqNumber + static_cast<std::uint32_t>(data.size())) {
            session.recv += 1;
            session.guestDone = true;
        }
        sendTCP(session, tcpACK, {});
        // The guest is done sending either way; the host hears it as end of stream.
        (void)session.conn->shutdownWrite();
    }

    flushTCP(session);
}

tcpRelay::tcpRelay(netcore::gateway& gw, dialFunction dial) : gw_(gw), dial_(std::move(dial)) {}

bool finishedTCP(const tcpSession& session) {
    return session.guestDone && session.finSent && !session.pending && !session.hostDone &&
           session.queue.empty();
}

void tcpRelay::openTCP(const Ipv4& destination, std::uint16_t port, const sessionKey& key,
                       std::uint32_t guestSeq) {
    if (!gw_.allowPrivate && isPrivate(ByteView(destination))) {
        return;
    }
    std::array<std::uint8_t, 4> isn{};
    if (platform::secureRandom(isn)) {
        return;  // without an unpredictable initial number the SYN stays unanswered
    }
    if (sessions.size() >= tcpSessionLimit && !evictTCP()) {
        return;  // every filed session is still in use
    }
    auto session = std::make_shared<tcpSession>();
    session->key = key;
    session->seq = ByteView(isn).u32(0);
    session->recv = guestSeq + 1;
    session->last = gw_.clock();
    sessions.emplace(key, session);
    // The task holds the gateway, and with it this relay, for as long as it runs.
    if (platform::startThread([self = gw_.shared_from_this(), this, destination, port, key,
                               session] { connectTCP(destination, port, key, session); })) {
        sessions.erase(key);  // treated as a failed dial: the guest's next SYN tries again
    }
}

bool tcpRelay::evictTCP() {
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

void tcpRelay::sendTCP(tcpSession& session, std::uint8_t flags, ByteView payload) {
    // The segment is laid straight into the frame; only a tracked one is copied, to be
    // resent from its own buffer later.
    const sessionKey& key = session.key;
    const std::span<std::uint8_t> out =
        gw_.startReply(key.dst, key.src, protoTCP, tcpHeaderBytes + payload.size());
    ByteView segment;
    Bytes unsent;  // the segment when no frame can go out now: it is still tracked
    if (out.empty()) {
        unsent = tcpPacket(key.dst, key.src, key.dport, key.sport, session.seq, session.recv, flags,
                           payload);
        segment = unsent;
    } else {
        const std::span<std::uint8_t> laid = out.subspan(ethernetHeaderBytes + ipv4HeaderBytes);
        putTCP(laid, key.dst, key.src, key.dport, key.sport, session.seq, session.recv, flags,
               payload);
        segment = ByteView(laid);
    }
    const TimePoint sentAt = gw_.clock();  // read before the guest can possibly answer
    if (!out.empty()) {
        gw_.sendRaw(ByteView(out));
    }
    const bool consumesSequence = (flags & (tcpSYN | tcpFIN)) != 0;
    if (payload.empty() && !consumesSequence) {
        return;  // a bare ACK is never tracked
    }
    session.seq += static_cast<std::uint32_t>(payload.size()) + (consumesSequence ? 1 : 0);
    session.pending = pendingTCP{session.seq, segment.copy(), sentAt, 0};
}

void tcpRelay::flushTCP(tcpSession& session) {
    if (gw_.closed || !session.connected || !session.ready || session.pending) {
        return;
    }
    if (!session.queue.empty()) {
        Bytes chunk = std::move(session.queue.front());
        session.queue.pop_front();
        // A waiting reader (its last read left no room for another) is woken once, when
        // half the queue has gone: it then reads until the queue is full again, back to
        // back, instead of sleeping and waking for every read. Waking it for every chunk
        // would cost two context switches and a fight for mu per segment sent; half a
        // queue still in hand keeps the guest busy meanwhile.
        if (session.queue.size() == tcpReaderWake) {
            session.room.notify_all();
        }
        sendTCP(session, tcpPSH | tcpACK, chunk);
        return;
    }
    if (session.hostDone) {
        session.hostDone = false;
        session.finSent = true;
        sendTCP(session, tcpFIN | tcpACK, {});
    }
}

void tcpRelay::dropTCP(const sessionKey& key) {
    auto found = sessions.find(key);
    if (found == sessions.end()) {
        return;
    }
    std::shared_ptr<tcpSession> session = std::move(found->second);
    sessions.erase(found);
    if (session->conn) {
        session->conn->close();
    }
    session->room.notify_all();
}

void tcpRelay::sweep(TimePoint now) {
    for (auto it = sessions.begin(); it != sessions.end();) {
        tcpSession& session = *it->second;
        const sessionKey key = it->first;
        ++it;  // dropTCP below removes only this entry, so the next one stays valid
        if (now - session.last > tcpIdleLimit) {
            dropTCP(key);
            continue;
        }
        if (session.pending && now - session.pending->last > tcpRetransmitTimeout) {
            pendingTCP& pending = *session.pending;
            pending.retries += 1;
            if (pending.retries <= tcpMaxResends) {
                gw_.reply(key.dst, key.src, protoTCP, pending.segment);
                pending.last = now;
            } else {
                dropTCP(key);
            }
        }
    }
}

void tcpRelay::close() {
    while (!sessions.empty()) {
        const sessionKey key = sessions.begin()->first;  // a copy: dropTCP erases the original
        dropTCP(key);
    }
}

void tcpRelay::connectTCP(Ipv4 destination, std::uint16_t port, sessionKey key,
                          std::shared_ptr<tcpSession> session) {
    auto dialed = dial_(destination, port, tcpDialTimeout);
    {
        std::lock_guard lock(gw_.mu);
        if (!dialed || gw_.closed || !stillFiled(sessions, key, session)) {
            if (dialed) {
                (*dialed)->close();
            }
            // Still filed only after a failed dial: the guest's next SYN starts afresh.
            if (stillFiled(sessions, key, session)) {
                dropTCP(key);
            }
            return;
        }
        session->conn = std::move(*dialed);
        session->connected = true;
        sendTCP(*session, tcpSYN | tcpACK, {});
    }
    // The dial task's thread goes on as the session's reader.
    readTCP(key, std::move(session));
}

void tcpRelay::readTCP(sessionKey key, std::shared_ptr<tcpSession> session) {
    const std::shared_ptr<platform::TcpStream> conn = session->conn;
    std::vector<std::uint8_t> buffer(tcpReadBuffer);
    for (;;) {
        {
            // Backpressure: read only when the queue can take a whole read.
            std::unique_lock lock(gw_.mu);
            session->room.wait(lock, [&] {
                return gw_.closed || !stillFiled(sessions, key, session) ||
                       session->queue.size() + tcpChunksPerRead <= tcpQueueLimit;
            });
            if (gw_.closed || !stillFiled(sessions, key, session)) {
                return;
            }
        }
        auto got = conn->read(buffer);
        std::lock_guard lock(gw_.mu);
        if (!got) {
            if (stillFiled(sessions, key, session)) {
                if (got.error().kind() == platform::ErrorKind::endOfStream) {
                    session->hostDone = true;
                    flushTCP(*session);
                } else {
                    dropTCP(key);
                }
            }
            return;
        }
        if (gw_.closed || !stillFiled(sessions, key, session)) {
            continue;  // dropped meanwhile: the closed connection ends the next read
        }
        const ByteView bytes = ByteView(buffer).sub(0, *got);
        // The wait above left room for all of it: only this reader adds to the queue.
        for (std::size_t offset = 0; offset < bytes.size(); offset += tcpChunkSize) {
            const std::size_t length = std::min(tcpChunkSize, bytes.size() - offset);
            session->queue.push_back(bytes.sub(offset, length).copy());
        }
        flushTCP(*session);
    }
}

}  // namespace veskar::relay
