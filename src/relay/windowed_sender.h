// The windowed sender, for clients that ask for it: as many segments in flight as the guest's
// window allows, each kept until acknowledged, with fast retransmission on duplicate
// acknowledgements and a probe of a shut window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "netcore/bytes.h"
#include "netcore/types.h"
#include "relay/tcp_session.h"

namespace veskar::relay {

// The largest segment the gateway announces in its SYN|ACK and sends: a 1500-byte IPv4
// packet less the IPv4 and TCP headers.
inline constexpr std::size_t tcpWindowedMSS = 1460;
// The guest's MSS when its SYN names none, and the least the gateway believes: every IPv4
// host takes 576-byte datagrams, and smaller segments would only multiply the per-segment cost.
inline constexpr std::size_t tcpDefaultGuestMSS = 536;
// The window the gateway advertises to a windowed guest (the most without window scaling).
inline constexpr std::uint16_t tcpWindowedWindow = 65535;
// The most data in flight towards the guest, whatever window it advertises.
inline constexpr std::size_t tcpFlightCap = 64 * 1024;
// The host's data a windowed session holds, queued and in flight together: the same bytes
// as the stop-and-wait queue's limit of 128 chunks of 1350.
inline constexpr std::size_t tcpWindowedHoldLimit = tcpQueueLimit * tcpChunkSize;
// A reader waiting for room is woken once the session holds no more than this.
inline constexpr std::size_t tcpWindowedReaderWake = tcpWindowedHoldLimit / 2;
// An acknowledgement releases at most a window, so a reader woken as the session falls to
// tcpWindowedReaderWake still finds data on its way to the guest.
static_assert(tcpFlightCap < tcpWindowedReaderWake);
// Duplicate acknowledgements that make the oldest segment go again at once.
inline constexpr int tcpDuplicateAcks = 3;

// A segment of the windowed sender sent and not yet acknowledged.
struct flightTCP {
    std::uint32_t seq = 0;     // its first sequence number
    std::uint32_t end = 0;     // the acknowledgement that covers it
    std::size_t data = 0;      // its payload bytes
    byteVector segment;        // the whole TCP segment as first built
    timePoint last{};          // when it was last sent
    std::int64_t retries = 0;  // time-outs it has had while the oldest
};

// As many segments in flight as the guest's window allows (see the theory of operation atop
// tcp_relay.cpp).
class windowedSender final : public tcpSender {
  public:
    // The MSS option and window of the guest's SYN (mss 0: no option).
    windowedSender(std::size_t guestMSS, std::uint16_t guestWindow);

    std::uint16_t advertised() const override { return tcpWindowedWindow; }
    void open(tcpOutput& out, tcpSession& session) override;
    bool acknowledge(tcpOutput& out, tcpSession& session, const guestAck& ack) override;
    void flush(tcpOutput& out, tcpSession& session) override;
    bool sweep(tcpOutput& out, tcpSession& session, timePoint now) override;
    std::size_t room(const tcpSession& session) const override;
    void take(tcpSession& session, byteView bytes) override;
    bool settled(const tcpSession&) const override { return flight.empty(); }
    std::size_t holding(const tcpSession&) const override { return held(); }

    // The host's data this session holds, queued and in flight.
    std::size_t held() const { return queued + inFlight; }

    // ---- State, guarded by the gateway's lock ----
    const std::size_t mss;         // the most data per segment: the guest's, clamped
    std::uint32_t window;          // the guest's window as last taken, capped at tcpFlightCap
    std::uint32_t una = 0;         // the oldest sequence number not yet acknowledged
    bool synAcked = false;         // the guest acknowledged the SYN|ACK: data may go
    std::deque<flightTCP> flight;  // oldest first, contiguous from una to session.seq
    std::size_t inFlight = 0;      // payload bytes in flight
    std::size_t queued = 0;        // payload bytes in session.queue
    int duplicates = 0;            // duplicate acknowledgements in a row
    // Set by a resend: until una reaches it, each acknowledgement that moves una resends the
    // new oldest segment at once (several losses in one window are repaired in one round
    // trip each, not one time-out each).
    std::optional<std::uint32_t> recover;

  private:
    void transmit(tcpOutput& out, tcpSession& session, std::uint8_t flags, byteView options,
                  byteView payload);
    void resendOldest(tcpOutput& out, tcpSession& session, timePoint now);
};

}  // namespace veskar::relay
