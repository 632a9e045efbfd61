// The test guest's TCP and UDP: frame builders and parsers with a checksum of their own,
// the frame inbox, the in-process link and the two endpoints.
#include "guest/tcp_endpoint.h"

#include <algorithm>

namespace veskar::testguest {
namespace {

constexpr std::size_t ethHeader = 14;
constexpr std::size_t ipHeader = 20;
constexpr std::size_t tcpHeader = 20;
constexpr std::size_t udpHeader = 8;
constexpr std::uint16_t etherIPv4 = 0x0800;
constexpr std::uint8_t protoTCP = 6;
constexpr std::uint8_t protoUDP = 17;
constexpr std::uint8_t flagFIN = 0x01;
constexpr std::uint8_t flagSYN = 0x02;
constexpr std::uint8_t flagACK = 0x10;

// The Internet checksum, written out here so that the gateway's own routine is checked
// rather than trusted.
std::uint32_t sumWords(std::uint32_t sum, ByteView bytes) {
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t word = std::uint32_t{bytes.u8(i)} << 8;
        if (i + 1 < bytes.size()) {
            word |= bytes.u8(i + 1);
        }
        sum += word;
    }
    return sum;
}
std::uint16_t fold(std::uint32_t sum) {
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}
std::uint16_t transportChecksum(const Ipv4& src, const Ipv4& dst, std::uint8_t proto,
                                ByteView segment) {
    std::uint32_t sum = sumWords(0, ByteView(src));
    sum = sumWords(sum, ByteView(dst));
    sum += proto;
    sum += static_cast<std::uint32_t>(segment.size());
    return fold(sumWords(sum, segment));
}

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

}  // namespace

Bytes guestIPv4Frame(const Ipv4& src, const Ipv4& dst, std::uint8_t proto, ByteView transport) {
    Bytes frame(ethHeader + ipHeader + transport.size());
    netcore::ByteWriter w(frame);
    w.bytes(0, netcore::gatewayMAC);
    w.bytes(6, guestMAC);
    w.u16(12, etherIPv4);
    w.u8(14, 0x45);
    w.u16(16, static_cast<std::uint16_t>(ipHeader + transport.size()));
    w.u16(18, 0x1234);
    w.u16(20, 0x4000);
    w.u8(22, 64);
    w.u8(23, proto);
    w.bytes(26, src);
    w.bytes(30, dst);
    w.u16(24, fold(sumWords(0, ByteView(frame).sub(ethHeader, ipHeader))));
    w.bytes(ethHeader + ipHeader, transport.span());
    return frame;
}

Bytes guestTcpFrame(const Ipv4& src, const Ipv4& dst, std::uint16_t sport, std::uint16_t dport,
                    std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, ByteView data) {
    Bytes segment(tcpHeader + data.size());
    netcore::ByteWriter w(segment);
    w.u16(0, sport);
    w.u16(2, dport);
    w.u32(4, seq);
    w.u32(8, ack);
    w.u8(12, 0x50);
    w.u8(13, flags);
    w.u16(14, 0xFFFF);
    w.bytes(tcpHeader, data.span());
    w.u16(16, transportChecksum(src, dst, protoTCP, segment));
    return guestIPv4Frame(src, dst, protoTCP, segment);
}

Bytes guestUdpFrame(const Ipv4& src, const Ipv4& dst, std::uint16_t sport, std::uint16_t dport,
                    ByteView data) {
    Bytes datagram(udpHeader + data.size());
    netcore::ByteWriter w(datagram);
    w.u16(0, sport);
    w.u16(2, dport);
    w.u16(4, static_cast<std::uint16_t>(datagram.size()));
    w.bytes(udpHeader, data.span());
    const std::uint16_t sum = transportChecksum(src, dst, protoUDP, datagram);
    w.u16(6, sum == 0 ? 0xFFFF : sum);
    return guestIPv4Frame(src, dst, protoUDP, datagram);
}

