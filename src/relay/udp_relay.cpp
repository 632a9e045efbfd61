// UDP relay (placeholder until the relay is built): every datagram is ignored.
#include "relay/udp_relay.h"

namespace veskar::netcore {

void gateway::relayUDP(const packetIP&, std::uint16_t, std::uint16_t, ByteView) {}
void gateway::sweepUDP(TimePoint) {}
void gateway::closeUDP() {
    udp.clear();
}
void gateway::readUDP(sessionKey, std::shared_ptr<udpSession>) {}

}  // namespace veskar::netcore
