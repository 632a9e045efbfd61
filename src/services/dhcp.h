// The DHCP responder: hands the one guest its fixed configuration.
#pragma once

#include <cstdint>

#include "netcore/gateway.h"

namespace veskar::services {

class dhcpResponder final : public netcore::udpPart {
  public:
    explicit dhcpResponder(netcore::gateway& gw) : gw_(gw) {}

    // With gateway::mu held: one datagram to the server port; the message runs to the end of
    // the IPv4 payload.
    void datagram(const netcore::packetIP& packet, const netcore::udpDatagram& udp) override;

  private:
    netcore::gateway& gw_;
};

}  // namespace veskar::services
