// The frames the load tool sends as its guests: ICMP echo requests and TCP segments from
// 10.87.0.10, laid out with the core's byte writer and checksums. The fields are those of
// the test guest's frames (its MAC, IPv4 identification 0x1234, TTL 64, a TCP window of
// 65535), so that the tool measures the traffic the process tests check.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "netcore/bytes.h"
#include "netcore/gateway.h"
#include "netcore/packets.h"
#include "netcore/wire.h"

namespace veskar::bench {

inline constexpr netcore::MacAddress loadGuestMAC{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
inline constexpr netcore::Ipv4 loopbackIP{127, 0, 0, 1};
// The window the gateway advertises, and so the most a guest keeps unacknowledged.
inline constexpr std::size_t gatewayWindow = 8192;
// What a guest puts in one segment: a 1500-byte IPv4 packet less the two headers.
inline constexpr std::size_t guestSegmentSize = 1460;

// Ethernet to the gateway and a 20-byte IPv4 header from the guest around transport.
inline netcore::Bytes loadGuestFrame(const netcore::Ipv4& dst, std::uint8_t proto,
                                     std::uint16_t fragmentWord, netcore::ByteView transport) {
    constexpr std::size_t eth = netcore::ethernetHeaderBytes;
    constexpr std::size_t ip = netcore::ipv4HeaderBytes;
    constexpr std::uint16_t identification = 0x1234;
    constexpr std::uint8_t ttl = 64;
    netcore::Bytes out(eth + ip + transport.size());
    netcore::ByteWriter w(out);
    w.bytes(netcore::offEtherDestination, netcore::gatewayMAC);
    w.bytes(netcore::offEtherSource, loadGuestMAC);
    w.u16(netcore::offEtherType, netcore::etherTypeIPv4);
    w.u8(eth + netcore::offIPv4VersionIhl, 0x45);  // version 4, five words
    w.u16(eth + netcore::offIPv4TotalLength, static_cast<std::uint16_t>(ip + transport.size()));
    w.u16(eth + netcore::offIPv4Identification, identification);
    w.u16(eth + netcore::offIPv4Fragment, fragmentWord);
    w.u8(eth + netcore::offIPv4Ttl, ttl);
    w.u8(eth + netcore::offIPv4Protocol, proto);
    w.bytes(eth + netcore::offIPv4Source, netcore::guestIP);
    w.bytes(eth + netcore::offIPv4Destination, dst);
    w.u16(eth + netcore::offIPv4Checksum,
          netcore::internetChecksum(std::span<const std::uint8_t>(out).subspan(eth, ip)));
    w.bytes(eth + ip, transport.span());
    return out;
}

// An echo request to the gateway: type 8, the identifier and sequence, then data.
inline netcore::Bytes loadPingFrame(std::uint16_t identifier, std::uint16_t sequence,
                                    netcore::ByteView data) {
    constexpr std::size_t icmpHeader = 8;
    netcore::Bytes icmp(icmpHeader + data.size());
    netcore::ByteWriter w(icmp);
    w.u8(0, 8);
    w.u16(4, identifier);
    w.u16(6, sequence);
    w.bytes(icmpHeader, data.span());
    w.u16(2, netcore::internetChecksum(icmp));
    return loadGuestFrame(netcore::gatewayIP, netcore::protoICMP, 0, icmp);
}

// A TCP segment from the guest (20 header bytes, window 65535, don't-fragment).
inline netcore::Bytes loadTcpFrame(const netcore::Ipv4& dst, std::uint16_t sport,
                                   std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
                                   std::uint8_t flags, netcore::ByteView data = {}) {
    constexpr std::uint16_t guestWindow = 0xFFFF;
    netcore::Bytes segment(netcore::tcpHeaderBytes + data.size());
    netcore::ByteWriter w(segment);
    w.u16(netcore::offTcpSourcePort, sport);
    w.u16(netcore::offTcpDestinationPort, dport);
    w.u32(netcore::offTcpSequence, seq);
    w.u32(netcore::offTcpAcknowledgement, ack);
    w.u8(netcore::offTcpDataOffset, 0x50);  // five words, no options
    w.u8(netcore::offTcpFlags, flags);
    w.u16(netcore::offTcpWindow, guestWindow);
    w.bytes(netcore::tcpHeaderBytes, data.span());
    w.u16(netcore::offTcpChecksum,
          netcore::pseudo(netcore::guestIP, dst, netcore::protoTCP, netcore::ByteView(segment)));
    return loadGuestFrame(dst, netcore::protoTCP, netcore::ipv4DontFragment, segment);
}

}  // namespace veskar::bench
