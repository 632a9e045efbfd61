// TCP relay (placeholder until the relay is built): every segment is ignored.
#include "relay/tcp_relay.h"

namespace veskar::netcore {

void gateway::handleTCP(const packetIP&) {}
void gateway::sendTCP(tcpSession&, std::uint8_t, ByteView, bool) {}
void gateway::flushTCP(tcpSession&) {}
void gateway::dropTCP(const sessionKey& key) {
    tcp.erase(key);
}
void gateway::sweepTCP(TimePoint) {}
void gateway::closeTCP() {
    tcp.clear();
}
void gateway::connectTCP(Ipv4, std::uint16_t, sessionKey, std::shared_ptr<tcpSession>) {}
void gateway::readTCP(sessionKey, std::shared_ptr<tcpSession>) {}

}  // namespace veskar::netcore
