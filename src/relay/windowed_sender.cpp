// The windowed sender: cutting the host's data at the guest's MSS, sending within its window
// and the congestion window, taking its acknowledgements, timing the round trip and repairing
// loss.
#include "relay/windowed_sender.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "netcore/bytes.h"
#include "netcore/types.h"
#include "netcore/wire.h"
#include "relay/tcp_session.h"

namespace veskar::relay {
using namespace netcore;

namespace {

// RFC 5681's initial window: 4 segments of 536 bytes, 3 of 1460.
std::size_t initialWindow(std::size_t mss) {
    return std::min(4 * mss, std::max<std::size_t>(2 * mss, 4380));
}

// Half the data in flight, but never less than two segments.
std::size_t halved(std::size_t inFlight, std::size_t mss) {
    return std::max(inFlight / 2, 2 * mss);
}

}  // namespace

windowedSender::windowedSender(std::size_t guestMSS, std::uint16_t guestWindow)
    // An MSS below what every IPv4 host must take is not believed, one above the Ethernet
    // MTU's is cut to it; no option (or 0) means the default of RFC 9293.
    : mss(std::clamp(guestMSS == 0 ? tcpDefaultGuestMSS : guestMSS, tcpDefaultGuestMSS,
                     tcpWindowedMSS)),
      window(std::min<std::uint32_t>(guestWindow, tcpFlightCap)),
      cwnd(initialWindow(mss)),
      rto(tcpRetransmitTimeout) {}

void windowedSender::transmit(tcpOutput& out, tcpSession& session, std::uint8_t flags,
                              byteView options, byteView payload) {
    const tcpOutput::emitted sent = out.emit(session, session.seq, flags, options, payload);
    const std::uint32_t consumed =
        static_cast<std::uint32_t>(payload.size()) + ((flags & (tcpSYN | tcpFIN)) ? 1 : 0);
    flight.push_back(flightTCP{session.seq, session.seq + consumed, payload.size(),
                               sent.segment.copy(), sent.at, 0, false, false});
    session.seq += consumed;
    inFlight += payload.size();
    pipe += payload.size();
    if (!timerStart) {
        timerStart = sent.at;
    }
}

void windowedSender::resend(tcpOutput& out, tcpSession& session, flightTCP& segment,
                            timePoint now) {
    out.resend(session, segment.segment);
    segment.last = now;
    segment.resent = true;
    if (segment.lost) {
        segment.lost = false;
        lostSegments -= 1;
        pipe += segment.data;
    }
}

void windowedSender::sampleRTT(platform::duration sample) {
    // RFC 6298: the first sample sets both, later ones move them by 1/8 and 1/4.
    if (!srtt) {
        srtt = sample;
        rttvar = sample / 2;
    } else {
        const platform::duration deviation = *srtt > sample ? *srtt - sample : sample - *srtt;
        rttvar = (3 * rttvar + deviation) / 4;
        srtt = (7 * *srtt + sample) / 8;
    }
    const platform::duration spread = std::max<platform::duration>(tcpTimerGranularity, 4 * rttvar);
    // A fresh estimate also ends any back-off.
    rto = std::clamp<platform::duration>(*srtt + spread, tcpMinRetransmitTimeout,
                                         tcpMaxRetransmitTimeout);
}

void windowedSender::grow(std::size_t acked) {
    if (cwnd < ssthresh) {
        // Slow start, counting bytes (RFC 3465, L = 2): a guest that acknowledges every
        // other segment grows it as fast as one that acknowledges each, and one that
        // acknowledges in slivers no faster than the bytes it takes.
        cwnd += std::min(acked, 2 * mss);
    } else {
        // Congestion avoidance: one MSS per window's worth acknowledged.
        avoidanceAcked += acked;
        if (avoidanceAcked >= cwnd) {
            avoidanceAcked -= cwnd;
            cwnd += mss;
        }
    }
    cwnd = std::min(cwnd, tcpFlightCap);
}

void windowedSender::open(tcpOutput& out, tcpSession& session) {
    una = session.seq;
    recover = session.seq;
    transmit(out, session, tcpSYN | tcpACK, byteView(tcpWindowedSYNOptions), {});
}

void windowedSender::opened(tcpSession& session) {
    // As after open and the acknowledgement of the SYN|ACK: nothing in flight, data may go.
    una = session.seq;
    recover = session.seq - 1;
    synAcked = true;
}

bool windowedSender::acknowledge(tcpOutput& out, tcpSession& session, const guestAck& ack) {
    const std::uint32_t offered = std::min<std::uint32_t>(ack.window, tcpFlightCap);
    if (ack.number == una) {
        // Nothing new: a window update, or a duplicate that says a segment after una is
        // missing (bare, same window, data in flight). The third in a row resends the oldest
        // at once and starts a fast recovery, unless a recovery covers una already (its
        // duplicates may come of the resends themselves); during one, each further duplicate
        // stands for a segment that has left the network and lets another go.
        if (ack.bare && !flight.empty() && offered == window) {
            duplicates = std::min(duplicates + 1, tcpDuplicateAcks + 1);
            if (fastRecovery) {
                cwnd = std::min(cwnd + mss, tcpFlightCap);
            } else if (duplicates == duplicateThreshold(session) && seqAfter(una, recover)) {
                ssthresh = halved(inFlight, mss);
                cwnd = std::min(ssthresh + tcpDuplicateAcks * mss, tcpFlightCap);
                avoidanceAcked = 0;
                recover = session.seq;
                fastRecovery = true;
                resend(out, session, flight.front(), out.now());
            }
        }
        window = offered;
        return false;
    }
    // An old acknowledgement, or one of data never sent: neither it nor its window counts,
    // so a guest cannot make the gateway forget data in flight or trust a stale window.
    if (!seqAfter(ack.number, una) || seqAfter(ack.number, session.seq)) {
        return false;
    }
    const timePoint now = out.now();
    // The SYN|ACK's sequence number is no data the guest took: it grows nothing.
    const std::size_t acked = ack.number - una - (synAcked ? 0 : 1);
    una = ack.number;
    window = offered;
    duplicates = 0;
    synAcked = true;  // the SYN|ACK is the oldest segment of all, so any advance covers it
    bool released = false;
    bool timed = true;  // nothing released was ever sent twice (Karn's rule)
    timePoint newest{};
    while (!flight.empty() && seqAtOrAfter(una, flight.front().end)) {
        const flightTCP& done = flight.front();
        inFlight -= done.data;
        if (done.lost) {
            lostSegments -= 1;
        } else {
            pipe -= done.data;
        }
        timed = timed && !done.resent && !done.lost;
        newest = done.last;
        flight.pop_front();
        released = true;
    }
    if (released && timed) {
        sampleRTT(now - newest);
    }
    if (fastRecovery) {
        if (seqAtOrAfter(una, recover)) {
            // Recovered: back to ssthresh, without a burst of what the inflation let out.
            cwnd = std::min(ssthresh, std::max(inFlight, mss) + mss);
            fastRecovery = false;
        } else {
            // A partial acknowledgement: the next hole is the new oldest, and goes at once
            // unless it went again already. The window shrinks by what left the network,
            // and grows back by a segment for a segment's worth.
            if (!flight.empty() && !flight.front().resent) {
                resend(out, session, flight.front(), now);
            }
            cwnd = std::max(cwnd > acked ? cwnd - acked : 0, mss);
            if (acked >= mss) {
                cwnd = std::min(cwnd + mss, tcpFlightCap);
            }
        }
    } else {
        grow(acked);
    }
    // RFC 6298 (5.2, 5.3): the timer runs while anything is in flight and starts afresh with
    // every acknowledgement of new data.
    if (flight.empty()) {
        timerStart.reset();
    } else {
        timerStart = now;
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
    // After a time-out, what was in flight goes again first, oldest first, as the congestion
    // window lets it; nothing new goes while a hole the guest waits for is unsent.
    if (lostSegments > 0) {
        const timePoint now = out.now();
        for (flightTCP& segment : flight) {
            if (!segment.lost) {
                continue;
            }
            if (pipe > 0 && pipe + segment.data > cwnd) {
                return;
            }
            resend(out, session, segment, now);
        }
    }
    // What the congestion window and the guest's window (capped at tcpFlightCap, as window
    // is) both still allow.
    const auto usable = [&] {
        const std::size_t byWindow = window > inFlight ? window - inFlight : 0;
        // Limited transmit (RFC 3042): each of the first duplicates lets one new segment
        // past the congestion window, so that a small window still draws enough of them.
        const std::size_t allowed =
            cwnd + (fastRecovery ? 0 : static_cast<std::size_t>(std::min(duplicates, 2)) * mss);
        const std::size_t byCongestion = allowed > pipe ? allowed - pipe : 0;
        return std::min(byWindow, byCongestion);
    };
    while (!session.queue.empty()) {
        const std::size_t room = usable();
        byteVector& front = session.queue.front();
        if (front.size() <= room) {
            const byteVector chunk = std::move(front);
            session.queue.pop_front();
            queued -= chunk.size();
            // PSH marks the last segment of those that go now, as a stack pushing out what
            // it has does: a receiver that coalesces segments (Linux's GRO) takes the run up
            // to it as one and acknowledges it once, where a PSH on every segment would end
            // each run at its first segment. The room left after this segment is room less
            // its size, so whether the next one goes is known here.
            const bool more =
                !session.queue.empty() && session.queue.front().size() <= room - chunk.size();
            transmit(out, session, more ? tcpACK : tcpPSH | tcpACK, {}, chunk);
        } else if (flight.empty() && room > 0) {
            // A window narrower than the next segment gets what fits, but only with nothing
            // in flight: sending every sliver the window opens by would make tiny segments.
            transmit(out, session, tcpPSH | tcpACK, {}, byteView(front).sub(0, room));
            front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(room));
            queued -= room;
        } else {
            break;
        }
    }
    // The FIN takes a sequence number, so it needs room in the window as data does: a guest
    // whose window is shut cannot accept it and would only answer it with its window. It
    // follows the last queued byte as soon as the window has room past what is in flight.
    if (session.queue.empty() && session.hostDone && window > inFlight && cwnd > pipe) {
        session.hostDone = false;
        session.finSent = true;
        transmit(out, session, tcpFIN | tcpACK, {}, {});
    }
}

int windowedSender::duplicateThreshold(const tcpSession& session) const {
    // Early retransmit (RFC 5827): with fewer than four segments in flight and nothing new
    // that may follow them, three duplicates cannot come; one less than those in flight do.
    const bool nothingNew = session.queue.empty() || window <= inFlight;
    if (flight.size() < 4 && nothingNew) {
        return std::max(static_cast<int>(flight.size()) - 1, 1);
    }
    return tcpDuplicateAcks;
}

std::optional<timePoint> windowedSender::resendDue() const {
    if (!timerStart) {
        return std::nullopt;
    }
    return *timerStart + rto;
}

bool windowedSender::expire(tcpOutput& out, tcpSession& session, timePoint now) {
    if (flight.empty() || !timerStart || now - *timerStart < rto) {
        return true;
    }
    flightTCP& oldest = flight.front();
    // The count belongs to the oldest segment: progress starts a new one's.
    oldest.retries += 1;
    if (oldest.retries > tcpMaxResends) {
        return false;
    }
    // RFC 5681: the threshold halves at the first time-out of a segment and holds at the
    // next ones; the congestion window collapses to one segment. Everything in flight is
    // presumed lost and goes again from the oldest on, as acknowledgements open the window.
    // A lost SYN|ACK or FIN says nothing of how much data the path holds: the threshold stays,
    // and the data starts from one segment in slow start.
    if (oldest.retries == 1 && inFlight > 0) {
        ssthresh = halved(inFlight, mss);
    }
    cwnd = mss;
    avoidanceAcked = 0;
    fastRecovery = false;
    duplicates = 0;
    recover = session.seq;
    for (flightTCP& segment : flight) {
        if (!segment.lost) {
            segment.lost = true;
            lostSegments += 1;
            pipe -= segment.data;
        }
    }
    resend(out, session, oldest, now);
    // RFC 6298 (5.5, 5.6): back off, and time the resend.
    rto = std::min<platform::duration>(2 * rto, tcpMaxRetransmitTimeout);
    timerStart = now;
    return true;
}

bool windowedSender::sweep(tcpOutput& out, tcpSession& session, timePoint now) {
    if (!flight.empty()) {
        return expire(out, session, now);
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
