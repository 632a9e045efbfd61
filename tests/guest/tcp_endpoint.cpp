// The test guest's TCP and UDP: the parsers of frames to the guest (on top of the guest's
// packet parsers and their checksum), the frame inbox, the in-process link and the two
// endpoints.
#include "guest/tcp_endpoint.h"

#include <algorithm>

#include "guest/packets.h"

namespace veskar::testguest {
namespace {

using toolkit::ipProtoTCP;
using toolkit::ipProtoUDP;
using toolkit::offTCPAcknowledgement;
using toolkit::offTCPDataOffset;
using toolkit::offTCPDestinationPort;
using toolkit::offTCPFlags;
using toolkit::offTCPSequence;
using toolkit::offTCPSourcePort;
using toolkit::offTCPWindow;
using toolkit::tcpHeaderBytes;
// What the gateway sends: an IPv4 header without options.
constexpr std::uint8_t versionIHLNoOptions = 0x45;
constexpr std::size_t offUDPChecksum = 6;

// Compares sequence numbers across the 32-bit wrap: a = 5 and b = 0xFFFFFFFE differ by 7, so a is
// after b although it is smaller. Equal numbers give false, and the answer holds only while the
// two lie less than 2^31 apart.
bool seqAfter(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) > 0;
}

platform::timePoint deadlineAfter(std::chrono::milliseconds wait) {
    return platform::now() + wait;
}
// Never negative. The cast drops fractions, so less than a millisecond left already counts as 0,
// which the resend loops read as time up.
std::chrono::milliseconds remaining(platform::timePoint deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - platform::now());
    return std::max(left, std::chrono::milliseconds(0));
}

// The IPv4 packet of a frame to the guest together with its MAC addresses.
std::optional<frameToGuest> frameFrom(byteView frame, const ipv4Packet& packet) {
    // The frame is parsed a second time because ipv4Packet does not carry the MAC addresses.
    const auto eth = parseEthernet(frame.span());
    if (!eth || packet.versionIHL != versionIHLNoOptions) {
        return std::nullopt;
    }
    frameToGuest out;
    out.destinationMAC = eth->dst;
    out.sourceMAC = eth->src;
    out.id = packet.id;
    out.fragmentWord = packet.fragment;
    out.ttl = packet.ttl;
    out.proto = packet.proto;
    out.src = packet.src;
    out.dst = packet.dst;
    out.transport = packet.payload;
    out.headerChecksumOk = packet.headerChecksumOk;
    // A wrong checksum does not reject the frame; it only clears the flag, so a test can look at
    // the damaged frame.
    out.transportChecksumOk =
        transportChecksumValid(packet.src, packet.dst, packet.proto, packet.payload);
    return out;
}

}  // namespace

// Kind 2, total length 4, then the value high byte first: 1460 (0x05B4) gives 2, 4, 0x05, 0xB4.
byteVector mssOption(std::uint16_t mss) {
    return byteVector{2, 4, static_cast<std::uint8_t>(mss >> 8),
                      static_cast<std::uint8_t>(mss & 0xFF)};
}

std::optional<frameToGuest> parseFrameToGuest(byteView frame) {
    const auto packet = parseIPv4Frame(frame.span());
    if (!packet) {
        return std::nullopt;
    }
    auto out = frameFrom(frame, *packet);
    // A UDP checksum of zero would mean "none", which the gateway never sends.
    if (out && out->proto == ipProtoUDP && out->transport.size() >= offUDPChecksum + 2 &&
        byteView(out->transport).u16(offUDPChecksum) == 0) {
        out->transportChecksumOk = false;
    }
    return out;
}

std::optional<tcpToGuest> parseTCPToGuest(byteView frame) {
    auto ip = parseFrameToGuest(frame);
    if (!ip || ip->proto != ipProtoTCP || ip->transport.size() < tcpHeaderBytes) {
        return std::nullopt;
    }
    const byteView segment(ip->transport);
    tcpToGuest out;
    out.sport = segment.u16(offTCPSourcePort);
    out.dport = segment.u16(offTCPDestinationPort);
    out.seq = segment.u32(offTCPSequence);
    out.ack = segment.u32(offTCPAcknowledgement);
    // The upper four bits count 32-bit words: 0x50 gives 5 * 4 = 20 bytes, a header without
    // options.
    out.headerLength = static_cast<std::size_t>(segment.u8(offTCPDataOffset) >> 4) * 4;
    out.flags = segment.u8(offTCPFlags);
    out.window = segment.u16(offTCPWindow);
    // Must come before the data is cut out: a length under the fixed header or past the end of the
    // segment would put the start of the data in the wrong place.
    if (out.headerLength < tcpHeaderBytes || out.headerLength > segment.size()) {
        return std::nullopt;
    }
    // segment is a view of ip->transport, so the data is copied out before ip is moved from.
    out.data = segment.from(out.headerLength).copy();
    out.ip = std::move(*ip);
    return out;
}

