// Test guest packet builders and parsers; see packets.h.
#include "guest/packets.h"

namespace veskar::testguest {
namespace {

using toolkit::append;
using toolkit::append16;
using toolkit::get16;
using toolkit::put16;

// Joins two 16-bit reads, high half first: 0x0001 and 0x5180 give 86400. The caller must make sure
// that four bytes exist at this offset.
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{get16(b, at)} << 16) | get16(b, at + 2);
}

}  // namespace

byteVector concat(std::initializer_list<std::span<const std::uint8_t>> pieces) {
    byteVector out;
    for (auto piece : pieces) {
        append(out, piece);
    }
    return out;
}

byteVector arpFrame(const arpFields& f) {
    byteVector body;
    append16(body, 1);       // Ethernet
    append16(body, 0x0800);  // IPv4
    body.push_back(f.hardwareLength);
    body.push_back(4);
    append16(body, f.operation);
    append(body, f.senderMAC);
    append(body, f.senderIP);
    append(body, f.targetMAC);
    append(body, f.targetIP);
    return ethernet(broadcastMAC, f.ethernetSource, typeARP, body);
}

byteVector udp(const ipv4Address& src, const ipv4Address& dst, std::uint16_t sport,
               std::uint16_t dport, std::span<const std::uint8_t> payload) {
    byteVector out;
    append16(out, sport);
    append16(out, dport);
    append16(out, static_cast<std::uint16_t>(8 + payload.size()));
    append16(out, 0);
    append(out, payload);
    const std::uint16_t sum = transportChecksum(src, dst, 17, out);
    put16(out, 6, sum == 0 ? 0xFFFF : sum);
    return out;
}

byteVector guestUDP(const ipv4Address& src, const ipv4Address& dst, std::uint16_t sport,
                    std::uint16_t dport, std::span<const std::uint8_t> payload) {
    ipv4Fields fields;
    fields.src = src;
    fields.dst = dst;
    fields.proto = 17;
    return guestFrame(fields, udp(src, dst, sport, dport, payload));
}

byteVector dhcpMessage(const dhcpFields& f) {
    byteVector out(240 + f.options.size(), 0);
    out[0] = 1;  // BOOTREQUEST
    out[1] = f.htype;
    out[2] = f.hlen;
    std::copy(f.xid.begin(), f.xid.end(), out.begin() + 4);
    put16(out, 10, f.flags);
    std::copy(f.chaddr.begin(), f.chaddr.end(), out.begin() + 28);
    out[236] = 0x63;
    out[237] = 0x82;
    out[238] = 0x53;
    out[239] = 0x63;
    std::copy(f.options.begin(), f.options.end(), out.begin() + 240);
    return out;
}

byteVector dhcpTypeOption(std::uint8_t type) {
    return byteVector{53, 1, type, 255};
}

byteVector dnsName(const std::vector<std::string>& labels) {
    byteVector out;
    for (const std::string& label : labels) {
        out.push_back(static_cast<std::uint8_t>(label.size()));
        append(out, label);
    }
    out.push_back(0);
    return out;
}

byteVector dnsName(std::string_view dotted) {
    std::vector<std::string> labels;
    while (!dotted.empty()) {
        const std::size_t dot = dotted.find('.');
        labels.emplace_back(dotted.substr(0, dot));
        dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
    }
    return dnsName(labels);
}

byteVector dnsQuery(std::uint16_t id, std::span<const std::uint8_t> name, std::uint16_t qtype,
                    std::uint16_t qclass, std::uint16_t flags, std::uint16_t qdcount) {
    byteVector out;
    append16(out, id);
    append16(out, flags);
    append16(out, qdcount);
    append16(out, 0);
    append16(out, 0);
    append16(out, 0);
    append(out, name);
    append16(out, qtype);
    append16(out, qclass);
    return out;
}

std::optional<ethernetFrame> parseEthernet(std::span<const std::uint8_t> frame) {
    if (frame.size() < 14) {
        return std::nullopt;
    }
    ethernetFrame out;
    std::copy(frame.begin(), frame.begin() + 6, out.dst.begin());
    std::copy(frame.begin() + 6, frame.begin() + 12, out.src.begin());
    out.type = get16(frame, 12);
    // Takes everything after the 14-byte header, including any padding of a short frame.
    out.payload.assign(frame.begin() + 14, frame.end());
    return out;
}

std::optional<ipv4Packet> parseIPv4Frame(std::span<const std::uint8_t> frame) {
    auto eth = parseEthernet(frame);
    if (!eth || eth->type != typeIPv4 || eth->payload.size() < 20) {
        return std::nullopt;
    }
    const byteVector& ip = eth->payload;
    ipv4Packet out;
    out.versionIHL = ip[0];
    const std::size_t headerBytes = std::size_t{ip[0] & 0x0Fu} * 4;
    out.tos = ip[1];
    out.totalLength = get16(ip, 2);
    out.id = get16(ip, 4);
    out.fragment = get16(ip, 6);
    out.ttl = ip[8];
    out.proto = ip[9];
    std::copy(ip.begin() + 12, ip.begin() + 16, out.src.begin());
    std::copy(ip.begin() + 16, ip.begin() + 20, out.dst.begin());
    if (headerBytes < 20 || out.totalLength < headerBytes || out.totalLength > ip.size()) {
        return std::nullopt;
    }
    out.headerChecksumOk = checksumValid(std::span(ip).first(headerBytes));
    out.payload.assign(ip.begin() + static_cast<std::ptrdiff_t>(headerBytes),
                       ip.begin() + out.totalLength);
    return out;
}

