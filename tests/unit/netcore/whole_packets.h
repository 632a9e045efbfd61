// Whole IPv4 packets, UDP datagrams and TCP segments in buffers of their own, built with
// the gateway's in-place builders: the tests compare what the gateway lays into its frame
// buffer with these, and check the builders' output through them.
#pragma once

#include <cstdint>

#include "netcore/bytes.h"
#include "netcore/packets.h"

namespace veskar::netcore::testing {

inline byteVector ipv4(const ipv4Address& src, const ipv4Address& dst, std::uint8_t proto,
                       std::uint16_t id, byteView payload) {
    byteVector out(ipv4HeaderBytes + payload.size());
    putIPv4Header(out, src, dst, proto, id, payload.size());
    byteWriter(out).bytes(ipv4HeaderBytes, payload.span());
    return out;
}

inline byteVector udpPacket(const ipv4Address& src, const ipv4Address& dst, std::uint16_t sport,
                            std::uint16_t dport, byteView payload) {
    byteVector out(udpHeaderBytes + payload.size());
    putUDP(out, src, dst, sport, dport, payload);
    return out;
}

// A segment without options and with the fixed window.
inline byteVector tcpPacket(const ipv4Address& src, const ipv4Address& dst, std::uint16_t sport,
                            std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
                            std::uint8_t flags, byteView payload) {
    byteVector out(tcpHeaderBytes + payload.size());
    putTCPWith(out, src, dst, sport, dport, seq, ack, flags, tcpFixedWindow, {}, payload);
    return out;
}

}  // namespace veskar::netcore::testing
