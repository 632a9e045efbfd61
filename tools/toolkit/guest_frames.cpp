// The guest's frame builders and checksums; see guest_frames.h.
#include "toolkit/guest_frames.h"

#include <algorithm>

namespace veskar::toolkit {
namespace {

// Sum of 16-bit words with the end-around carry applied after every addition.
std::uint16_t addWords(std::uint16_t sum, std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const unsigned word = i + 1 < bytes.size() ? get16(bytes, i) : unsigned{bytes[i]} << 8;
        unsigned total = unsigned{sum} + word;
        if (total > 0xFFFF) {
            total -= 0xFFFF;
        }
        sum = static_cast<std::uint16_t>(total);
    }
    return sum;
}

Bytes pseudoHeader(const Ip& src, const Ip& dst, std::uint8_t proto, std::size_t length) {
    Bytes header;
    append(header, src);
    append(header, dst);
    header.push_back(0);
    header.push_back(proto);
    append16(header, static_cast<std::uint16_t>(length));
    return header;
}

}  // namespace

std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] * 256 + bytes[at + 1]);
}

void put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
    bytes.at(at) = static_cast<std::uint8_t>(value / 256);
    bytes.at(at + 1) = static_cast<std::uint8_t>(value % 256);
}

void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    put16(bytes, at, static_cast<std::uint16_t>(value >> 16));
    put16(bytes, at + 2, static_cast<std::uint16_t>(value & 0xFFFF));
}

void append16(Bytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value / 256));
    bytes.push_back(static_cast<std::uint8_t>(value % 256));
}

std::uint16_t onesComplementSum(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint16_t>(~addWords(0, bytes));
}

std::uint16_t transportChecksum(const Ip& src, const Ip& dst, std::uint8_t proto,
                                std::span<const std::uint8_t> segment) {
    const Bytes header = pseudoHeader(src, dst, proto, segment.size());
    return static_cast<std::uint16_t>(~addWords(addWords(0, header), segment));
}

bool checksumValid(std::span<const std::uint8_t> bytes) {
    return addWords(0, bytes) == 0xFFFF;
}

bool transportChecksumValid(const Ip& src, const Ip& dst, std::uint8_t proto,
                            std::span<const std::uint8_t> segment) {
    const Bytes header = pseudoHeader(src, dst, proto, segment.size());
    return addWords(addWords(0, header), segment) == 0xFFFF;
}

Bytes ethernet(const Mac& dst, const Mac& src, std::uint16_t type,
               std::span<const std::uint8_t> payload) {
    Bytes out;
    append(out, dst);
    append(out, src);
    append16(out, type);
    append(out, payload);
    return out;
}

Bytes ipv4(const ipv4Fields& f, std::span<const std::uint8_t> payload) {
    const std::size_t headerBytes = 20 + f.optionBytes;
    Bytes out(headerBytes, 0);
    out[0] = static_cast<std::uint8_t>(0x40 | (headerBytes / 4));
    put16(out, 2, f.totalLength.value_or(static_cast<std::uint16_t>(headerBytes + payload.size())));
    put16(out, 4, f.id);
    put16(out, 6, f.fragment);
    out[8] = f.ttl;
    out[9] = f.proto;
    std::copy(f.src.begin(), f.src.end(), out.begin() + 12);
    std::copy(f.dst.begin(), f.dst.end(), out.begin() + 16);
    for (std::size_t i = 20; i < headerBytes; ++i) {
        out[i] = 1;  // no-operation option
    }
    put16(out, 10, onesComplementSum(out));
    append(out, payload);
    return out;
}

Bytes icmpEcho(std::uint8_t type, std::uint16_t identifier, std::uint16_t sequence,
               std::span<const std::uint8_t> data) {
    Bytes out{type, 0, 0, 0};
    append16(out, identifier);
    append16(out, sequence);
    append(out, data);
    put16(out, 2, onesComplementSum(out));
    return out;
}

Bytes guestFrame(const ipv4Fields& fields, std::span<const std::uint8_t> payload) {
    return ethernet(gatewayMac, guestMac, typeIPv4, ipv4(fields, payload));
}

Bytes guestIPv4Frame(const Ip& src, const Ip& dst, std::uint8_t proto,
                     std::span<const std::uint8_t> transport) {
    ipv4Fields fields;
    fields.src = src;
    fields.dst = dst;
    fields.proto = proto;
    fields.fragment = ipDontFragment;
    return guestFrame(fields, transport);
}

Bytes guestTcpSegment(const Ip& src, const Ip& dst, std::uint16_t sport, std::uint16_t dport,
                      std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                      std::span<const std::uint8_t> data) {
    return guestTcpSegmentWith(src, dst, sport, dport, seq, ack, flags, guestWindow, {}, data);
}

Bytes guestTcpFrame(const Ip& src, const Ip& dst, std::uint16_t sport, std::uint16_t dport,
                    std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                    std::span<const std::uint8_t> data) {
    return guestIPv4Frame(src, dst, ipProtoTCP,
                          guestTcpSegment(src, dst, sport, dport, seq, ack, flags, data));
}

Bytes guestTcpSegmentWith(const Ip& src, const Ip& dst, std::uint16_t sport, std::uint16_t dport,
                          std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                          std::uint16_t window, std::span<const std::uint8_t> options,
                          std::span<const std::uint8_t> data) {
    const std::size_t header = tcpHeaderBytes + (options.size() + 3) / 4 * 4;
    // Zeros: the checksum before it is summed, the urgent pointer, and the padding after
    // the options (end-of-options bytes).
    Bytes segment(header, 0);
    put16(segment, offTcpSourcePort, sport);
    put16(segment, offTcpDestinationPort, dport);
    put32(segment, offTcpSequence, seq);
    put32(segment, offTcpAcknowledgement, ack);
    segment[offTcpDataOffset] = static_cast<std::uint8_t>(header / 4 << 4);
    segment[offTcpFlags] = flags;
    put16(segment, offTcpWindow, window);
    std::copy(options.begin(), options.end(), segment.begin() + tcpHeaderBytes);
    append(segment, data);
    put16(segment, offTcpChecksum, transportChecksum(src, dst, ipProtoTCP, segment));
    return segment;
}

}  // namespace veskar::toolkit
