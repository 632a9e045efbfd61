// The UDP relay: the relay branch of the guest's UDP, the per-flow reader and the flow
// passes of sweep and close. Flows live in gateway::udp; each owns one connected host
// socket, which is closed exactly when the flow leaves the table.
#include "relay/udp_relay.h"

#include <vector>

#include "netcore/packets.h"
#include "netcore/policy.h"

namespace veskar::netcore {

void gateway::relayUDP(const packetIP& packet, std::uint16_t sport, std::uint16_t dport,
                       ByteView data) {
    // Only public destinations, unless the operator lifted the policy.
    if (!allowPrivate && isPrivate(ByteView(packet.dst))) {
        return;
    }
    const sessionKey key{packet.src, sport, packet.dst, dport};
    std::shared_ptr<udpSession> session;
    if (auto found = udp.find(key); found != udp.end()) {
        session = found->second;
    } else {
        // A full table refuses new flows; established ones are never evicted for them.
        if (udp.size() >= udpFlowLimit) {
            return;
        }
        auto conn = platform::connectUdp(packet.dst, dport);
        if (!conn) {
            return;  // nothing recorded: the flow's next datagram tries again
        }
        session = std::make_shared<udpSession>();
        session->conn = std::move(*conn);
        session->src = packet.src;
        session->dst = packet.dst;
        session->sport = sport;
        session->dport = dport;
        udp.emplace(key, session);
        auto self = shared_from_this();
        if (platform::startThread([self, key, session] { self->readUDP(key, session); })) {
            // A flow without a reader could never answer: give it up like a failed open.
            session->conn->close();
            udp.erase(key);
            return;
        }
    }
    session->last = hooks.clock();
    (void)session->conn->send(data.span());
}

void gateway::readUDP(sessionKey key, std::shared_ptr<udpSession> session) {
    // Live: the gateway is open and the table still holds this very record under the key
    // (not merely one for the same addresses, which would be a newer flow).
    auto live = [&] {
        if (closed) {
            return false;
        }
        auto found = udp.find(key);
        return found != udp.end() && found->second == session;
    };
    std::vector<std::uint8_t> buffer(udpReadBuffer);
    for (;;) {
        auto received = session->conn->receive(buffer, platform::now() + udpReadWait);
        if (received) {
            const std::size_t size = *received;
            // Empty datagrams carry nothing for the guest, and larger ones would not fit an
            // unfragmented packet towards it.
            if (size == 0 || size > udpMaxDatagram) {
                continue;
            }
            std::lock_guard lock(mu);
            if (live()) {
                replyUDP(session->dst, session->src, session->dport, session->sport,
                         ByteView(buffer).sub(0, size));
            }
            continue;
        }
        if (received.error().kind() != platform::ErrorKind::timeout) {
            return;  // closed by sweep or close, or broken: either way this reader is done
        }
        std::lock_guard lock(mu);
        if (!live()) {
            return;
        }
    }
}

void gateway::sweepUDP(TimePoint now) {
    // Only the guest's own datagrams keep a flow alive; traffic from the host does not.
    for (auto it = udp.begin(); it != udp.end();) {
        if (now - it->second->last > udpIdleLimit) {
            it->second->conn->close();
            it = udp.erase(it);
        } else {
            ++it;
        }
    }
}

void gateway::closeUDP() {
    for (auto& [key, session] : udp) {
        session->conn->close();
    }
    udp.clear();
}

}  // namespace veskar::netcore