std::optional<udpToGuest> parseUDPToGuest(byteView frame) {
    const auto packet = parseIPv4Frame(frame.span());
    if (!packet) {
        return std::nullopt;
    }
    auto datagram = parseUDP(*packet);
    auto ip = frameFrom(frame, *packet);
    if (!datagram || !ip) {
        return std::nullopt;
    }
    udpToGuest out;
    out.sport = datagram->sport;
    out.dport = datagram->dport;
    out.data = std::move(datagram->payload);
    out.ip = std::move(*ip);
    // parseUDP's verdict replaces the one that frameFrom worked out, so the datagram carries a
    // single checksum result.
    out.ip.transportChecksumOk = datagram->checksumOk;
    return out;
}

// ---- guestLink ----

guestLink::guestLink() : inbox_(std::make_shared<inbox>()) {}

// Goes through receiver() so that frames from a carrier meet the same loss counting and wake-up as
// those delivered by a stored function.
void guestLink::arrived(byteVector frame) {
    receiver()(std::move(frame));
}

std::function<void(byteVector)> guestLink::receiver() const {
    // Captures the shared inbox and not this; the inbox therefore lives as long as any copy of the
    // function does.
    return [box = inbox_](byteVector frame) {
        {
            std::lock_guard lock(box->mu);
            // The count moves only while loss is switched on. With loseIn = 3, frames 3, 6 and 9
            // are dropped, and a dropped frame wakes nobody.
            if (box->loseIn != 0 && ++box->countIn % box->loseIn == 0) {
                ++box->lostIn;
                return;
            }
            box->frames.push_back(std::move(frame));
        }
        // Wakes every waiter, since endpoints sharing the link wait for different frames and a
        // single wake-up could go to one that has no use for this frame.
        box->arrived.notify_all();
    };
}

// Restarts both counts so that the next loss is a full n frames away; the totals of lost frames
// carry on.
void guestLink::loseEvery(std::size_t toGateway, std::size_t toGuest) {
    std::lock_guard lock(inbox_->mu);
    inbox_->loseOut = toGateway;
    inbox_->loseIn = toGuest;
    inbox_->countOut = inbox_->countIn = 0;
}

// Each call counts one frame, so a transmit must ask exactly once per frame.
bool guestLink::loseOutgoing() {
    std::lock_guard lock(inbox_->mu);
    if (inbox_->loseOut != 0 && ++inbox_->countOut % inbox_->loseOut == 0) {
        ++inbox_->lostOut;
        return true;
    }
    return false;
}

std::size_t guestLink::lostToGateway() const {
    std::lock_guard lock(inbox_->mu);
    return inbox_->lostOut;
}

std::size_t guestLink::lostToGuest() const {
    std::lock_guard lock(inbox_->mu);
    return inbox_->lostIn;
}

// wanted runs with the inbox mutex held, so it must not call back into the link: the mutex is not
// recursive. Frames that do not match stay queued in order for the other endpoints.
std::optional<byteVector> guestLink::take(const match& wanted, std::chrono::milliseconds wait) {
    const auto deadline = platform::now() + wait;
    std::unique_lock lock(inbox_->mu);
    for (;;) {
        for (auto it = inbox_->frames.begin(); it != inbox_->frames.end(); ++it) {
            if (wanted(byteView(*it))) {
                byteVector frame = std::move(*it);
                inbox_->frames.erase(it);
                return frame;
            }
        }
        // Checked after the scan, so a wait of zero still looks through the queue once.
        if (platform::now() >= deadline) {
            return std::nullopt;
        }
        // The result is ignored on purpose of the loop: a spurious wake-up, a frame for someone
        // else and a time-out all lead to another scan, and the deadline check above ends it.
        inbox_->arrived.wait_until(lock, deadline);
    }
}

std::size_t guestLink::count(const match& wanted) {
    std::lock_guard lock(inbox_->mu);
    return static_cast<std::size_t>(std::count_if(inbox_->frames.begin(), inbox_->frames.end(),
                                                  [&](const byteVector& f) { return wanted(f); }));
}

