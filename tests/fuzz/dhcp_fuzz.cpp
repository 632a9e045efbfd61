// Fuzzes the DHCP responder's reading of a client message (fixed fields, cookie and the
// option walk), delivered from 0.0.0.0:68 to the broadcast address as a client sends it.
#include "fuzz/gateway_rig.h"

namespace veskar::fuzz {

std::vector<byteVector> seeds() {
    using namespace testguest;
    return {
        dhcpMessage({.options = dhcpTypeOption(1)}),
        dhcpMessage({.options = dhcpTypeOption(3)}),
        dhcpMessage({.options = {0, 0, 12, 3, 'a', 'b', 'c', 53, 1, 1, 53, 0, 255}}),
        dhcpMessage({.options = {53, 1, 7, 50, 4, 10, 87, 0, 10}}),
        dhcpMessage({}),
    };
}

}  // namespace veskar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veskar;
    if (size > 1400) {
        return 0;  // beyond one frame
    }
    fuzz::gatewayRig rig;
    rig.deliver(testguest::guestUDP(testguest::unspecifiedIP, testguest::broadcastIP, 68, 67,
                                    std::span<const std::uint8_t>(data, size)));
    fuzz::require(rig.sentFrames() <= 1, "more than one answer to one DHCP message");
    return 0;
}
