// What the relay and its senders share of a session: when it is finished, and the building
// of its segments to the guest.
#include "relay/tcp_session.h"

#include <cstddef>
#include <cstdint>
#include <span>

#include "netcore/bytes.h"
#include "netcore/packets.h"
#include "netcore/part.h"
#include "netcore/types.h"
#include "netcore/wire.h"

namespace veskar::relay {
using namespace netcore;

bool finishedTCP(const tcpSession& session) {
    return session.guestDone && session.finSent && session.sender->settled(session) &&
           !session.hostDone && session.queue.empty();
}

tcpOutput::emitted tcpOutput::emit(tcpSession& session, std::uint32_t seqNumber, std::uint8_t flags,
                                   byteView options, byteView payload) {
    // The segment is laid straight into the frame; the caller copies what it keeps.
    const sessionKey& key = session.key;
    // It acknowledges everything taken from the guest so far.
    session.unacknowledged = 0;
    session.ackDue.reset();
    const std::uint16_t window = session.sender->advertised();
    const std::size_t length = tcpHeaderBytes + options.size() + payload.size();
    const std::span<std::uint8_t> out = link_.startReply(key.dst, key.src, protoTCP, length);
    byteView segment;
    if (out.empty()) {
        // No frame can go out now: the segment is built all the same, to be kept.
        unsent_.resize(length);
        putTCPWith(unsent_, key.dst, key.src, key.dport, key.sport, seqNumber, session.recv, flags,
                   window, options, payload);
        segment = unsent_;
    } else {
        const std::span<std::uint8_t> laid = out.subspan(ethernetHeaderBytes + ipv4HeaderBytes);
        putTCPWith(laid, key.dst, key.src, key.dport, key.sport, seqNumber, session.recv, flags,
                   window, options, payload);
        segment = byteView(laid);
    }
    const timePoint sentAt = link_.now();  // read before the guest can possibly answer
    if (!out.empty()) {
        link_.sendRaw(byteView(out));
    }
    return {segment, sentAt};
}

void tcpOutput::resend(const tcpSession& session, byteView segment) {
    link_.reply(session.key.dst, session.key.src, protoTCP, segment);
}

}  // namespace veskar::relay