gatewayLink::gatewayLink(bool allowPrivate, main::gatewayHooks hooks, relay::tcpOptions tcpOptions,
                         relay::udpOptions udpOptions) {
    const main::assembledGateway assembled = main::assembleGateway(
        [deliver = receiver()](byteView frame) {
            // The gateway hands over only a view, so the inbox gets its own copy. The callback
            // holds the receiver and not the link, so it can still be called after the link is
            // gone.
            deliver(frame.copy());
            return platform::error();
        },
        allowPrivate, std::move(hooks), tcpOptions, udpOptions);
    gw = assembled.gw;
    tcp = assembled.tcp;
    udp = assembled.udp;
}

gatewayLink::~gatewayLink() {
    if (gw) {
        gw->close();
    }
}

// loseOutgoing has released the inbox mutex by the time the gateway runs, so an answer sent from
// inside gw->frame can be delivered on this same thread without a deadlock.
void gatewayLink::transmit(byteVector frame) {
    if (!loseOutgoing()) {
        gw->frame(byteView(frame));
    }
}

wsLink::wsLink(std::unique_ptr<wsClient> c) : client(std::move(c)) {
    reader_ = std::thread([this, deliver = receiver()] {
        // No deadline: a read given up half-way through a message would lose the framing.
        // The destructor ends the loop by closing the connection.
        for (;;) {
            auto frame = client->receiveFrame(platform::now() + std::chrono::hours(24));
            if (!frame) {
                return;
            }
            deliver(std::move(*frame));
        }
    });
}

// Close comes first because it ends the pending read; join would otherwise wait for it. The thread
// uses client, so it must have ended before the members are destroyed.
wsLink::~wsLink() {
    client->close();
    reader_.join();
}

void wsLink::transmit(byteVector frame) {
    // One frame is one write, but a write that the socket takes in pieces could interleave
    // with another thread's.
    if (loseOutgoing()) {
        return;
    }
    std::lock_guard lock(sending_);
    (void)client->sendFrame(frame);
}

// ---- tcpEndpoint ----

tcpEndpoint::tcpEndpoint(guestLink& link, ipv4Address remote, std::uint16_t remotePort,
                         std::uint16_t localPort, std::uint32_t initialSeq)
    : link(link),
      remote(remote),
      remotePort(remotePort),
      localPort(localPort),
      sndNext(initialSeq),
      sndUna(initialSeq) {}

// Runs inside take for each waiting frame, under the inbox mutex. Checksums are not consulted, so
// a segment with a bad one still reaches the test, with its flags showing it.
bool tcpEndpoint::ours(byteView frame) const {
    auto segment = parseTCPToGuest(frame);
    return segment && segment->ip.src == remote && segment->ip.dst == guestAddress &&
           segment->sport == remotePort && segment->dport == localPort;
}

std::optional<tcpToGuest> tcpEndpoint::next(std::chrono::milliseconds wait) {
    auto frame = link.take([this](byteView f) { return ours(f); }, wait);
    if (!frame) {
        return std::nullopt;
    }
    return parseTCPToGuest(byteView(*frame));
}

void tcpEndpoint::sendRaw(std::uint32_t seq, std::uint32_t ackNumber, std::uint8_t flags,
                          byteView data) {
    // Options go out only on segments with SYN, resent ones included.
    const byteView options = (flags & flagSYN) ? byteView(synOptions) : byteView();
    link.transmit(
        guestIPv4Frame(guestAddress, remote, ipProtoTCP,
                       guestTCPSegmentWith(guestAddress, remote, localPort, remotePort, seq,
                                           ackNumber, flags, window, options.span(), data.span())));
}

void tcpEndpoint::send(std::uint8_t flags, byteView data) {
    sendRaw(sndNext, rcvNext, flags, data);
    // SYN or FIN takes up one sequence number besides the data: 100 bytes with FIN move sndNext by
    // 101. A bare ACK moves it by nothing.
    sndNext += static_cast<std::uint32_t>(data.size()) + ((flags & (flagSYN | flagFIN)) ? 1 : 0);
}

