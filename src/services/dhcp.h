// The DHCP responder: hands the one guest its fixed configuration.
#pragma once

#include <cstdint>

#include "netcore/bytes.h"
#include "netcore/part.h"
#include "netcore/types.h"

namespace veskar::services {

class dhcpResponder final : public netcore::udpPart {
  public:
    explicit dhcpResponder(netcore::partLink& link) : link_(link) {}

    // With the gateway's lock held: one datagram to the server port; the message runs to the end of
    // the IPv4 payload.
    void datagram(const netcore::packetIP& packet, const netcore::udpDatagram& udp) override;

  private:
    netcore::partLink& link_;
};

}  // namespace veskar::services
