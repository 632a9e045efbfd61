// The frames a guest sends to the gateway, for the load tool and the test guest: Ethernet,
// IPv4, ICMP echo and TCP segments from 10.87.0.10, with their checksums. Everything here
// is written apart from the gateway's own byte writer and checksum routine (it includes
// nothing of the product), so that the tests that build frames with it compare the gateway
// against a second implementation rather than against itself.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

namespace veskar::toolkit {

using byteVector = std::vector<std::uint8_t>;
using macAddress = std::array<std::uint8_t, 6>;
using ipv4Address = std::array<std::uint8_t, 4>;

// ---- The guest's link and addresses ------------------------------------------------------

inline constexpr macAddress gatewayMAC{0x02, 0x6D, 0x35, 0x87, 0x00, 0xFE};
inline constexpr macAddress guestMAC{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
inline constexpr ipv4Address gatewayIP{10, 87, 0, 1};
inline constexpr ipv4Address guestIP{10, 87, 0, 10};

inline constexpr std::uint16_t typeIPv4 = 0x0800;
inline constexpr std::uint8_t ipProtoICMP = 1;
inline constexpr std::uint8_t ipProtoTCP = 6;
inline constexpr std::uint8_t ipProtoUDP = 17;
inline constexpr std::uint16_t ipDontFragment = 0x4000;

// The TCP header as the guest lays it out (and reads it back): 20 bytes before options.
inline constexpr std::size_t tcpHeaderBytes = 20;
inline constexpr std::size_t offTCPSourcePort = 0;
inline constexpr std::size_t offTCPDestinationPort = 2;
inline constexpr std::size_t offTCPSequence = 4;
inline constexpr std::size_t offTCPAcknowledgement = 8;
inline constexpr std::size_t offTCPDataOffset = 12;
inline constexpr std::size_t offTCPFlags = 13;
inline constexpr std::size_t offTCPWindow = 14;
inline constexpr std::size_t offTCPChecksum = 16;
// The window the guest advertises unless told otherwise.
inline constexpr std::uint16_t guestWindow = 0xFFFF;
// The window the gateway advertises, and so the most a guest keeps unacknowledged.
inline constexpr std::size_t gatewayWindow = 8192;
// What a guest puts in one segment: a 1500-byte IPv4 packet less the two headers.
inline constexpr std::size_t guestSegmentSize = 1460;

// ---- Big-endian fields, the guest's own -------------------------------------------------

// Reads at an offset the caller has checked to be inside the bytes.
std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t at);
// Writes at an offset inside the buffer (checked: out of range throws, a builder bug).
void put16(byteVector& bytes, std::size_t at, std::uint16_t value);
void put32(byteVector& bytes, std::size_t at, std::uint32_t value);
void append16(byteVector& bytes, std::uint16_t value);
// Appends a range of bytes (or of chars, as bytes).
template <class Range>
void append(byteVector& bytes, const Range& range) {
    // Grown once and copied, not inserted: GCC 12 at -O2 misreads a range insert here as
    // out of bounds.
    const std::size_t at = bytes.size();
    bytes.resize(at + std::size(range));
    std::transform(std::begin(range), std::end(range),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   [](auto byte) { return static_cast<std::uint8_t>(byte); });
}

// ---- Checksums (RFC 1071), computed word by word --------------------------------------

// The one's complement of the one's complement sum of the bytes.
std::uint16_t onesComplementSum(std::span<const std::uint8_t> bytes);
// The UDP/TCP checksum over the pseudo-header and the segment as given.
std::uint16_t transportChecksum(const ipv4Address& src, const ipv4Address& dst, std::uint8_t proto,
                                std::span<const std::uint8_t> segment);
// True when a header or message carrying its own checksum sums to all ones.
bool checksumValid(std::span<const std::uint8_t> bytes);
bool transportChecksumValid(const ipv4Address& src, const ipv4Address& dst, std::uint8_t proto,
                            std::span<const std::uint8_t> segment);

// ---- Builders ----------------------------------------------------------------------------

byteVector ethernet(const macAddress& dst, const macAddress& src, std::uint16_t type,
                    std::span<const std::uint8_t> payload);

// An IPv4 packet. Fields a test wants to break are explicit; the header checksum is right.
struct ipv4Fields {
    ipv4Address src = guestIP;
    ipv4Address dst = gatewayIP;
    std::uint8_t proto = ipProtoUDP;
    std::uint16_t id = 0x1234;
    std::uint16_t fragment = 0;  // flags and fragment offset
    std::uint8_t ttl = 64;
    std::size_t optionBytes = 0;               // multiple of 4, filled with no-op options
    std::optional<std::uint16_t> totalLength;  // default: header plus payload
};
byteVector ipv4(const ipv4Fields& fields, std::span<const std::uint8_t> payload);

// An ICMP echo message (type 8 request, 0 reply) with its checksum.
byteVector icmpEcho(std::uint8_t type, std::uint16_t identifier, std::uint16_t sequence,
                    std::span<const std::uint8_t> data);

// A whole frame from the guest (guestMAC to gatewayMAC) carrying one IPv4 packet.
byteVector guestFrame(const ipv4Fields& fields, std::span<const std::uint8_t> payload);
// Such a frame from src to dst with don't-fragment set, around any transport bytes, well
// formed or not.
byteVector guestIPv4Frame(const ipv4Address& src, const ipv4Address& dst, std::uint8_t proto,
                          std::span<const std::uint8_t> transport);

// A TCP segment of 20 header bytes (no options, the guest's window) with a correct
// checksum, and the whole frame around it.
byteVector guestTCPSegment(const ipv4Address& src, const ipv4Address& dst, std::uint16_t sport,
                           std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
                           std::uint8_t flags, std::span<const std::uint8_t> data = {});
byteVector guestTCPFrame(const ipv4Address& src, const ipv4Address& dst, std::uint16_t sport,
                         std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
                         std::uint8_t flags, std::span<const std::uint8_t> data = {});
// The same segment with the window and the options (padded here to whole words) given.
byteVector guestTCPSegmentWith(const ipv4Address& src, const ipv4Address& dst, std::uint16_t sport,
                               std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
                               std::uint8_t flags, std::uint16_t window,
                               std::span<const std::uint8_t> options,
                               std::span<const std::uint8_t> data = {});

}  // namespace veskar::toolkit