bool tcpEndpoint::open(std::chrono::milliseconds wait) {
    const auto deadline = deadlineAfter(wait);
    send(flagSYN);
    for (;;) {
        // With resendAfter set, the wait is cut into slices no longer than that; without it, one
        // wait covers all the time left.
        const auto slice =
            resendAfter ? std::min(*resendAfter, remaining(deadline)) : remaining(deadline);
        auto segment = next(slice);
        if (!segment) {
            if (!resendAfter || remaining(deadline).count() == 0) {
                return false;
            }
            // send has already moved sndNext past the SYN, so the SYN's own number is one less.
            // sendRaw keeps the state as it is, so the expected acknowledgement stays the same.
            sendRaw(sndNext - 1, 0, flagSYN);
            continue;
        }
        // Only a SYN|ACK that acknowledges this SYN counts: for an initial number of 0x10000000 it
        // must carry 0x10000001. Other segments are discarded and the wait goes on.
        if ((segment->flags & (flagSYN | flagACK)) == (flagSYN | flagACK) &&
            segment->ack == sndNext) {
            peerInitialSeq = segment->seq;
            rcvNext = segment->seq + 1;
            sndUna = sndNext;
            // Set only here; handle does not change it, so write works with this window for the
            // whole connection.
            peerWindow = segment->window;
            ack();
            return true;
        }
    }
}

void tcpEndpoint::handle(const tcpToGuest& segment) {
    // Accepts an acknowledgement only if it is new and covers something sent: with sndUna 100 and
    // sndNext 300, 101 to 300 are taken, while a repeated 100 or a 301 is ignored.
    if ((segment.flags & flagACK) && seqAfter(segment.ack, sndUna) &&
        !seqAfter(segment.ack, sndNext)) {
        sndUna = segment.ack;
    }
    bool answer = false;
    if (segment.flags & flagSYN) {
        answer = true;  // a resent SYN|ACK: say again that it arrived
    }
    if (!segment.data.empty()) {
        // Data is taken only if it begins exactly at rcvNext. Example with reassemble: rcvNext is
        // 1000 and 100 bytes are kept at 1200; a segment of 200 bytes at 1000 moves rcvNext to
        // 1200, then the kept piece moves it to 1300.
        if (segment.seq == rcvNext) {
            received.insert(received.end(), segment.data.begin(), segment.data.end());
            rcvNext += static_cast<std::uint32_t>(segment.data.size());
            // What was kept beyond the gap follows, as far as it reaches without another.
            for (auto next = ahead_.find(rcvNext); next != ahead_.end();
                 next = ahead_.find(rcvNext)) {
                received.insert(received.end(), next->second.begin(), next->second.end());
                rcvNext += static_cast<std::uint32_t>(next->second.size());
                ahead_.erase(next);
            }
            // Drops pieces that the stream has overtaken; their keys could never equal rcvNext
            // again in the loop above.
            std::erase_if(ahead_,
                          [this](const auto& kept) { return !seqAfter(kept.first, rcvNext); });
        } else if (reassemble && seqAfter(segment.seq, rcvNext) &&
                   static_cast<std::uint32_t>(segment.seq - rcvNext) < window) {
            // The first copy for a sequence number is kept; a repeat changes nothing.
            ahead_.emplace(segment.seq, segment.data);
        }
        // Duplicates and data beyond a gap are answered too, with an unchanged rcvNext, which
        // tells the peer what is still missing.
        answer = true;
    }
    if (segment.flags & flagFIN) {
        // The FIN sits just after the segment's data and counts only once everything before it is
        // in: 20 bytes at 500 with FIN take rcvNext to 520, then 521. A FIN beyond a gap is not
        // kept, so it has to come again.
        if (segment.seq + static_cast<std::uint32_t>(segment.data.size()) == rcvNext &&
            !finReceived) {
            rcvNext += 1;
            finReceived = true;
        }
        answer = true;
    }
    // At most one ACK per segment, after all updates. A bare ACK gets no answer, so the two sides
    // do not acknowledge each other endlessly.
    if (answer && autoAck) {
        ack();
    }
}