std::optional<frameToGuest> parseFrameToGuest(ByteView frame) {
    if (frame.size() < ethHeader + ipHeader || frame.u16(12) != etherIPv4 || frame.u8(14) != 0x45) {
        return std::nullopt;
    }
    const ByteView packet = frame.from(ethHeader);
    const std::size_t total = packet.u16(2);
    if (total < ipHeader || total > packet.size()) {
        return std::nullopt;
    }
    frameToGuest out;
    out.destinationMac = frame.array<6>(0);
    out.sourceMac = frame.array<6>(6);
    out.id = packet.u16(4);
    out.fragmentWord = packet.u16(6);
    out.ttl = packet.u8(8);
    out.proto = packet.u8(9);
    out.src = packet.array<4>(12);
    out.dst = packet.array<4>(16);
    out.transport = packet.sub(ipHeader, total - ipHeader).copy();
    out.headerChecksumOk = fold(sumWords(0, packet.sub(0, ipHeader))) == 0;
    // Summing a segment with its checksum in place gives zero when the checksum is right;
    // a UDP checksum of zero would mean "none", which the gateway never sends.
    const std::uint16_t check = transportChecksum(out.src, out.dst, out.proto, out.transport);
    out.transportChecksumOk = check == 0;
    if (out.proto == protoUDP && ByteView(out.transport).u16(6) == 0) {
        out.transportChecksumOk = false;
    }
    return out;
}

std::optional<tcpToGuest> parseTcpToGuest(ByteView frame) {
    auto ip = parseFrameToGuest(frame);
    if (!ip || ip->proto != protoTCP || ip->transport.size() < tcpHeader) {
        return std::nullopt;
    }
    const ByteView segment(ip->transport);
    tcpToGuest out;
    out.sport = segment.u16(0);
    out.dport = segment.u16(2);
    out.seq = segment.u32(4);
    out.ack = segment.u32(8);
    out.headerLength = static_cast<std::size_t>(segment.u8(12) >> 4) * 4;
    out.flags = segment.u8(13);
    out.window = segment.u16(14);
    if (out.headerLength < tcpHeader || out.headerLength > segment.size()) {
        return std::nullopt;
    }
    out.data = segment.from(out.headerLength).copy();
    out.ip = std::move(*ip);
    return out;
}

std::optional<udpToGuest> parseUdpToGuest(ByteView frame) {
    auto ip = parseFrameToGuest(frame);
    if (!ip || ip->proto != protoUDP || ip->transport.size() < udpHeader) {
        return std::nullopt;
    }
    const ByteView datagram(ip->transport);
    const std::size_t length = datagram.u16(4);
    if (length < udpHeader || length > datagram.size()) {
        return std::nullopt;
    }
    udpToGuest out;
    out.sport = datagram.u16(0);
    out.dport = datagram.u16(2);
    out.data = datagram.sub(udpHeader, length - udpHeader).copy();
    out.ip = std::move(*ip);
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

gatewayLink::gatewayLink(bool allowPrivate, netcore::gatewayHooks hooks) {
    gw = netcore::gateway::create(
        [deliver = receiver()](Bytes frame) {
            deliver(std::move(frame));
            return platform::Error();
        },
        allowPrivate, std::move(hooks));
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
            ++segmentsReceived;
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

bool tcpEndpoint::finish(std::chrono::milliseconds wait) {
    const auto deadline = deadlineAfter(wait);
    send(flagFIN | flagACK);
    while (sndUna != sndNext) {
        auto segment = next(remaining(deadline));
        if (!segment) {
            return false;
        }
        handle(*segment);
    }
    return true;
}

bool tcpEndpoint::readToEnd(std::chrono::milliseconds wait) {
    const auto deadline = deadlineAfter(wait);
    while (!finReceived) {
        auto segment = next(remaining(deadline));
        if (!segment) {
            return false;
        }
        handle(*segment);
    }
    return true;
}

bool tcpEndpoint::readAtLeast(std::size_t bytes, std::chrono::milliseconds wait) {
    const auto deadline = deadlineAfter(wait);
    while (received.size() < bytes) {
        auto segment = next(remaining(deadline));
        if (!segment) {
            return false;
        }
        handle(*segment);
    }
    return true;
}

// ---- udpEndpoint ----

udpEndpoint::udpEndpoint(guestLink& link, Ipv4 remote, std::uint16_t remotePort,
                         std::uint16_t localPort)
    : link(link), remote(remote), remotePort(remotePort), localPort(localPort) {}

void udpEndpoint::send(ByteView data) {
    link.transmit(guestUdpFrame(guestAddress, remote, localPort, remotePort, data));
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
