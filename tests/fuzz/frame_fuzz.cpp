// Fuzzes the gateway's frame intake: Ethernet, ARP, IPv4, ICMP, the UDP split between DHCP,
// DNS and the relay, and TCP segments. One input is a sequence of frames delivered to one
// gateway, so that state learned from one (the guest MAC) shapes the answers to the next.
#include "fuzz/gateway_rig.h"

namespace veskar::fuzz {

std::vector<byteVector> seeds() {
    using namespace testguest;
    auto fields = [](ipv4Address dst, std::uint8_t proto, std::size_t optionBytes = 0) {
        ipv4Fields out;
        out.dst = dst;
        out.proto = proto;
        out.optionBytes = optionBytes;
        return out;
    };
    const byteVector ping =
        guestFrame(fields(gatewayIP, 1), icmpEcho(8, 7, 1, textBytes("abcdefgh")));
    const byteVector dns =
        guestUDP(guestIP, gatewayIP, 40000, 53, dnsQuery(0x1234, dnsName("example.com"), 1));
    const byteVector dhcp =
        guestUDP(unspecifiedIP, broadcastIP, 68, 67, dhcpMessage({.options = dhcpTypeOption(1)}));
    byteVector syn(20, 0);
    syn[0] = 0x9c;  // port 40000 to port 80, SYN
    syn[1] = 0x40;
    syn[3] = 80;
    syn[12] = 0x50;
    syn[13] = 0x02;
    const byteVector tcp = guestFrame(fields({10, 1, 2, 3}, 6), syn);
    const byteVector udpRelay = guestUDP(guestIP, {192, 168, 1, 1}, 5000, 6000, textBytes("data"));
    return {
        joinPieces({arpFrame({}), ping}),
        joinPieces({dns}),
        joinPieces({dhcp, dhcp}),
        joinPieces({arpFrame({}), tcp, udpRelay}),
        joinPieces({ping, guestFrame(fields(gatewayIP, 1, 8), icmpEcho(8, 1, 2, {}))}),
    };
}

}  // namespace veskar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    veskar::fuzz::gatewayRig rig;
    for (const auto frame : veskar::fuzz::pieces({data, size})) {
        rig.deliver(frame);
    }
    return 0;
}