bool tcpEndpoint::write(byteView data, std::chrono::milliseconds wait) {
    const auto deadline = deadlineAfter(wait);
    const std::uint32_t base = sndNext;  // the sequence number of data[0]
    std::size_t offset = 0;
    std::optional<std::uint32_t> lastResend;  // where the last resent round began
    for (;;) {
        while (offset < data.size()) {
            const std::size_t length = std::min(guestSegmentSize, data.size() - offset);
            // Counts the bytes in flight plus the next segment: with a window of 2500 and segments
            // of 1000, two go out and the third waits, as it would make 3000.
            if (static_cast<std::uint32_t>(sndNext - sndUna) + length > peerWindow) {
                break;
            }
            send(flagACK, data.sub(offset, length));
            offset += length;
        }
        // Done only when everything sent is acknowledged, not merely handed to the link.
        if (offset == data.size() && sndUna == sndNext) {
            return true;
        }
        const auto slice =
            resendAfter ? std::min(*resendAfter, remaining(deadline)) : remaining(deadline);
        auto segment = next(slice);
        if (!segment) {
            if (!resendAfter || remaining(deadline).count() == 0) {
                return false;
            }
            // Everything from the oldest unacknowledged byte goes again; after a round that
            // brought no acknowledgement, only the oldest segment, so that a line losing
            // every n-th frame cannot lose the same segment in every round when a round
            // happens to be a multiple of n frames long.
            const std::uint32_t oldest = seqAfter(base, sndUna) ? base : sndUna;
            // lastResend is empty before the first round, so that round is never taken for a
            // stalled one.
            const bool stalled = lastResend == oldest;
            lastResend = oldest;
            for (std::uint32_t at = oldest; at != sndNext;) {
                // Unsigned subtraction gives the right offset across the wrap: base 0xFFFFFF00 and
                // at 0x100 give 512.
                const std::size_t from = static_cast<std::uint32_t>(at - base);
                const std::size_t length = std::min<std::size_t>(
                    guestSegmentSize, static_cast<std::uint32_t>(sndNext - at));
                sendRaw(at, rcvNext, flagACK, data.sub(from, length));
                at += static_cast<std::uint32_t>(length);
                if (stalled) {
                    break;
                }
            }
            continue;
        }
        handle(*segment);
    }
}

// The condition is tested before any wait, so one that already holds succeeds even after the
// deadline.
bool tcpEndpoint::handleUntil(const std::function<bool()>& done, platform::timePoint deadline) {
    while (!done()) {
        auto segment = next(remaining(deadline));
        if (!segment) {
            return false;
        }
        handle(*segment);
    }
    return true;
}

// Only the FIN is sent again here, so data sent earlier should already be acknowledged, as it is
// once write has returned true.
bool tcpEndpoint::finish(std::chrono::milliseconds wait) {
    const auto deadline = deadlineAfter(wait);
    send(flagFIN | flagACK);
    if (!resendAfter) {
        return handleUntil([this] { return sndUna == sndNext; }, deadline);
    }
    while (sndUna != sndNext) {
        if (remaining(deadline).count() == 0) {
            return false;
        }
        auto segment = next(std::min(*resendAfter, remaining(deadline)));
        if (!segment) {
            // The FIN's own number is one below sndNext; going through send instead would use up
            // another number.
            sendRaw(sndNext - 1, rcvNext, flagFIN | flagACK);
            continue;
        }
        handle(*segment);
    }
    return true;
}

// finReceived is set only when no gap is left before the FIN, so on success the stream has been
// taken in up to its end.
bool tcpEndpoint::readToEnd(std::chrono::milliseconds wait) {
    return handleUntil([this] { return finReceived; }, deadlineAfter(wait));
}

// Counts all that received holds, not what this call adds: after 100 bytes, waiting for 50 more
// means asking for 150, unless the caller has emptied it.
bool tcpEndpoint::readAtLeast(std::size_t bytes, std::chrono::milliseconds wait) {
    return handleUntil([this, bytes] { return received.size() >= bytes; }, deadlineAfter(wait));
}

// ---- udpEndpoint ----

udpEndpoint::udpEndpoint(guestLink& link, ipv4Address remote, std::uint16_t remotePort,
                         std::uint16_t localPort)
    : link(link), remote(remote), remotePort(remotePort), localPort(localPort) {}

void udpEndpoint::send(byteView data) {
    link.transmit(guestUDP(guestAddress, remote, localPort, remotePort, data.span()));
}

bool udpEndpoint::ours(byteView frame) const {
    auto datagram = parseUDPToGuest(frame);
    return datagram && datagram->ip.src == remote && datagram->ip.dst == guestAddress &&
           datagram->sport == remotePort && datagram->dport == localPort;
}

// Datagrams come out in order of arrival among those that match. A bad checksum is no reason for
// ours to refuse one; ip.transportChecksumOk reports it.
std::optional<udpToGuest> udpEndpoint::receive(std::chrono::milliseconds wait) {
    auto frame = link.take([this](byteView f) { return ours(f); }, wait);
    if (!frame) {
        return std::nullopt;
    }
    return parseUDPToGuest(byteView(*frame));
}

}  // namespace veskar::testguest
