// Datagrams into the guest: a host sender's datagrams to a UDP port forwarded to the guest,
// and the guest's answers back to that sender.
//
// The bridge binds the forwarded port and reads it on a task of its own; each datagram comes
// here with its sender and the guest's port. The first datagram of a sender starts a
// forwarded flow, one per sender and bound port, filed in the guest's own table of flows
// under the key that the guest's answers will carry: the guest's address and port, and as
// remote end the sender itself when its address is public, or else the gateway's own address
// (10.87.0.1, which the guest always routes to) with a port the relay picks, as a forwarded
// TCP connection does. The guest's datagrams on that key take the other way: relayUDP finds
// the forwarded flow before the address policy (the gateway's address is not public) and
// sends them through the bound socket to the sender.
//
// A forwarded flow has no host socket and no reader of its own. The bound port's one task
// carries every sender's datagrams, each straight to the guest under the gateway's lock, so
// nothing is queued here, and a flood costs no thread and no memory beyond the system's own
// socket buffer, whose excess the system drops, as UDP may. The flow holds the bound socket
// only weakly: the client's session owns it, and its port must close when the session ends,
// whatever becomes of the gateway. Forwarded flows obey the limits of every flow: the idle
// limit (the sender is the initiator, so its datagrams keep the flow alive, not the guest's),
// the table's size, and besides at most 1 / udpForwardShareDivisor of the table for all
// senders together.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "netcore/bytes.h"
#include "netcore/text.h"
#include "netcore/types.h"
#include "platform/platform.h"
#include "relay/session_table.h"
#include "relay/udp_relay.h"

namespace veskar::relay {
using namespace netcore;

void udpRelay::forwarded(const std::shared_ptr<platform::udpBoundSocket>& port,
                         const platform::udpEndpoint& sender, std::uint16_t guestPort,
                         byteView data) {
    // Empty datagrams carry nothing for the guest, and larger ones would not fit an
    // unfragmented packet towards it: as for the answers on the guest's own flows.
    if (data.empty() || data.size() > udpMaxDatagram) {
        return;
    }
    const sessionKey bySender = senderKey(sender, port->port());
    std::shared_ptr<udpSession> session;
    if (auto indexed = forwardIndex_.find(bySender); indexed != forwardIndex_.end()) {
        auto found = flows.find(indexed->second);
        if (found == flows.end()) {
            forwardIndex_.erase(indexed);  // the flow left the table some other way
        } else if (found->second->forwardPort.lock() != port) {
            // The same port number bound again (a lasting session's client came back and
            // asked anew): the flow of the old socket can answer nobody.
            dropFlow(found);
        } else {
            session = found->second;
        }
    }
    if (!session) {
        const std::string what = "forwarded UDP datagram from " + dotted(sender.address) + ":" +
                                 std::to_string(sender.port) + " to the guest's port " +
                                 std::to_string(guestPort);
        // The senders' share of the table: whatever they send, the guest keeps the rest of it
        // for its own flows.
        const std::size_t share =
            std::max<std::size_t>(1, options_.flowLimit / udpForwardShareDivisor);
        if (forwardIndex_.size() >= share) {
            link_.notice(noticeKind::droppedSession,
                         what + " dropped: host senders hold " + std::to_string(share) +
                             " flows, their share of this guest's table");
            return;
        }
        // A full table takes no new flow, and evicts none for it (as for the guest's own).
        if (flows.size() >= options_.flowLimit) {
            link_.notice(noticeKind::droppedSession, what + " dropped: all " +
                                                         std::to_string(options_.flowLimit) +
                                                         " flows of this guest are in use");
            return;
        }
        // The guest's own flow to that very sender would take its answers: such a sender,
        // like one the guest could not answer, is seen as the gateway.
        const std::optional<sessionKey> key =
            relay::forwardKey(flows, sender, guestPort, udpForwardFirstPort, nextForwardPort_);
        if (!key) {
            return;  // every port of the gateway's range answers a sender already
        }
        session = std::make_shared<udpSession>();
        session->key = *key;
        session->forwarded = true;
        session->forwardPort = port;
        session->boundPort = port->port();
        session->sender = sender;
        flows.emplace(*key, session);
        forwardIndex_.emplace(bySender, *key);
    }
    session->last = link_.now();
    const sessionKey& key = session->key;
    link_.replyUDP(key.dst, key.src, key.dport, key.sport, data);
}

void udpRelay::answerForwarded(sessionTable<udpSession>::iterator flow, byteView data) {
    const udpSession& session = *flow->second;
    const auto port = session.forwardPort.lock();
    if (!port) {
        dropFlow(flow);  // the session that bound the port has ended
        return;
    }
    // Lost, as UDP may be, when the way to the sender is full or the port is closing.
    (void)port->sendTo(data.span(), session.sender);
}

}  // namespace veskar::relay
