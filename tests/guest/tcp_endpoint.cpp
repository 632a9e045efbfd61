// The test guest's TCP and UDP: the TCP segment builder and the parsers of frames to the
// guest (on top of the guest's packet builders and parsers and their checksum), the frame
// inbox, the in-process link and the two endpoints.
#include "guest/tcp_endpoint.h"

#include <algorithm>

#include "guest/packets.h"

namespace veskar::testguest {
namespace {

constexpr std::uint8_t ipProtoTCP = 6;
constexpr std::uint8_t ipProtoUDP = 17;

// The TCP header as the guest writes it: 20 bytes, no options.
constexpr std::size_t tcpHeader = 20;
constexpr std::size_t offTcpSourcePort = 0;
constexpr std::size_t offTcpDestinationPort = 2;
constexpr std::size_t offTcpSequence = 4;
constexpr std::size_t offTcpAcknowledgement = 8;
constexpr std::size_t offTcpDataOffset = 12;
constexpr std::size_t offTcpFlags = 13;
constexpr std::size_t offTcpWindow = 14;
constexpr std::size_t offTcpChecksum = 16;
constexpr std::uint8_t tcpDataOffsetNoOptions = 0x50;
constexpr std::uint16_t guestWindow = 0xFFFF;
// What the gateway sends: an IPv4 header without options.
constexpr std::uint8_t versionIhlNoOptions = 0x45;
constexpr std::uint16_t dontFragment = 0x4000;
constexpr std::size_t offUdpChecksum = 6;

bool seqAfter(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) > 0;
}

platform::TimePoint deadlineAfter(std::chrono::milliseconds wait) {
    return platform::now() + wait;
}
std::chrono::milliseconds remaining(platform::TimePoint deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - platform::now());
    return std::max(left, std::chrono::milliseconds(0));
}

// The IPv4 packet of a frame to the guest together with its MAC addresses.
std::optional<frameToGuest> frameFrom(ByteView frame, const ipv4Packet& packet) {
    const auto eth = parseEthernet(frame.span());
    if (!eth || packet.versionIhl != versionIhlNoOptions) {
        return std::nullopt;
    }
    frameToGuest out;
    out.destinationMac = eth->dst;
    out.sourceMac = eth->src;
    out.id = packet.id;
    out.fragmentWord = packet.fragment;
    out.ttl = packet.ttl;
    out.proto = packet.proto;
    out.src = packet.src;
    out.dst = packet.dst;
    out.transport = packet.payload;
    out.headerChecksumOk = packet.headerChecksumOk;
    out.transportChecksumOk =
        transportChecksumValid(packet.src, packet.dst, packet.proto, packet.payload);
    return out;
}

}  // namespace

Bytes guestTcpSegment(const Ipv4& src, const Ipv4& dst, std::uint16_t sport, std::uint16_t dport,
                      std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, ByteView data) {
    Bytes segment(tcpHeader + data.size());
    netcore::ByteWriter w(segment);
    w.u16(offTcpSourcePort, sport);
    w.u16(offTcpDestinationPort, dport);
    w.u32(offTcpSequence, seq);
    w.u32(offTcpAcknowledgement, ack);
    w.u8(offTcpDataOffset, tcpDataOffsetNoOptions);
    w.u8(offTcpFlags, flags);
    w.u16(offTcpWindow, guestWindow);
    w.bytes(tcpHeader, data.span());
    w.u16(offTcpChecksum, transportChecksum(src, dst, ipProtoTCP, segment));
    return segment;
}

Bytes guestIPv4Frame(const Ipv4& src, const Ipv4& dst, std::uint8_t proto, ByteView transport) {
    ipv4Fields fields;
    fields.src = src;
    fields.dst = dst;
    fields.proto = proto;
    fields.fragment = dontFragment;
    return guestFrame(fields, transport.span());
}

Bytes guestTcpFrame(const Ipv4& src, const Ipv4& dst, std::uint16_t sport, std::uint16_t dport,
                    std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, ByteView data) {
    return guestIPv4Frame(src, dst, ipProtoTCP,
                          guestTcpSegment(src, dst, sport, dport, seq, ack, flags, data));
}

std::optional<frameToGuest> parseFrameToGuest(ByteView frame) {
    const auto packet = parseIPv4Frame(frame.span());
    if (!packet) {
        return std::nullopt;
    }
    auto out = frameFrom(frame, *packet);
    // A UDP checksum of zero would mean "none", which the gateway never sends.
    if (out && out->proto == ipProtoUDP && out->transport.size() >= offUdpChecksum + 2 &&
        ByteView(out->transport).u16(offUdpChecksum) == 0) {
        out->transportChecksumOk = false;
    }
    return out;
}

