// The transport headers the guest sends, read once into views: a UDP datagram and a TCP
// segment, and the walk over type-length-value options that TCP's header and DHCP's
// message share. A parse reads through byteView alone, so it never looks past its bytes,
// and gives none for a header that is malformed; the views it gives point into the
// guest's frame and are valid only as long as that frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "netcore/bytes.h"
#include "netcore/wire.h"

namespace veskar::netcore {

// ---- Type-length-value options -----------------------------------------------------------

// How one kind of option list is coded. Each kind has a code that ends the list and a
// one-byte filler; TCP's length byte counts the code and length bytes as well as the value,
// DHCP's (whose coding lives with its responder) counts only the value.
struct optionCoding {
    std::uint8_t end = 0;
    std::uint8_t pad = 0;
    bool lengthCountsHeader = false;
};
inline constexpr optionCoding tcpOptionCoding{tcpOptionEnd, tcpOptionNOP, true};

struct option {
    std::uint8_t code = 0;
    byteView value;  // the bytes after the code and length bytes
};

// Walks an option list front to back, once. next() gives each option in turn, fillers
// skipped, and none when the list is over: at its end code, at its last byte, or at the
// first option whose length byte is missing, is too small for TCP's own two bytes or runs
// past the list. Nothing after a malformed option is read, since where the next one would
// begin is unknown.
class optionWalker {
  public:
    constexpr optionWalker(byteView list, optionCoding coding) : list_(list), coding_(coding) {}

    constexpr std::optional<option> next() {
        while (at_ < list_.size()) {
            const std::uint8_t code = list_.u8(at_);
            if (code == coding_.end) {
                break;
            }
            if (code == coding_.pad) {
                ++at_;
                continue;
            }
            if (!list_.has(at_ + 1, 1)) {
                break;
            }
            const std::size_t length = list_.u8(at_ + 1);
            const std::size_t total = coding_.lengthCountsHeader ? length : 2 + length;
            if (total < 2 || !list_.has(at_, total)) {
                break;
            }
            const option found{code, list_.sub(at_ + 2, total - 2)};
            at_ += total;
            return found;
        }
        at_ = list_.size();
        return std::nullopt;
    }

  private:
    byteView list_;
    optionCoding coding_;
    std::size_t at_ = 0;
};

// The maximum segment size a TCP option list names (kind 2, four bytes long): the first
// such option before the list ends, or 0 when there is none.
constexpr std::uint16_t tcpMSS(byteView options) {
    optionWalker walker(options, tcpOptionCoding);
    while (const std::optional<option> found = walker.next()) {
        if (found->code == tcpOptionMSS && found->value.size() == tcpOptionMSSBytes - 2) {
            return found->value.u16(0);
        }
    }
    return 0;
}

// ---- UDP ---------------------------------------------------------------------------------

struct udpDatagram {
    std::uint16_t sport = 0;
    std::uint16_t dport = 0;
    std::uint16_t length = 0;  // the length field: header and data
    byteView data;             // cut to the length field; bytes beyond it are not data
    // Everything after the header to the end of the IPv4 payload, whatever the length field
    // says: the DHCP responder reads its message from here.
    byteView body;
};

// A UDP datagram: none when it is shorter than its header, or its length field is shorter
// than the header or longer than the datagram. The checksum is not looked at.
constexpr std::optional<udpDatagram> parseUDP(byteView datagram) {
    if (datagram.size() < udpHeaderBytes) {
        return std::nullopt;
    }
    const std::uint16_t length = datagram.u16(offUDPLength);
    if (length < udpHeaderBytes || length > datagram.size()) {
        return std::nullopt;
    }
    udpDatagram parsed;
    parsed.sport = datagram.u16(offUDPSourcePort);
    parsed.dport = datagram.u16(offUDPDestinationPort);
    parsed.length = length;
    parsed.data = datagram.sub(udpHeaderBytes, length - udpHeaderBytes);
    parsed.body = datagram.from(udpHeaderBytes);
    return parsed;
}

// ---- TCP ---------------------------------------------------------------------------------

struct tcpSegment {
    std::uint16_t sport = 0;
    std::uint16_t dport = 0;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;        // read whatever the ACK flag says
    std::size_t headerBytes = 0;  // the data offset, in bytes: 20 and the options
    std::uint8_t flags = 0;
    std::uint16_t window = 0;
    byteView options;  // the header after its fixed 20 bytes
    byteView payload;  // everything after the header
    // The MSS a SYN announces (tcpMSS of its options), 0 when it names none. The option
    // means something on a SYN only, so the options of other segments are never walked.
    std::uint16_t mss = 0;

    constexpr bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
};

// A TCP segment (the whole IPv4 payload): none when it is shorter than the fixed header, or
// its data offset claims less than that or more than the segment. Neither the checksum nor
// the urgent pointer is looked at.
constexpr std::optional<tcpSegment> parseTCP(byteView segment) {
    if (segment.size() < tcpHeaderBytes) {
        return std::nullopt;
    }
    // The high four bits, in 32-bit words.
    const std::size_t headerBytes = std::size_t{segment.u8(offTCPDataOffset)} / 16 * 4;
    if (headerBytes < tcpHeaderBytes || headerBytes > segment.size()) {
        return std::nullopt;
    }
    tcpSegment parsed;
    parsed.sport = segment.u16(offTCPSourcePort);
    parsed.dport = segment.u16(offTCPDestinationPort);
    parsed.seq = segment.u32(offTCPSequence);
    parsed.ack = segment.u32(offTCPAcknowledgement);
    parsed.headerBytes = headerBytes;
    parsed.flags = segment.u8(offTCPFlags);
    parsed.window = segment.u16(offTCPWindow);
    parsed.options = segment.sub(tcpHeaderBytes, headerBytes - tcpHeaderBytes);
    parsed.payload = segment.from(headerBytes);
    if (parsed.has(tcpSYN)) {
        parsed.mss = tcpMSS(parsed.options);
    }
    return parsed;
}

}  // namespace veskar::netcore
