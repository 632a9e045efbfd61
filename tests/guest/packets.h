// The test guest's side of the link: builders for the frames a guest sends (ARP, UDP, DHCP,
// DNS, on the toolkit's Ethernet, IPv4 and ICMP echo builders and checksums) and parsers
// for the frames it receives. Everything here is written independently of the gateway's own
// code, checksums included, so that a test compares the gateway against a second
// implementation rather than against itself.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "toolkit/guest_frames.h"

namespace veskar::testguest {

// The guest's link and addresses, the checksums and the builders of the frames that the load
// tool sends too are the toolkit's, under the test guest's names.
using toolkit::byteVector;
using toolkit::ipv4Address;
using toolkit::macAddress;

using toolkit::gatewayIP;
using toolkit::gatewayMAC;
using toolkit::guestIP;
using toolkit::guestMAC;
using toolkit::typeIPv4;
inline constexpr macAddress broadcastMAC{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr ipv4Address unspecifiedIP{0, 0, 0, 0};
inline constexpr ipv4Address broadcastIP{255, 255, 255, 255};
inline constexpr std::uint16_t typeARP = 0x0806;

using toolkit::checksumValid;
using toolkit::onesComplementSum;
using toolkit::transportChecksum;
using toolkit::transportChecksumValid;

using toolkit::ethernet;
using toolkit::guestFrame;
using toolkit::icmpEcho;
using toolkit::ipv4;
using toolkit::ipv4Fields;

// ---- Builders ----------------------------------------------------------------------------

byteVector concat(std::initializer_list<std::span<const std::uint8_t>> pieces);

// An Ethernet/IPv4 ARP frame of 42 bytes; hardwareLength lets a test send a malformed one.
struct arpFields {
    macAddress ethernetSource = guestMAC;
    std::uint16_t operation = 1;
    macAddress senderMAC = guestMAC;
    ipv4Address senderIP = guestIP;
    macAddress targetMAC{};
    ipv4Address targetIP = gatewayIP;
    std::uint8_t hardwareLength = 6;
};
byteVector arpFrame(const arpFields& fields);

byteVector udp(const ipv4Address& src, const ipv4Address& dst, std::uint16_t sport,
               std::uint16_t dport, std::span<const std::uint8_t> payload);
// A whole frame from the guest carrying one UDP datagram.
byteVector guestUDP(const ipv4Address& src, const ipv4Address& dst, std::uint16_t sport,
                    std::uint16_t dport, std::span<const std::uint8_t> payload);

// A DHCP client message: fixed fields, cookie, then the given option bytes as they are.
struct dhcpFields {
    std::array<std::uint8_t, 4> xid{0xDE, 0xAD, 0xBE, 0xEF};
    std::array<std::uint8_t, 16> chaddr{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    std::uint16_t flags = 0;
    std::uint8_t htype = 1;
    std::uint8_t hlen = 6;
    byteVector options;  // raw, including any pad and end bytes
};
byteVector dhcpMessage(const dhcpFields& fields);
// Options carrying one message type and an end.
byteVector dhcpTypeOption(std::uint8_t type);

// A DNS name in wire form from labels given one by one (they may be of any length).
byteVector dnsName(const std::vector<std::string>& labels);
// ... or from dotted text ("" is the root).
byteVector dnsName(std::string_view dotted);
byteVector dnsQuery(std::uint16_t id, std::span<const std::uint8_t> name, std::uint16_t qtype,
                    std::uint16_t qclass = 1, std::uint16_t flags = 0x0100,
                    std::uint16_t qdcount = 1);

// ---- Parsers -----------------------------------------------------------------------------

struct ethernetFrame {
    macAddress dst{};
    macAddress src{};
    std::uint16_t type = 0;
    byteVector payload;
};
std::optional<ethernetFrame> parseEthernet(std::span<const std::uint8_t> frame);

struct ipv4Packet {
    std::uint8_t versionIHL = 0;
    std::uint8_t tos = 0;
    std::uint16_t totalLength = 0;
    std::uint16_t id = 0;
    std::uint16_t fragment = 0;
    std::uint8_t ttl = 0;
    std::uint8_t proto = 0;
    ipv4Address src{};
    ipv4Address dst{};
    bool headerChecksumOk = false;
    byteVector payload;
};
// An IPv4 packet inside an Ethernet frame (EtherType 0x0800), or none.
std::optional<ipv4Packet> parseIPv4Frame(std::span<const std::uint8_t> frame);

struct udpDatagram {
    std::uint16_t sport = 0;
    std::uint16_t dport = 0;
    std::uint16_t length = 0;
    std::uint16_t checksum = 0;
    bool checksumOk = false;
    byteVector payload;
};
std::optional<udpDatagram> parseUDP(const ipv4Packet& packet);

struct dnsAnswer {
    std::uint16_t namePointer = 0;
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
    std::uint32_t ttl = 0;
    byteVector data;
};
struct dnsResponse {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::uint16_t qdcount = 0;
    std::uint16_t ancount = 0;
    std::uint16_t nscount = 0;
    std::uint16_t arcount = 0;
    byteVector question;  // from byte 12 to the end of the first question
    std::vector<dnsAnswer> answers;
};
// Reads a response whose answers are 16-byte A records as the gateway sends them.
std::optional<dnsResponse> parseDNSResponse(std::span<const std::uint8_t> message);

// ---- The link: a send callback that captures what the gateway sends -----------------------

class frameCapture {
  public:
    frameCapture();
    // The callback to give the gateway; it stays valid after the capture is gone.
    std::function<platform::error(std::span<const std::uint8_t>)> callback() const;
    // Every frame handed to the callback so far, failing ones included.
    std::vector<byteVector> frames() const;
    void clear();
    // The next `count` sends report an error (the frame is still recorded).
    void failNext(std::size_t count);
    // Waits until at least `count` frames have arrived or the time is up.
    bool waitFor(std::size_t count,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  private:
    struct state;
    std::shared_ptr<state> state_;
};

}  // namespace veskar::testguest