std::optional<tcpToGuest> parseTcpToGuest(ByteView frame) {
    auto ip = parseFrameToGuest(frame);
    if (!ip || ip->proto != ipProtoTCP || ip->transport.size() < tcpHeader) {
        return std::nullopt;
    }
    const ByteView segment(ip->transport);
    tcpToGuest out;
    out.sport = segment.u16(offTcpSourcePort);
    out.dport = segment.u16(offTcpDestinationPort);
    out.seq = segment.u32(offTcpSequence);
    out.ack = segment.u32(offTcpAcknowledgement);
    out.headerLength = static_cast<std::size_t>(segment.u8(offTcpDataOffset) >> 4) * 4;
    out.flags = segment.u8(offTcpFlags);
    out.window = segment.u16(offTcpWindow);
    if (out.headerLength < tcpHeader || out.headerLength > segment.size()) {
        return std::nullopt;
    }
    out.data = segment.from(out.headerLength).copy();
    out.ip = std::move(*ip);
    return out;
}

std::optional<udpToGuest> parseUdpToGuest(ByteView frame) {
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
    out.ip.transportChecksumOk = datagram->checksumOk;
    return out;
}

// ---- guestLink ----

guestLink::guestLink() : inbox_(std::make_shared<inbox>()) {}

void guestLink::arrived(Bytes frame) {
    receiver()(std::move(frame));
}

std::function<void(Bytes)> guestLink::receiver() const {
    return [box = inbox_](Bytes frame) {
        {
            std::lock_guard lock(box->mu);
            box->frames.push_back(std::move(frame));
        }
        box->arrived.notify_all();
    };
}

std::optional<Bytes> guestLink::take(const match& wanted, std::chrono::milliseconds wait) {
    const auto deadline = platform::now() + wait;
    std::unique_lock lock(inbox_->mu);
    for (;;) {
        for (auto it = inbox_->frames.begin(); it != inbox_->frames.end(); ++it) {
            if (wanted(ByteView(*it))) {
                Bytes frame = std::move(*it);
                inbox_->frames.erase(it);
                return frame;
            }
        }
        if (platform::now() >= deadline) {
            return std::nullopt;
        }
        inbox_->arrived.wait_until(lock, deadline);
    }
}

std::size_t guestLink::count(const match& wanted) {
    std::lock_guard lock(inbox_->mu);
    return static_cast<std::size_t>(std::count_if(inbox_->frames.begin(), inbox_->frames.end(),
                                                  [&](const Bytes& f) { return wanted(f); }));
}

gatewayLink::gatewayLink(bool allowPrivate, cli::gatewayHooks hooks) {
    const cli::assembledGateway assembled = cli::assembleGateway(
        [deliver = receiver()](ByteView frame) {
            deliver(frame.copy());
            return platform::Error();
        },
        allowPrivate, std::move(hooks));
    gw = assembled.gw;
    tcp = assembled.tcp;
    udp = assembled.udp;
}

gatewayLink::~gatewayLink() {
    if (gw) {
        gw->close();
    }
}

