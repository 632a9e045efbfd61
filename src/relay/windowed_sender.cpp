// The windowed sender: cutting the host's data at the guest's MSS, sending within its window,
// taking its acknowledgements and repairing loss.
#include "relay/windowed_sender.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "netcore/bytes.h"
#include "netcore/types.h"
#include "netcore/wire.h"
#include "relay/tcp_session.h"

namespace veskar::relay {
using namespace netcore;

namespace {

// The windowed SYN|ACK's one option: the MSS for the 1500-byte Ethernet MTU.
constexpr std::array<std::uint8_t, tcpOptionMSSBytes> synAckOptions{
    tcpOptionMSS, tcpOptionMSSBytes, static_cast<std::uint8_t>(tcpWindowedMSS >> 8),
    static_cast<std::uint8_t>(tcpWindowedMSS & 0xFF)};

}  // namespace

windowedSender::windowedSender(std::size_t guestMSS, std::uint16_t guestWindow)
    // An MSS below what every IPv4 host must take is not believed, one above the Ethernet
    // MTU's is cut to it; no option (or 0) means the default of RFC 9293.
    : mss(std::clamp(guestMSS == 0 ? tcpDefaultGuestMSS : guestMSS, tcpDefaultGuestMSS,
                     tcpWindowedMSS)),
      window(std::min<std::uint32_t>(guestWindow, tcpFlightCap)) {}

void windowedSender::transmit(tcpOutput& out, tcpSession& session, std::uint8_t flags,
                              byteView options, byteView payload) {
    const tcpOutput::emitted sent = out.emit(session, session.seq, flags, options, payload);
    const std::uint32_t consumed =
        static_cast<std::uint32_t>(payload.size()) + ((flags & (tcpSYN | tcpFIN)) ? 1 : 0);
    flight.push_back(flightTCP{session.seq, session.seq + consumed, payload.size(),
                               sent.segment.copy(), sent.at, 0});
    session.seq += consumed;
    inFlight += payload.size();
}

void windowedSender::resendOldest(tcpOutput& out, tcpSession& session, timePoint now) {
    flightTCP& oldest = flight.front();
    out.resend(session, oldest.segment);
    oldest.last = now;
    recover = session.seq;
    duplicates = 0;
}

void windowedSender::open(tcpOutput& out, tcpSession& session) {
    una = session.seq;
    transmit(out, session, tcpSYN | tcpACK, byteView(synAckOptions), {});
}

bool windowedSender::acknowledge(tcpOutput& out, tcpSession& session, const guestAck& ack) {
    const std::uint32_t offered = std::min<std::uint32_t>(ack.window, tcpFlightCap);
    if (ack.number == una) {
        // Nothing new: a window update, or a duplicate that says a segment after una is
        // missing. The third in a row (same window, nothing else in the segment) resends
        // the oldest at once; during a repair they only wait for it.
        if (ack.bare && !flight.empty() && offered == window && !recover &&
            ++duplicates == tcpDuplicateAcks) {
            resendOldest(out, session, out.now());
        }
        window = offered;
        return false;
    }
    // An old acknowledgement, or one of data never sent: neither it nor its window counts,
    // so a guest cannot make the gateway forget data in flight or trust a stale window.
    if (!seqAfter(ack.number, una) || seqAfter(ack.number, session.seq)) {
        return false;
    }
    una = ack.number;
    window = offered;
    duplicates = 0;
    synAcked = true;  // the SYN|ACK is the oldest segment of all, so any advance covers it
    bool released = false;
    while (!flight.empty() && seqAtOrAfter(una, flight.front().end)) {
        inFlight -= flight.front().data;
        flight.pop_front();
        released = true;
    }
    if (recover) {
        if (seqAtOrAfter(una, *recover)) {
            recover.reset();
        } else if (!flight.empty()) {
            // A partial acknowledgement during a repair: the next hole is the new oldest.
            out.resend(session, flight.front().segment);
            flight.front().last = out.now();
        }
    }
    // As in the stop-and-wait queue, a waiting reader is woken once half the bound is free.
    if (released && held() <= tcpWindowedReaderWake) {
        session.room.notify_all();
    }
    return released;
}

void windowedSender::flush(tcpOutput& out, tcpSession& session) {
    if (!synAcked) {
        return;
    }
    while (!session.queue.empty()) {
        const std::size_t usable = window > inFlight ? window - inFlight : 0;
        byteVector& front = session.queue.front();
        if (front.size() <= usable) {
            const byteVector chunk = std::move(front);
            session.queue.pop_front();
            queued -= chunk.size();
            transmit(out, session, tcpPSH | tcpACK, {}, chunk);
        } else if (flight.empty() && usable > 0) {
            // A window narrower than the next segment gets what fits, but only with nothing
            // in flight: sending every sliver the window opens by would make tiny segments.
            transmit(out, session, tcpPSH | tcpACK, {}, byteView(front).sub(0, usable));
            front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(usable));
            queued -= usable;
        } else {
            break;
        }
    }
    // The FIN takes a sequence number, so it needs room in the window as data does: a guest
    // whose window is shut cannot accept it and would only answer it with its window. It
    // follows the last queued byte as soon as the window has room past what is in flight.
    if (session.queue.empty() && session.hostDone && window > inFlight) {
        session.hostDone = false;
        session.finSent = true;
        transmit(out, session, tcpFIN | tcpACK, {}, {});
    }
}

bool windowedSender::sweep(tcpOutput& out, tcpSession& session, timePoint now) {
    if (!flight.empty()) {
        flightTCP& oldest = flight.front();
        if (now - oldest.last > tcpRetransmitTimeout) {
            // The count belongs to the oldest segment: progress starts a new one's.
            oldest.retries += 1;
            if (oldest.retries > tcpMaxResends) {
                return false;
            }
            resendOldest(out, session, now);
        }
        return true;
    }
    // A shut window with data or the FIN waiting: nothing in flight will bring the guest's
    // window update, and its own may be lost. A bare segment just below the window is not
    // acceptable to the guest, which answers it with an ACK that carries its window. A probe
    // consumes nothing and is never counted: a guest that keeps its window shut and answers
    // keeps its session, one that falls silent meets the idle limit.
    if (synAcked && window == 0 && (!session.queue.empty() || session.hostDone) && session.ready) {
        out.emit(session, session.seq - 1, tcpACK, {}, {});
    }
    return true;
}

std::size_t windowedSender::room(const tcpSession&) const {
    return held() >= tcpWindowedHoldLimit ? 0 : tcpWindowedHoldLimit - held();
}

void windowedSender::take(tcpSession& session, byteView bytes) {
    std::size_t at = 0;
    // The last queued chunk has not gone out yet: topped up first, so that a read's short
    // end and the next read's start make one segment.
    if (!session.queue.empty() && session.queue.back().size() < mss) {
        byteVector& last = session.queue.back();
        at = std::min(mss - last.size(), bytes.size());
        const byteView head = bytes.sub(0, at);
        last.insert(last.end(), head.span().begin(), head.span().end());
    }
    for (; at < bytes.size(); at += mss) {
        session.queue.push_back(bytes.sub(at, std::min(mss, bytes.size() - at)).copy());
    }
    queued += bytes.size();
}

}  // namespace veskar::relay
