// The builders of every frame to the guest: the Ethernet header to the learned MAC, the
// numbering of each IPv4 packet, and the hand-over to the send callback.
#include "netcore/part.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "netcore/bytes.h"
#include "netcore/packets.h"
#include "netcore/types.h"
#include "netcore/wire.h"

namespace veskar::netcore {

partLink::partLink(sendCallback send, bool allowPrivate, clockFunction clock)
    : send_(std::move(send)),
      clock_(std::move(clock)),
      allowPrivate_(allowPrivate),
      scratch_(maxFrameBytes) {}

std::span<std::uint8_t> partLink::startFrame(std::uint16_t etherType, std::size_t payloadBytes) {
    if (!mac_ || closed_) {
        return {};
    }
    const std::size_t bytes = ethernetHeaderBytes + payloadBytes;
    if (scratch_.size() < bytes) {
        scratch_.resize(bytes);
    }
    const std::span<std::uint8_t> out = std::span<std::uint8_t>(scratch_).first(bytes);
    byteWriter writer(out);
    writer.bytes(offEtherDestination, *mac_);
    writer.bytes(offEtherSource, gatewayMAC);
    writer.u16(offEtherType, etherType);
    return out;
}

void partLink::sendRaw(byteView frame) {
    if (closed_) {
        return;
    }
    // A frame that cannot be written is lost; a broken WebSocket is noticed by its reader,
    // which closes the gateway.
    (void)send_(frame);
}

std::span<std::uint8_t> partLink::startReply(const ipv4Address& src, const ipv4Address& dst,
                                             std::uint8_t proto, std::size_t payloadBytes) {
    ++id_;  // 16 bits: 65535 is followed by 0
    const std::span<std::uint8_t> out = startFrame(etherTypeIPv4, ipv4HeaderBytes + payloadBytes);
    if (out.empty()) {
        return {};
    }
    putIPv4Header(out.subspan(ethernetHeaderBytes), src, dst, proto, id_, payloadBytes);
    return out;
}

void partLink::reply(const ipv4Address& src, const ipv4Address& dst, std::uint8_t proto,
                     byteView payload) {
    const std::span<std::uint8_t> out = startReply(src, dst, proto, payload.size());
    if (out.empty()) {
        return;
    }
    byteWriter(out).bytes(ethernetHeaderBytes + ipv4HeaderBytes, payload.span());
    sendRaw(byteView(out));
}

void partLink::replyUDP(const ipv4Address& src, const ipv4Address& dst, std::uint16_t sport,
                        std::uint16_t dport, byteView data) {
    const std::span<std::uint8_t> out =
        startReply(src, dst, protoUDP, udpHeaderBytes + data.size());
    if (out.empty()) {
        return;
    }
    putUDP(out.subspan(ethernetHeaderBytes + ipv4HeaderBytes), src, dst, sport, dport, data);
    sendRaw(byteView(out));
}

}  // namespace veskar::netcore
