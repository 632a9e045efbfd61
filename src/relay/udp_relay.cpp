// The UDP relay: the relay branch of the guest's UDP, the per-flow reader and the flow
// passes of sweep and close. Flows live in udpRelay::flows; each owns one connected host
// socket, which is closed exactly when the flow leaves the table.
#include "relay/udp_relay.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "netcore/bytes.h"
#include "netcore/packets.h"
#include "netcore/part.h"
#include "netcore/policy.h"
#include "netcore/wire.h"
#include "platform/platform.h"

namespace veskar::relay {

using netcore::byteWriter;

namespace {

// Lays what an ICMP error about the packet quotes into out: its IPv4 header and the first
// 8 bytes of its payload; the bytes laid, 0 for a packet without its header.
std::size_t quoteOf(const packetIP& packet, quoteBuffer& out) {
    if (packet.header.empty()) {
        return 0;
    }
    const byteView payload =
        packet.payload.sub(0, std::min(packet.payload.size(), netcore::icmpQuotedPayloadBytes));
    byteWriter writer(out);
    writer.bytes(0, packet.header.span());
    writer.bytes(packet.header.size(), payload.span());
    return packet.header.size() + payload.size();
}

}  // namespace

udpRelay::udpRelay(netcore::partLink& link, openUDPFunction open, udpOptions options)
    : link_(link), open_(std::move(open)), options_(options) {}

void udpRelay::relayUDP(const packetIP& packet, const netcore::udpDatagram& udp) {
    const sessionKey key{packet.src, udp.sport, packet.dst, udp.dport};
    auto found = flows.find(key);
    // An answer on a forwarded flow goes to its host sender, whatever the address the guest
    // sees it by (the gateway's own, for a sender it could not answer).
    if (found != flows.end() && found->second->forwarded) {
        answerForwarded(found, udp.data);
        return;
    }
    // Only public destinations, unless the operator lifted the policy.
    if (!link_.allowPrivate() && netcore::isPrivate(byteView(packet.dst))) {
        link_.notice(netcore::noticeKind::refusedDestination,
                     "UDP datagram " + key.text() +
                         " refused: not a public address (private, loopback, LAN or special "
                         "purpose); --allow-private lifts this, for controlled testing only");
        if (options_.unreachables) {
            // The gateway refuses, as a router's filter would: from the gateway's address.
            quoteBuffer quote{};
            const std::size_t quoted = quoteOf(packet, quote);
            if (quoted > 0) {
                sendUnreachable(netcore::gatewayIP, netcore::icmpAdministrativelyProhibited,
                                byteView(quote).sub(0, quoted));
            }
        }
        return;
    }
    std::shared_ptr<udpSession> session;
    if (found != flows.end()) {
        session = found->second;
    } else {
        // A full table refuses new flows; established ones are never evicted for them.
        if (flows.size() >= options_.flowLimit) {
            link_.notice(netcore::noticeKind::droppedSession,
                         "UDP datagram " + key.text() + " dropped: all " +
                             std::to_string(options_.flowLimit) +
                             " flows of this guest are in use (a flow ends after " +
                             std::to_string(options_.idle.count()) + " s without a datagram)");
            return;
        }
        auto conn = open_(packet.dst, udp.dport);
        if (!conn) {
            return;  // nothing recorded: the flow's next datagram tries again
        }
        session = std::make_shared<udpSession>();
        session->conn = std::move(*conn);
        session->key = key;
        flows.emplace(key, session);
        // The reader holds the gateway, and with it this relay, for as long as it runs.
        if (platform::startThread(
                [self = link_.keepAlive(), this, session] { readUDP(session); })) {
            // A flow without a reader could never answer: give it up like a failed open.
            session->conn->close();
            flows.erase(key);
            return;
        }
    }
    session->last = link_.now();
    if (options_.unreachables) {
        session->quoted = quoteOf(packet, session->quote);
    }
    (void)session->conn->send(udp.data.span());
}

void udpRelay::sendUnreachable(const ipv4Address& from, std::uint8_t code, byteView quote) {
    const std::size_t length = netcore::icmpHeaderBytes + quote.size();
    const std::span<std::uint8_t> out =
        link_.startReply(from, netcore::guestIP, netcore::protoICMP, length);
    if (out.empty()) {
        return;
    }
    const std::span<std::uint8_t> message =
        out.subspan(netcore::ethernetHeaderBytes + netcore::ipv4HeaderBytes);
    byteWriter writer(message);
    writer.u8(netcore::offICMPType, netcore::icmpDestinationUnreachable);
    writer.u8(netcore::offICMPCode, code);
    writer.u16(netcore::offICMPChecksum, 0);
    writer.u32(netcore::offICMPRest, 0);  // unused in this type
    writer.bytes(netcore::icmpHeaderBytes, quote.span());
    writer.u16(netcore::offICMPChecksum, netcore::internetChecksum(message));
    link_.sendRaw(byteView(out));
}

void udpRelay::readUDP(std::shared_ptr<udpSession> session) {
    const sessionKey& key = session->key;
    // Live: the gateway is open and the table still holds this very record under the key
    // (not merely one for the same addresses, which would be a newer flow).
    auto live = [&] { return !link_.closed() && stillFiled(flows, key, session); };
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
            std::lock_guard lock(link_.mutex());
            if (live()) {
                link_.replyUDP(key.dst, key.src, key.dport, key.sport,
                               byteView(buffer).sub(0, size));
            }
            continue;
        }
        const platform::errorKind kind = received.error().kind();
        std::lock_guard lock(link_.mutex());
        if (kind == platform::errorKind::timeout || kind == platform::errorKind::unreachable) {
            // An ICMP error for an earlier datagram (the remote port not open yet, say) ends
            // nothing: the remote end may answer the guest's next datagram.
            if (!live()) {
                return;
            }
            // The host's word that the guest's last datagram found nobody: told to the guest
            // as the destination would have told it. The host says only that an error came,
            // not which, and a closed port is by far the most common.
            if (kind == platform::errorKind::unreachable && options_.unreachables &&
                session->quoted > 0) {
                sendUnreachable(key.dst, netcore::icmpPortUnreachable,
                                byteView(session->quote).sub(0, session->quoted));
            }
            continue;
        }
        // Closed by sweep or close, or the socket itself failed. A failed flow leaves the
        // table, so that the guest's next datagram opens a new one instead of feeding a
        // socket that nobody reads.
        if (kind != platform::errorKind::closed && stillFiled(flows, key, session)) {
            session->conn->close();
            flows.erase(key);
        }
        return;
    }
}

void udpRelay::sweep(timePoint now) {
    // Only the initiator's datagrams keep a flow alive (the guest's, or a forwarded flow's
    // host sender's); traffic from the other end does not. A forwarded flow whose port has
    // closed with its session can carry nothing more.
    for (auto it = flows.begin(); it != flows.end();) {
        const udpSession& session = *it->second;
        if (now - session.last > options_.idle ||
            (session.forwarded && session.forwardPort.expired())) {
            it = dropFlow(it);
        } else {
            ++it;
        }
    }
}

void udpRelay::close() {
    for (auto it = flows.begin(); it != flows.end();) {
        it = dropFlow(it);
    }
}

sessionTable<udpSession>::iterator udpRelay::dropFlow(sessionTable<udpSession>::iterator it) {
    const udpSession& session = *it->second;
    if (session.conn) {
        session.conn->close();
    }
    if (session.forwarded) {
        forwardIndex_.erase(senderKey(session.sender, session.boundPort));
    }
    return flows.erase(it);
}

}  // namespace veskar::relay
