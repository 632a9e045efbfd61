// The stop-and-wait sender: one segment that consumes sequence space in flight at a time,
// kept as `pending` until the guest acknowledges it; chunks of tcpChunkSize; the fixed
// window of 8192 and no options. Every client gets it unless it asked for the windowed one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "netcore/bytes.h"
#include "netcore/types.h"
#include "relay/tcp_session.h"

namespace veskar::relay {

// The one segment sent to the guest and not yet acknowledged.
struct pendingTCP {
    std::uint32_t end = 0;  // seq just after the segment: the acknowledgement that covers it
    byteVector segment;     // the whole TCP segment exactly as first built, checksum included
    timePoint last{};       // when it was last sent
    std::int64_t retries = 0;
};

class stopAndWaitSender final : public tcpSender {
  public:
    std::uint16_t advertised() const override;
    void open(tcpOutput& out, tcpSession& session) override;
    bool acknowledge(tcpOutput& out, tcpSession& session, const guestAck& ack) override;
    void flush(tcpOutput& out, tcpSession& session) override;
    bool sweep(tcpOutput& out, tcpSession& session, timePoint now) override;
    std::size_t room(const tcpSession& session) const override;
    void take(tcpSession& session, byteView bytes) override;
    bool settled(const tcpSession&) const override { return !pending; }
    std::size_t holding(const tcpSession&) const override { return holding_; }

    // Sends a segment with the session's numbers; one that consumes sequence space (data,
    // SYN, FIN) becomes the pending segment and advances seq.
    void sendTCP(tcpOutput& out, tcpSession& session, std::uint8_t flags, byteView payload);

    // The one segment in flight, guarded by the gateway's lock.
    std::optional<pendingTCP> pending;

  private:
    // The storage of the last segment acknowledged, kept for the next one (guarded like
    // pending): a data segment is some 1.4 KB, more than the allocator keeps per thread,
    // so allocating one for every segment cost more than building it.
    byteVector spare_;
    // The payload bytes queued and pending.
    std::size_t holding_ = 0;
};

}  // namespace veskar::relay
