// The windowed sender, for clients that ask for it: as many segments in flight as the guest's
// window and the congestion window allow, each kept until acknowledged, with slow start and
// congestion avoidance, fast retransmission and recovery on duplicate acknowledgements, a
// retransmission time-out measured from the round trip, and a probe of a shut window.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "netcore/bytes.h"
#include "netcore/types.h"
#include "netcore/wire.h"
#include "relay/tcp_session.h"

namespace veskar::relay {

// The largest segment the gateway announces in its SYN|ACK and sends: a 1500-byte IPv4
// packet less the IPv4 and TCP headers.
inline constexpr std::size_t tcpWindowedMSS = 1460;
// The one option of a windowed session's SYN|ACK, and of the SYN of a forwarded connection
// that the guest answers with the windowed TCP: that MSS.
inline constexpr std::array<std::uint8_t, netcore::tcpOptionMSSBytes> tcpWindowedSYNOptions{
    netcore::tcpOptionMSS, netcore::tcpOptionMSSBytes,
    static_cast<std::uint8_t>(tcpWindowedMSS >> 8),
    static_cast<std::uint8_t>(tcpWindowedMSS & 0xFF)};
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
// The least retransmission time-out, however short the round trip measured. A guest's stack
// may hold its acknowledgement back (delayed ACKs: up to 40 ms in Linux's quick mode, 200 ms
// at most in Linux and Windows), and an emulator in a browser tab can stall for a garbage
// collection or a frame; a time-out below those resends data that was not lost and costs the
// congestion window. 200 ms still repairs a lost tail five times sooner than the initial 1 s.
inline constexpr std::chrono::milliseconds tcpMinRetransmitTimeout{200};
// The most the time-out grows to by back-off or by a slow guest.
inline constexpr std::chrono::seconds tcpMaxRetransmitTimeout{60};
// The clock granularity term of the time-out: the resend timer's own precision.
inline constexpr std::chrono::milliseconds tcpTimerGranularity{1};

// A segment of the windowed sender sent and not yet acknowledged.
struct flightTCP {
    std::uint32_t seq = 0;     // its first sequence number
    std::uint32_t end = 0;     // the acknowledgement that covers it
    std::size_t data = 0;      // its payload bytes
    byteVector segment;        // the whole TCP segment as first built
    timePoint last{};          // when it was last sent
    std::int64_t retries = 0;  // time-outs it has had while the oldest
    bool resent = false;       // sent more than once: its acknowledgement times no round trip
    bool lost = false;         // presumed lost by a time-out and not yet sent again
};

// As many segments in flight as the guest's window and the congestion window allow (see the
// theory of operation atop tcp_relay.cpp).
class windowedSender final : public tcpSender {
  public:
    // The MSS option and window of the guest's SYN (mss 0: no option).
    windowedSender(std::size_t guestMSS, std::uint16_t guestWindow);

    std::uint16_t advertised() const override { return tcpWindowedWindow; }
    void open(tcpOutput& out, tcpSession& session) override;
    void opened(tcpSession& session) override;
    bool acknowledge(tcpOutput& out, tcpSession& session, const guestAck& ack) override;
    void flush(tcpOutput& out, tcpSession& session) override;
    bool sweep(tcpOutput& out, tcpSession& session, timePoint now) override;
    std::optional<timePoint> resendDue() const override;
    bool expire(tcpOutput& out, tcpSession& session, timePoint now) override;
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
    // ---- Congestion control ----
    std::size_t cwnd;  // the congestion window: payload bytes the network may hold
    std::size_t ssthresh = tcpFlightCap;  // slow start below it, congestion avoidance above
    std::size_t pipe = 0;                 // payload in flight and not presumed lost
    std::size_t avoidanceAcked = 0;       // bytes acknowledged towards the next MSS of avoidance
    std::size_t lostSegments = 0;         // segments in flight marked lost, waiting to go again
    bool fastRecovery = false;            // between a fast retransmission and una reaching recover
    // The highest sequence number sent when loss was last detected: a fast recovery ends once
    // una reaches it, and duplicates start a new one only once una is past it.
    std::uint32_t recover = 0;
    // ---- The retransmission time-out ----
    std::optional<platform::duration> srtt;  // the smoothed round trip: none before a sample
    platform::duration rttvar{};             // its mean deviation
    platform::duration rto;                  // the time-out now, back-off included
    std::optional<timePoint> timerStart;     // when the resend timer started; none while idle

  private:
    void transmit(tcpOutput& out, tcpSession& session, std::uint8_t flags, byteView options,
                  byteView payload);
    // Sends a segment in flight again, byte for byte, as a resend.
    void resend(tcpOutput& out, tcpSession& session, flightTCP& segment, timePoint now);
    // The duplicates that start a fast retransmission now.
    int duplicateThreshold(const tcpSession& session) const;
    void sampleRTT(platform::duration sample);
    void grow(std::size_t acked);
};

}  // namespace veskar::relay