std::optional<udpDatagram> parseUDP(const ipv4Packet& packet) {
    if (packet.proto != 17 || packet.payload.size() < 8) {
        return std::nullopt;
    }
    const byteVector& d = packet.payload;
    udpDatagram out;
    out.sport = get16(d, 0);
    out.dport = get16(d, 2);
    out.length = get16(d, 4);
    out.checksum = get16(d, 6);
    if (out.length < 8 || out.length > d.size()) {
        return std::nullopt;
    }
    out.checksumOk = out.checksum != 0 && transportChecksumValid(packet.src, packet.dst, 17,
                                                                 std::span(d).first(out.length));
    out.payload.assign(d.begin() + 8, d.begin() + out.length);
    return out;
}

std::optional<dnsResponse> parseDNSResponse(std::span<const std::uint8_t> m) {
    if (m.size() < 12) {
        return std::nullopt;
    }
    dnsResponse out;
    out.id = get16(m, 0);
    out.flags = get16(m, 2);
    // The counts are copied but do not steer the parsing: one question is assumed and answers are
    // read until the bytes run out. Comparing ancount with answers.size() is up to the test.
    out.qdcount = get16(m, 4);
    out.ancount = get16(m, 6);
    out.nscount = get16(m, 8);
    out.arcount = get16(m, 10);
    std::size_t pos = 12;
    // Steps over each length byte and its label, without following compression pointers. For
    // "a.bc" pos goes from 12 to 14 to 17, and the 5 bytes after that take it to 22. A label that
    // runs past the end stops the loop and is caught by the size check below.
    while (pos < m.size() && m[pos] != 0) {
        pos += 1 + m[pos];
    }
    pos += 5;  // zero, type, class
    if (pos > m.size()) {
        return std::nullopt;
    }
    out.question.assign(m.begin() + 12, m.begin() + static_cast<std::ptrdiff_t>(pos));
    // 16 bytes is the size of an A record with a pointer as its name: 12 fixed bytes and a 4-byte
    // address. Anything shorter is left over and rejected after the loop.
    while (pos + 16 <= m.size()) {
        dnsAnswer a;
        a.namePointer = get16(m, pos);
        a.type = get16(m, pos + 2);
        a.klass = get16(m, pos + 4);
        a.ttl = get32(m, pos + 6);
        const std::uint16_t length = get16(m, pos + 10);
        // length comes from the message, so it is checked before the data is copied.
        if (pos + 12 + length > m.size()) {
            return std::nullopt;
        }
        a.data.assign(m.begin() + static_cast<std::ptrdiff_t>(pos + 12),
                      m.begin() + static_cast<std::ptrdiff_t>(pos + 12 + length));
        out.answers.push_back(std::move(a));
        pos += 12 + length;
    }
    if (pos != m.size()) {
        return std::nullopt;  // trailing bytes that are not a record
    }
    return out;
}

// ---- frameCapture ------------------------------------------------------------------------

struct frameCapture::state {
    mutable std::mutex mu;
    mutable std::condition_variable arrived;
    std::vector<byteVector> frames;
    std::size_t failures = 0;
};

frameCapture::frameCapture() : state_(std::make_shared<state>()) {}

std::function<platform::error(std::span<const std::uint8_t>)> frameCapture::callback() const {
    // The frame passed in lasts only for the call, so the capture keeps a copy.
    return [s = state_](std::span<const std::uint8_t> frame) {
        std::lock_guard lock(s->mu);
        s->frames.emplace_back(frame.begin(), frame.end());
        s->arrived.notify_all();
        if (s->failures > 0) {
            --s->failures;
            return platform::error(platform::errorKind::failed, "link down");
        }
        return platform::error();
    };
}

std::vector<byteVector> frameCapture::frames() const {
    std::lock_guard lock(state_->mu);
    return state_->frames;
}

void frameCapture::clear() {
    std::lock_guard lock(state_->mu);
    // Failures still pending from failNext() remain; only the frames go, so waitFor() counts from
    // zero again.
    state_->frames.clear();
}

void frameCapture::failNext(std::size_t count) {
    std::lock_guard lock(state_->mu);
    // Replaces what was pending and does not add to it; 0 cancels it.
    state_->failures = count;
}

bool frameCapture::waitFor(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mu);
    // Counts all frames since the last clear(), not just new ones: with 3 captured, waitFor(3)
    // returns true at once. When time runs out the result is the condition's value at that moment.
    return state_->arrived.wait_for(lock, limit, [&] { return state_->frames.size() >= count; });
}

}  // namespace veskar::testguest
