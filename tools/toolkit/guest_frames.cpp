// The guest's frame builders and checksums; see guest_frames.h.
#include "toolkit/guest_frames.h"

#include <algorithm>

namespace veskar::toolkit {
namespace {

constexpr std::size_t ethernetHeaderBytes = 14;

// The IPv4 header as the guest lays it out: 20 bytes before options.
constexpr std::size_t ipv4HeaderBytes = 20;
constexpr std::size_t offIPVersionLength = 0;
constexpr std::size_t offIPTotalLength = 2;
constexpr std::size_t offIPIdentification = 4;
constexpr std::size_t offIPFragment = 6;
constexpr std::size_t offIPTTL = 8;
constexpr std::size_t offIPProtocol = 9;
constexpr std::size_t offIPChecksum = 10;
constexpr std::size_t offIPSource = 12;
constexpr std::size_t offIPDestination = 16;
constexpr std::uint8_t ipVersion4 = 0x40;  // in the high four bits
constexpr std::uint8_t ipOptionNop = 1;

// ICMP echo: type, code, checksum, identifier and sequence number, then the data.
constexpr std::size_t icmpEchoHeaderBytes = 8;
constexpr std::size_t offICMPChecksum = 2;

// Sum of the 16-bit words, an odd last byte counting as the high byte of a word. Kept in 64
// bits, where no carry is lost for any length a frame can have, and folded only at the end.
std::uint64_t wordSum(std::span<const std::uint8_t> bytes) {
    std::uint64_t sum = 0;
    std::size_t i = 0;
    // Written as i + 1 < size because size - 1 would wrap around for an empty span, which sums to
    // 0. The bytes 12 34 56 (hex) give 0x1234 + 0x5600 = 0x6834.
    for (; i + 1 < bytes.size(); i += 2) {
        sum += get16(bytes, i);
    }
    if (i < bytes.size()) {
        sum += unsigned{bytes[i]} << 8;
    }
    return sum;
}

// The one's complement sum: the carries out of the low 16 bits added back in until none is
// left.
std::uint16_t fold(std::uint64_t sum) {
    // One pass may not be enough: 0x2FFFF becomes 0xFFFF + 2 = 0x10001, and only the second pass
    // gives 2.
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(sum);
}

// The pseudo-header's words: both addresses, the protocol and the segment's length.
std::uint64_t pseudoHeaderSum(const ipv4Address& src, const ipv4Address& dst, std::uint8_t proto,
                              std::size_t length) {
    return wordSum(src) + wordSum(dst) + proto + (length & 0xFFFF);
}

void appendEthernetHeader(byteVector& out, const macAddress& dst, const macAddress& src,
                          std::uint16_t type) {
    append(out, dst);
    append(out, src);
    append16(out, type);
}

// The IPv4 header (its checksum summed over it alone) and then the payload, behind
// whatever out holds already.
void appendIPv4(byteVector& out, const ipv4Fields& f, std::span<const std::uint8_t> payload) {
    const std::size_t at = out.size();
    const std::size_t headerBytes = ipv4HeaderBytes + f.optionBytes;
    out.resize(at + headerBytes, 0);
    out[at + offIPVersionLength] = static_cast<std::uint8_t>(ipVersion4 | (headerBytes / 4));
    put16(out, at + offIPTotalLength,
          f.totalLength.value_or(static_cast<std::uint16_t>(headerBytes + payload.size())));
    put16(out, at + offIPIdentification, f.id);
    put16(out, at + offIPFragment, f.fragment);
    out[at + offIPTTL] = f.ttl;
    out[at + offIPProtocol] = f.proto;
    const auto header = out.begin() + static_cast<std::ptrdiff_t>(at);
    std::copy(f.src.begin(), f.src.end(), header + offIPSource);
    std::copy(f.dst.begin(), f.dst.end(), header + offIPDestination);
    for (std::size_t i = ipv4HeaderBytes; i < headerBytes; ++i) {
        out[at + i] = ipOptionNop;
    }
    put16(out, at + offIPChecksum, onesComplementSum(std::span(out).subspan(at, headerBytes)));
    append(out, payload);
}

}  // namespace

std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] * 256 + bytes[at + 1]);
}

void put16(byteVector& bytes, std::size_t at, std::uint16_t value) {
    bytes.at(at) = static_cast<std::uint8_t>(value / 256);
    bytes.at(at + 1) = static_cast<std::uint8_t>(value % 256);
}

void put32(byteVector& bytes, std::size_t at, std::uint32_t value) {
    put16(bytes, at, static_cast<std::uint16_t>(value >> 16));
    put16(bytes, at + 2, static_cast<std::uint16_t>(value & 0xFFFF));
}

void append16(byteVector& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value / 256));
    bytes.push_back(static_cast<std::uint8_t>(value % 256));
}

