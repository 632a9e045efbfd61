// Connections into the guest: a host client connected to a port forwarded to the guest, and
// the gateway opens a TCP connection to the guest's port for it (the active open), then
// relays it as any other session.
//
// The session is filed under the key the guest's answers will carry: the guest's address and
// port, and as remote end the host client itself when its address is public, or else the
// gateway's own address (10.87.0.1, which the guest always routes to) with a source port the
// relay picks. It takes a place in the guest's table like the guest's own connections, under the
// same limit, but host clients together take at most 1 / tcpForwardShareDivisor of it. Its sender
// is chosen as for the guest's own SYN; the SYN to the guest carries the sender's window and,
// for the windowed one, its MSS. From the guest's SYN|ACK (which must acknowledge the SYN) on,
// the session is connected and ready, the relay acknowledges the SYN|ACK, and the reader starts
// on the host client's connection: from then on nothing tells it from the guest's own sessions.
// A guest that resets the SYN (no listener) or never answers it (tcpForwardSYNs sends, a
// retransmission time-out apart) loses the session, and the host client's connection closes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "netcore/bytes.h"
#include "netcore/packets.h"
#include "netcore/text.h"
#include "netcore/types.h"
#include "netcore/wire.h"
#include "platform/platform.h"
#include "relay/session_table.h"
#include "relay/stop_and_wait_sender.h"
#include "relay/tcp_relay.h"
#include "relay/windowed_sender.h"

namespace veskar::relay {
using namespace netcore;

bool tcpRelay::forwarded(std::shared_ptr<platform::tcpStream> conn,
                         const platform::tcpEndpoint& client, std::uint16_t guestPort) {
    if (link_.closed()) {
        return false;
    }
    const std::size_t share =
        std::max<std::size_t>(1, options.sessionLimit / tcpForwardShareDivisor);
    std::size_t forwardedNow = 0;
    for (const auto& [key, session] : sessions) {
        forwardedNow += session->forwarded ? 1 : 0;
    }
    const std::string what = "forwarded connection from " + dotted(client.address) + ":" +
                             std::to_string(client.port) + " to the guest's port " +
                             std::to_string(guestPort);
    if (forwardedNow >= share) {
        link_.notice(noticeKind::droppedSession,
                     what + " refused: host clients hold " + std::to_string(share) +
                         " sessions, their share of this guest's table");
        return false;
    }
    if (sessions.size() >= options.sessionLimit && !evict()) {
        link_.notice(noticeKind::droppedSession,
                     what + " refused: all " + std::to_string(options.sessionLimit) +
                         " sessions of this guest are in use, none finished");
        return false;
    }
    const std::optional<sessionKey> key =
        relay::forwardKey(sessions, client, guestPort, tcpForwardFirstPort, nextForwardPort_);
    std::array<std::uint8_t, 4> isn{};
    if (!key || platform::secureRandom(isn)) {
        return false;
    }
    auto session = std::make_shared<tcpSession>();
    session->key = *key;
    session->conn = std::move(conn);
    session->forwarded = true;
    session->last = link_.now();
    const std::uint32_t initial = byteView(isn).u32(0);
    session->seq = initial + 1;  // the SYN takes one number
    session->opening = tcpSession::synSent{initial, link_.now(), 0};
    // The guest's MSS and window come with its SYN|ACK; the windowed sender is made again then.
    if (options.windowed) {
        session->sender = std::make_unique<windowedSender>(0, 0);
    } else {
        session->sender = std::make_unique<stopAndWaitSender>();
    }
    sessions.emplace(*key, session);
    sendSYN(*session);
    return true;
}

void tcpRelay::sendSYN(tcpSession& session) {
    tcpSession::synSent& opening = *session.opening;
    const byteView synOptions = options.windowed ? byteView(tcpWindowedSYNOptions) : byteView();
    opening.last = output_.emit(session, opening.isn, tcpSYN, synOptions, {}).at;
    opening.sends += 1;
}

void tcpRelay::answerOpening(const std::shared_ptr<tcpSession>& session, const tcpSegment& tcp) {
    session->last = link_.now();
    const std::uint32_t isn = session->opening->isn;
    if (!tcp.has(tcpACK) || tcp.ack != isn + 1) {
        // An acknowledgement of anything but the SYN belongs to no connection of ours; the
        // guest's own SYN on this key (both ends opening at once) is left unanswered, and the
        // SYN's resend makes the guest answer it.
        if (tcp.has(tcpACK)) {
            sendReset(session->key, tcp.ack, std::nullopt);
        }
        return;
    }
    if (!tcp.has(tcpSYN)) {
        return;  // acknowledges the SYN, but opens nothing: wait for the SYN|ACK
    }
    session->opening.reset();
    session->recv = tcp.seq + 1;
    if (options.windowed) {
        session->sender = std::make_unique<windowedSender>(tcp.mss, tcp.window);
    }
    session->sender->opened(*session);
    session->connected = true;
    session->ready = true;
    sendACK(*session);
    // The host client may have written already: the reader takes it from here.
    const sessionKey key = session->key;
    if (platform::startThread(
            [self = link_.keepAlive(), this, key, session] { readTCP(key, session); })) {
        noticeDrop(link_, key, "no thread for its reader");
        resetTCP(key);
    }
}

bool tcpRelay::sweepOpening(const sessionKey& key, tcpSession& session, timePoint now) {
    if (now - session.opening->last <= tcpRetransmitTimeout) {
        return true;
    }
    if (session.opening->sends >= tcpForwardSYNs) {
        noticeDrop(link_, key,
                   "the guest answered none of " + std::to_string(tcpForwardSYNs) +
                       " SYNs of a forwarded connection");
        dropTCP(key);  // the host client's connection closes with it
        return false;
    }
    sendSYN(session);
    return true;
}

}  // namespace veskar::relay
