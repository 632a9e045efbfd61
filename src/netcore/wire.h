// The layouts of the headers the gateway reads and writes: Ethernet II, IPv4, UDP and TCP
// sizes, field offsets (each from the first byte of its own header), type and protocol
// numbers, and the well-known ports of the gateway's own services. Every parser and
// builder takes its layout from here, so that one header is described in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veskar::netcore {

// ---- Ethernet II -------------------------------------------------------------------------
inline constexpr std::size_t ethernetHeaderBytes = 14;
inline constexpr std::size_t macBytes = 6;
inline constexpr std::size_t offEtherDestination = 0;
inline constexpr std::size_t offEtherSource = 6;
inline constexpr std::size_t offEtherType = 12;

// Frames the guest may send: an Ethernet header at least, and at most a 1500-byte payload
// behind the header and two VLAN tags (frames travel without their checksum, so 14 + 8 +
// 1500). Every frame to the guest fits the same bound.
inline constexpr std::size_t minFrameBytes = ethernetHeaderBytes;
inline constexpr std::size_t maxFrameBytes = 1522;

inline constexpr std::uint16_t etherTypeIPv4 = 0x0800;
inline constexpr std::uint16_t etherTypeARP = 0x0806;

// ---- IPv4 --------------------------------------------------------------------------------
// The smallest header, and the only one the gateway sends (it never sends options).
inline constexpr std::size_t ipv4HeaderBytes = 20;
inline constexpr std::size_t ipv4MaxHeaderBytes = 60;  // a header length of 15 words
inline constexpr std::size_t ipv4AddressBytes = 4;
inline constexpr std::size_t offIPv4VersionIHL = 0;
inline constexpr std::size_t offIPv4TOS = 1;
inline constexpr std::size_t offIPv4TotalLength = 2;
inline constexpr std::size_t offIPv4Identification = 4;
inline constexpr std::size_t offIPv4Fragment = 6;  // flags and fragment offset
inline constexpr std::size_t offIPv4TTL = 8;
inline constexpr std::size_t offIPv4Protocol = 9;
inline constexpr std::size_t offIPv4Checksum = 10;
inline constexpr std::size_t offIPv4Source = 12;
inline constexpr std::size_t offIPv4Destination = 16;

inline constexpr std::uint8_t ipv4Version = 4;
inline constexpr std::uint16_t ipv4DontFragment = 0x4000;
inline constexpr std::uint16_t ipv4FragmentMask = 0x3FFF;  // more-fragments flag and offset

// Protocol numbers.
inline constexpr std::uint8_t protoICMP = 1;
inline constexpr std::uint8_t protoTCP = 6;
inline constexpr std::uint8_t protoUDP = 17;

// ---- ICMP --------------------------------------------------------------------------------
// The header of every message: type, code, checksum, then four bytes whose meaning depends on
// the type (identifier and sequence number of an echo; unused in a destination unreachable,
// which then quotes the offending packet's IPv4 header and the first 8 bytes of its payload).
inline constexpr std::size_t icmpHeaderBytes = 8;
inline constexpr std::size_t offICMPType = 0;
inline constexpr std::size_t offICMPCode = 1;
inline constexpr std::size_t offICMPChecksum = 2;
inline constexpr std::size_t offICMPRest = 4;
inline constexpr std::size_t icmpQuotedPayloadBytes = 8;
inline constexpr std::uint8_t icmpEchoReply = 0;
inline constexpr std::uint8_t icmpDestinationUnreachable = 3;
inline constexpr std::uint8_t icmpEchoRequest = 8;
inline constexpr std::uint8_t icmpPortUnreachable = 3;
inline constexpr std::uint8_t icmpAdministrativelyProhibited = 13;  // RFC 1812

// ---- UDP ---------------------------------------------------------------------------------
inline constexpr std::size_t udpHeaderBytes = 8;
inline constexpr std::size_t offUDPSourcePort = 0;
inline constexpr std::size_t offUDPDestinationPort = 2;
inline constexpr std::size_t offUDPLength = 4;
inline constexpr std::size_t offUDPChecksum = 6;

// ---- TCP ---------------------------------------------------------------------------------
inline constexpr std::size_t tcpHeaderBytes = 20;  // without options
inline constexpr std::size_t offTCPSourcePort = 0;
inline constexpr std::size_t offTCPDestinationPort = 2;
inline constexpr std::size_t offTCPSequence = 4;
inline constexpr std::size_t offTCPAcknowledgement = 8;
inline constexpr std::size_t offTCPDataOffset = 12;  // header length in words, high 4 bits
inline constexpr std::size_t offTCPFlags = 13;
inline constexpr std::size_t offTCPWindow = 14;
inline constexpr std::size_t offTCPChecksum = 16;
inline constexpr std::size_t offTCPUrgent = 18;

// Flags as in the flags byte.
inline constexpr std::uint8_t tcpFIN = 0x01;
inline constexpr std::uint8_t tcpSYN = 0x02;
inline constexpr std::uint8_t tcpRST = 0x04;
inline constexpr std::uint8_t tcpPSH = 0x08;
inline constexpr std::uint8_t tcpACK = 0x10;

// Option kinds, and the length of the maximum-segment-size option (kind, length, 16 bits).
inline constexpr std::uint8_t tcpOptionEnd = 0;
inline constexpr std::uint8_t tcpOptionNOP = 1;
inline constexpr std::uint8_t tcpOptionMSS = 2;
inline constexpr std::size_t tcpOptionMSSBytes = 4;

// ---- Ports of the gateway's own services -------------------------------------------------
inline constexpr std::uint16_t portDHCPServer = 67;
inline constexpr std::uint16_t portDHCPClient = 68;
inline constexpr std::uint16_t portDNS = 53;

}  // namespace veskar::netcore