std::uint16_t onesComplementSum(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint16_t>(~fold(wordSum(bytes)));
}

std::uint16_t transportChecksum(const ipv4Address& src, const ipv4Address& dst, std::uint8_t proto,
                                std::span<const std::uint8_t> segment) {
    return static_cast<std::uint16_t>(
        ~fold(pseudoHeaderSum(src, dst, proto, segment.size()) + wordSum(segment)));
}

bool checksumValid(std::span<const std::uint8_t> bytes) {
    // Adding a sum to its own complement gives 0xFFFF, so an intact message folds to that. An
    // empty or all-zero span folds to 0 and is reported as invalid.
    return fold(wordSum(bytes)) == 0xFFFF;
}

bool transportChecksumValid(const ipv4Address& src, const ipv4Address& dst, std::uint8_t proto,
                            std::span<const std::uint8_t> segment) {
    return fold(pseudoHeaderSum(src, dst, proto, segment.size()) + wordSum(segment)) == 0xFFFF;
}

byteVector ethernet(const macAddress& dst, const macAddress& src, std::uint16_t type,
                    std::span<const std::uint8_t> payload) {
    byteVector out;
    out.reserve(ethernetHeaderBytes + payload.size());
    appendEthernetHeader(out, dst, src, type);
    append(out, payload);
    return out;
}

byteVector ipv4(const ipv4Fields& fields, std::span<const std::uint8_t> payload) {
    byteVector out;
    out.reserve(ipv4HeaderBytes + fields.optionBytes + payload.size());
    appendIPv4(out, fields, payload);
    return out;
}

byteVector icmpEcho(std::uint8_t type, std::uint16_t identifier, std::uint16_t sequence,
                    std::span<const std::uint8_t> data) {
    byteVector out{type, 0, 0, 0};  // code 0, checksum 0 until summed
    out.reserve(icmpEchoHeaderBytes + data.size());
    append16(out, identifier);
    append16(out, sequence);
    append(out, data);
    put16(out, offICMPChecksum, onesComplementSum(out));
    return out;
}

byteVector guestFrame(const ipv4Fields& fields, std::span<const std::uint8_t> payload) {
    // One buffer for the whole frame, so that the payload is copied once.
    byteVector out;
    out.reserve(ethernetHeaderBytes + ipv4HeaderBytes + fields.optionBytes + payload.size());
    appendEthernetHeader(out, gatewayMAC, guestMAC, typeIPv4);
    appendIPv4(out, fields, payload);
    return out;
}

byteVector guestIPv4Frame(const ipv4Address& src, const ipv4Address& dst, std::uint8_t proto,
                          std::span<const std::uint8_t> transport) {
    ipv4Fields fields;
    fields.src = src;
    fields.dst = dst;
    fields.proto = proto;
    fields.fragment = ipDontFragment;
    return guestFrame(fields, transport);
}

byteVector guestTCPSegment(const ipv4Address& src, const ipv4Address& dst, std::uint16_t sport,
                           std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
                           std::uint8_t flags, std::span<const std::uint8_t> data) {
    return guestTCPSegmentWith(src, dst, sport, dport, seq, ack, flags, guestWindow, {}, data);
}

byteVector guestTCPFrame(const ipv4Address& src, const ipv4Address& dst, std::uint16_t sport,
                         std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
                         std::uint8_t flags, std::span<const std::uint8_t> data) {
    return guestIPv4Frame(src, dst, ipProtoTCP,
                          guestTCPSegment(src, dst, sport, dport, seq, ack, flags, data));
}

byteVector guestTCPSegmentWith(const ipv4Address& src, const ipv4Address& dst, std::uint16_t sport,
                               std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
                               std::uint8_t flags, std::uint16_t window,
                               std::span<const std::uint8_t> options,
                               std::span<const std::uint8_t> data) {
    const std::size_t header = tcpHeaderBytes + (options.size() + 3) / 4 * 4;
    // Zeros: the checksum before it is summed, the urgent pointer, and the padding after
    // the options (end-of-options bytes).
    byteVector segment;
    segment.reserve(header + data.size());
    segment.resize(header, 0);
    put16(segment, offTCPSourcePort, sport);
    put16(segment, offTCPDestinationPort, dport);
    put32(segment, offTCPSequence, seq);
    put32(segment, offTCPAcknowledgement, ack);
    segment[offTCPDataOffset] = static_cast<std::uint8_t>(header / 4 << 4);
    segment[offTCPFlags] = flags;
    put16(segment, offTCPWindow, window);
    std::copy(options.begin(), options.end(), segment.begin() + tcpHeaderBytes);
    append(segment, data);
    put16(segment, offTCPChecksum, transportChecksum(src, dst, ipProtoTCP, segment));
    return segment;
}

}  // namespace veskar::toolkit