void gatewayLink::transmit(Bytes frame) {
    gw->frame(ByteView(frame));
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

wsLink::~wsLink() {
    client->close();
    reader_.join();
}

void wsLink::transmit(Bytes frame) {
    // One frame is one write, but a write that the socket takes in pieces could interleave
    // with another thread's.
    std::lock_guard lock(sending_);
    (void)client->sendFrame(frame);
}

// ---- tcpEndpoint ----

tcpEndpoint::tcpEndpoint(guestLink& link, Ipv4 remote, std::uint16_t remotePort,
                         std::uint16_t localPort, std::uint32_t initialSeq)
    : link(link),
      remote(remote),
      remotePort(remotePort),
      localPort(localPort),
      sndNext(initialSeq),
      sndUna(initialSeq) {}

bool tcpEndpoint::ours(ByteView frame) const {
    auto segment = parseTcpToGuest(frame);
    return segment && segment->ip.src == remote && segment->ip.dst == guestAddress &&
           segment->sport == remotePort && segment->dport == localPort;
}

std::optional<tcpToGuest> tcpEndpoint::next(std::chrono::milliseconds wait) {
    auto frame = link.take([this](ByteView f) { return ours(f); }, wait);
    if (!frame) {
        return std::nullopt;
    }
    return parseTcpToGuest(ByteView(*frame));
}

void tcpEndpoint::sendRaw(std::uint32_t seq, std::uint32_t ackNumber, std::uint8_t flags,
                          ByteView data) {
    link.transmit(
        guestTcpFrame(guestAddress, remote, localPort, remotePort, seq, ackNumber, flags, data));
}

void tcpEndpoint::send(std::uint8_t flags, ByteView data) {
    sendRaw(sndNext, rcvNext, flags, data);
    sndNext += static_cast<std::uint32_t>(data.size()) + ((flags & (flagSYN | flagFIN)) ? 1 : 0);
}

bool tcpEndpoint::open(std::chrono::milliseconds wait) {
    const auto deadline = deadlineAfter(wait);
    send(flagSYN);
    for (;;) {
        auto segment = next(remaining(deadline));
        if (!segment) {
            return false;
        }
        if ((segment->flags & (flagSYN | flagACK)) == (flagSYN | flagACK) &&
            segment->ack == sndNext) {
            peerInitialSeq = segment->seq;
            rcvNext = segment->seq + 1;
            sndUna = sndNext;
            ack();
            return true;
        }
    }
}

void tcpEndpoint::handle(const tcpToGuest& segment) {
    if ((segment.flags & flagACK) && seqAfter(segment.ack, sndUna) &&
        !seqAfter(segment.ack, sndNext)) {
        sndUna = segment.ack;
    }
    bool answer = false;
    if (segment.flags & flagSYN) {
        answer = true;  // a resent SYN|ACK: say again that it arrived
    }
    if (!segment.data.empty()) {
        if (segment.seq == rcvNext) {
            received.insert(received.end(), segment.data.begin(), segment.data.end());
            rcvNext += static_cast<std::uint32_t>(segment.data.size());
        }
        answer = true;
    }
    if (segment.flags & flagFIN) {
        if (segment.seq + static_cast<std::uint32_t>(segment.data.size()) == rcvNext &&
            !finReceived) {
            rcvNext += 1;
            finReceived = true;
        }
        answer = true;
    }
    if (answer && autoAck) {
        ack();
    }
}

bool tcpEndpoint::write(ByteView data, std::chrono::milliseconds wait) {
    const auto deadline = deadlineAfter(wait);
    std::size_t offset = 0;
    for (;;) {
        while (offset < data.size()) {
            const std::size_t length = std::min(guestSegmentSize, data.size() - offset);
            if (static_cast<std::uint32_t>(sndNext - sndUna) + length > gatewayWindow) {
                break;
            }
            send(flagACK, data.sub(offset, length));
            offset += length;
        }
        if (offset == data.size() && sndUna == sndNext) {
            return true;
        }
        auto segment = next(remaining(deadline));
        if (!segment) {
            return false;
        }
        handle(*segment);
    }
}

bool tcpEndpoint::handleUntil(const std::function<bool()>& done, platform::TimePoint deadline) {
    while (!done()) {
        auto segment = next(remaining(deadline));
        if (!segment) {
            return false;
        }
        handle(*segment);
    }
    return true;
}

bool tcpEndpoint::finish(std::chrono::milliseconds wait) {
    const auto deadline = deadlineAfter(wait);
    send(flagFIN | flagACK);
    return handleUntil([this] { return sndUna == sndNext; }, deadline);
}

bool tcpEndpoint::readToEnd(std::chrono::milliseconds wait) {
    return handleUntil([this] { return finReceived; }, deadlineAfter(wait));
}

bool tcpEndpoint::readAtLeast(std::size_t bytes, std::chrono::milliseconds wait) {
    return handleUntil([this, bytes] { return received.size() >= bytes; }, deadlineAfter(wait));
}

// ---- udpEndpoint ----

udpEndpoint::udpEndpoint(guestLink& link, Ipv4 remote, std::uint16_t remotePort,
                         std::uint16_t localPort)
    : link(link), remote(remote), remotePort(remotePort), localPort(localPort) {}

void udpEndpoint::send(ByteView data) {
    link.transmit(guestUDP(guestAddress, remote, localPort, remotePort, data.span()));
}

bool udpEndpoint::ours(ByteView frame) const {
    auto datagram = parseUdpToGuest(frame);
    return datagram && datagram->ip.src == remote && datagram->ip.dst == guestAddress &&
           datagram->sport == remotePort && datagram->dport == localPort;
}

std::optional<udpToGuest> udpEndpoint::receive(std::chrono::milliseconds wait) {
    auto frame = link.take([this](ByteView f) { return ours(f); }, wait);
    if (!frame) {
        return std::nullopt;
    }
    return parseUdpToGuest(ByteView(*frame));
}

}  // namespace veskar::testguest
