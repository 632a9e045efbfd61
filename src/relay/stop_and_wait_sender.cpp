// The stop-and-wait sender: the next segment goes only once the guest has acknowledged the
// last; a time-out resends it byte for byte.
#include "relay/stop_and_wait_sender.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "netcore/bytes.h"
#include "netcore/packets.h"
#include "netcore/types.h"
#include "netcore/wire.h"
#include "relay/tcp_session.h"

namespace veskar::relay {
using namespace netcore;

std::uint16_t stopAndWaitSender::advertised() const {
    return tcpFixedWindow;
}

void stopAndWaitSender::open(tcpOutput& out, tcpSession& session) {
    sendTCP(out, session, tcpSYN | tcpACK, {});
}

bool stopAndWaitSender::acknowledge(tcpOutput&, tcpSession&, const guestAck& ack) {
    if (pending && seqAtOrAfter(ack.number, pending->end)) {
        holding_ -= pending->segment.size() - tcpHeaderBytes;  // no options: all else is data
        spare_ = std::move(pending->segment);
        pending.reset();
        return true;
    }
    return false;
}

void stopAndWaitSender::flush(tcpOutput& out, tcpSession& session) {
    if (pending) {
        return;
    }
    if (!session.queue.empty()) {
        byteVector chunk = std::move(session.queue.front());
        session.queue.pop_front();
        // A waiting reader (its last read left no room for another) is woken once, when
        // half the queue has gone: it then reads until the queue is full again, back to
        // back, instead of sleeping and waking for every read. Waking it for every chunk
        // would cost two context switches and a fight for the lock per segment sent; half a
        // queue still in hand keeps the guest busy meanwhile.
        if (session.queue.size() == tcpReaderWake) {
            session.room.notify_all();
        }
        sendTCP(out, session, tcpPSH | tcpACK, chunk);
        return;
    }
    if (session.hostDone) {
        session.hostDone = false;
        session.finSent = true;
        sendTCP(out, session, tcpFIN | tcpACK, {});
    }
}

bool stopAndWaitSender::sweep(tcpOutput& out, tcpSession& session, timePoint now) {
    if (pending && now - pending->last > tcpRetransmitTimeout) {
        pending->retries += 1;
        if (pending->retries > tcpMaxResends) {
            return false;
        }
        out.resend(session, pending->segment);
        pending->last = now;
    }
    return true;
}

std::size_t stopAndWaitSender::room(const tcpSession& session) const {
    // A whole read or nothing: the queue's limit counts chunks.
    return session.queue.size() + tcpChunksPerRead <= tcpQueueLimit ? tcpReadBuffer : 0;
}

void stopAndWaitSender::take(tcpSession& session, byteView bytes) {
    holding_ += bytes.size();
    for (std::size_t offset = 0; offset < bytes.size(); offset += tcpChunkSize) {
        const std::size_t length = std::min(tcpChunkSize, bytes.size() - offset);
        session.queue.push_back(bytes.sub(offset, length).copy());
    }
}

void stopAndWaitSender::sendTCP(tcpOutput& out, tcpSession& session, std::uint8_t flags,
                                byteView payload) {
    const tcpOutput::emitted sent = out.emit(session, session.seq, flags, {}, payload);
    const bool consumesSequence = (flags & (tcpSYN | tcpFIN)) != 0;
    if (payload.empty() && !consumesSequence) {
        return;  // a bare ACK is never tracked
    }
    session.seq += static_cast<std::uint32_t>(payload.size()) + (consumesSequence ? 1 : 0);
    byteVector kept = std::move(spare_);
    kept.assign(sent.segment.span().begin(), sent.segment.span().end());
    pending = pendingTCP{session.seq, std::move(kept), sent.at, 0};
}

}  // namespace veskar::relay
