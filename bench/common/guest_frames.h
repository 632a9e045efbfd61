// Frames as a guest sends them, for the benchmarks: built once, replayed many times.
// Checksums of guest frames are filled in although the gateway never checks them, so that
// the same bytes would also be valid on a real wire.
#pragma once

#include <cstdint>
#include <string_view>

#include "netcore/bytes.h"
#include "netcore/gateway.h"
#include "netcore/packets.h"

namespace veskar::bench {

using netcore::byteVector;
using netcore::byteWriter;
using netcore::ipv4Address;
using netcore::macAddress;

inline constexpr macAddress benchGuestMAC{0x52, 0x54, 0x00, 0xBE, 0x4C, 0x01};

// Ethernet header to the gateway, then IPv4 (no options, don't-fragment) around transport.
inline byteVector guestIPv4(const ipv4Address& src, const ipv4Address& dst, std::uint8_t proto,
                            const byteVector& transport, std::uint16_t id = 1) {
    constexpr std::size_t eth = netcore::ethernetHeaderBytes;
    constexpr std::size_t ip = netcore::ipv4HeaderBytes;
    byteVector out(eth + ip + transport.size());
    byteWriter w(out);
    w.bytes(0, netcore::gatewayMAC);
    w.bytes(6, benchGuestMAC);
    w.u16(12, netcore::etherTypeIPv4);
    netcore::putIPv4Header(std::span<std::uint8_t>(out).subspan(eth), src, dst, proto, id,
                           transport.size());
    w.bytes(eth + ip, transport);
    return out;
}

// Who-has 10.87.0.1, from the guest that has no address yet.
inline byteVector arpRequest() {
    byteVector out(42);
    byteWriter w(out);
    w.bytes(0, macAddress{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    w.bytes(6, benchGuestMAC);
    w.u16(12, netcore::etherTypeARP);
    w.u16(14, 1);       // Ethernet
    w.u16(16, 0x0800);  // IPv4
    w.u8(18, 6);
    w.u8(19, 4);
    w.u16(20, 1);  // request
    w.bytes(22, benchGuestMAC);
    w.bytes(28, netcore::guestIP);
    w.bytes(38, netcore::gatewayIP);
    return out;
}

// An echo request with dataBytes of patterned data (56 is what ping sends by default).
inline byteVector echoRequest(const ipv4Address& dst, std::size_t dataBytes,
                              std::uint16_t sequence = 1) {
    byteVector icmp(8 + dataBytes);
    byteWriter w(icmp);
    w.u8(0, 8);  // echo request
    w.u16(4, 0x4242);
    w.u16(6, sequence);
    for (std::size_t i = 0; i < dataBytes; ++i) {
        w.u8(8 + i, static_cast<std::uint8_t>(i));
    }
    w.u16(2, netcore::internetChecksum(icmp));
    return guestIPv4(netcore::guestIP, dst, netcore::protoICMP, icmp);
}

inline byteVector guestUDP(const ipv4Address& src, const ipv4Address& dst, std::uint16_t sport,
                           std::uint16_t dport, const byteVector& data) {
    byteVector datagram(netcore::udpHeaderBytes + data.size());
    netcore::putUDP(datagram, src, dst, sport, dport, data);
    return guestIPv4(src, dst, netcore::protoUDP, datagram);
}

// A segment without options, with the window every sender without one of its own
// advertises.
inline byteVector guestTCP(const ipv4Address& src, const ipv4Address& dst, std::uint16_t sport,
                           std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
                           std::uint8_t flags) {
    byteVector segment(netcore::tcpHeaderBytes);
    netcore::putTCPWith(segment, src, dst, sport, dport, seq, ack, flags, netcore::tcpFixedWindow,
                        {}, {});
    return guestIPv4(src, dst, netcore::protoTCP, segment);
}

// DHCPDISCOVER from 0.0.0.0 to the broadcast address, padded as clients commonly do.
inline byteVector dhcpDiscover() {
    byteVector message(300);
    byteWriter w(message);
    w.u8(0, 1);  // BOOTREQUEST
    w.u8(1, 1);
    w.u8(2, 6);
    w.u32(4, 0x3903F326);  // transaction id
    w.u16(10, 0x8000);     // broadcast flag
    w.bytes(28, benchGuestMAC);
    w.bytes(236, std::array<std::uint8_t, 4>{0x63, 0x82, 0x53, 0x63});
    w.bytes(240, std::array<std::uint8_t, 4>{53, 1, 1, 255});  // DISCOVER, end
    return guestUDP(ipv4Address{0, 0, 0, 0}, ipv4Address{255, 255, 255, 255}, 68, 67, message);
}

// A standard query of type A for name, recursion desired.
inline byteVector dnsQuery(std::string_view name, std::uint16_t queryID = 0x1234) {
    byteVector message(12 + name.size() + 2 + 4);
    byteWriter w(message);
    w.u16(0, queryID);
    w.u16(2, 0x0100);
    w.u16(4, 1);
    std::size_t at = 12;
    std::size_t labelStart = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            w.u8(at++, static_cast<std::uint8_t>(i - labelStart));
            for (std::size_t j = labelStart; j < i; ++j) {
                w.u8(at++, static_cast<std::uint8_t>(name[j]));
            }
            labelStart = i + 1;
        }
    }
    w.u8(at++, 0);
    w.u16(at, 1);      // type A
    w.u16(at + 2, 1);  // class IN
    return guestUDP(netcore::guestIP, netcore::gatewayIP, 40000, 53, message);
}

}  // namespace veskar::bench
