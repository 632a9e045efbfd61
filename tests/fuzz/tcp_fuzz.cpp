// Fuzzes the TCP relay along its whole path: the guest's SYN, the dial that the input makes
// succeed or fail, at once or late (after more segments from the guest, a reset, a new SYN
// under the same key, or the gateway's close), the handshake, the guest's segments (with
// sequence and acknowledgement numbers the input may set relative to the session's own),
// data, end of stream and resets from the host, read by the session's own reader, and the
// passing of time with its retransmissions and time-outs. Every input runs twice: on a
// gateway with the stop-and-wait sender and on one granted the windowed sender.
//
// Dials go to an in-memory dial: it never opens a socket, and each call waits until the
// input decides it. The host connections are in memory too. Every background task is
// brought to a resting point (waiting in its dial or its read, waiting for room, or ended)
// before the next operation, so one input always runs the same way.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "fuzz/gateway_rig.h"
#include "guest/dials.h"
#include "relay/tcp_relay.h"

namespace veskar::fuzz {
namespace {

using netcore::byteView;

constexpr std::uint16_t guestPort = 40000;
constexpr std::uint16_t remotePort = 80;
constexpr netcore::ipv4Address remote{10, 1, 2, 3};
constexpr std::uint32_t gatewayISN = 0xFFFFFF00;  // near the wrap, where comparisons break
constexpr std::uint32_t guestISN = 5000;
constexpr auto patience = std::chrono::seconds(10);

// The host side of one relayed connection: takes every write unless told to fail, and
// gives the reader what the harness queued, one queued entry per read.
class hostStream final : public platform::tcpStream {
  public:
    enum class event { data, end, reset };

    platform::result<std::size_t> read(std::span<std::uint8_t> buf) override {
        std::unique_lock lock(mu_);
        reads_ += 1;
        waiting_ = true;
        arrived_.wait(lock, [&] { return closed_ || !inbox_.empty(); });
        waiting_ = false;
        if (closed_) {
            return platform::fail(platform::errorKind::closed, "closed");
        }
        // A read smaller than what is queued (the windowed reader reads only what its queue
        // has room for) takes the front and leaves the rest for the next.
        if (inbox_.front().first == event::data && inbox_.front().second.size() > buf.size()) {
            byteVector& rest = inbox_.front().second;
            std::copy(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(buf.size()),
                      buf.begin());
            rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(buf.size()));
            return buf.size();
        }
        const auto [what, bytes] = std::move(inbox_.front());
        inbox_.pop_front();
        switch (what) {
            case event::end:
                return platform::fail(platform::errorKind::endOfStream, "end of stream");
            case event::reset:
                return platform::fail(platform::errorKind::failed, "connection reset");
            case event::data:
                break;
        }
        require(bytes.size() <= buf.size(), "reader buffer smaller than one host read");
        std::copy(bytes.begin(), bytes.end(), buf.begin());
        return bytes.size();
    }
    platform::error write(std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
        std::lock_guard lock(mu_);
        if (closed_ || failing_) {
            return platform::error(platform::errorKind::timeout, "write deadline");
        }
        if (shutDown_) {  // as a socket whose sending side was shut down
            return platform::error(platform::errorKind::failed, "broken pipe");
        }
        return {};
    }
    void setReadDeadline(std::optional<platform::timePoint>) override {}
    void setWriteDeadline(std::optional<platform::timePoint>) override {}
    platform::error shutdownWrite() override {
        std::lock_guard lock(mu_);
        shutDown_ = true;
        return {};
    }
    void close() override {
        std::lock_guard lock(mu_);
        closed_ = true;
        arrived_.notify_all();
    }

    void queue(event what, byteVector bytes = {}) {
        std::lock_guard lock(mu_);
        inbox_.emplace_back(what, std::move(bytes));
        arrived_.notify_all();
    }
    void toggleFailing() {
        std::lock_guard lock(mu_);
        failing_ = !failing_;
    }
    bool closed() {
        std::lock_guard lock(mu_);
        return closed_;
    }
    // The reader waits in read() with nothing left to give it.
    bool drained() {
        std::lock_guard lock(mu_);
        return waiting_ && inbox_.empty() && !closed_;
    }
    std::size_t reads() {
        std::lock_guard lock(mu_);
        return reads_;
    }

  private:
    std::mutex mu_;
    std::condition_variable arrived_;
    std::deque<std::pair<event, byteVector>> inbox_;
    std::size_t reads_ = 0;
    bool waiting_ = false;
    bool closed_ = false;
    bool failing_ = false;
    bool shutDown_ = false;
};

// One call of the dial, from a session's task; it returns once the harness decides it.
struct dialCall {
    netcore::ipv4Address destination{};
    std::uint16_t port = 0;
    std::optional<bool> succeeds;              // the decision, once made
    std::shared_ptr<hostStream> stream;        // given to the task if it succeeds
    std::weak_ptr<relay::tcpSession> session;  // filled in by the harness
    bool parked = false;  // its reader found no room for a read and waits to be woken
};

// The dial hook's side: every call is recorded and held until decided.
struct dialBoard {
    std::mutex mu;
    std::condition_variable decided;
    std::vector<std::shared_ptr<dialCall>> calls;

    platform::result<std::shared_ptr<platform::tcpStream>> dial(
        const netcore::ipv4Address& destination, std::uint16_t port, platform::duration) {
        require(destination == remote, "a dial to a destination the guest never named");
        auto call = std::make_shared<dialCall>();
        call->destination = destination;
        call->port = port;
        std::unique_lock lock(mu);
        calls.push_back(call);
        decided.wait(lock, [&] { return call->succeeds.has_value(); });
        if (!*call->succeeds) {
            return platform::fail(platform::errorKind::failed, "connection refused");
        }
        return std::shared_ptr<platform::tcpStream>(call->stream);
    }

    std::size_t count() {
        std::lock_guard lock(mu);
        return calls.size();
    }
    void decide(dialCall& call, bool succeeds) {
        std::lock_guard lock(mu);
        if (succeeds) {
            call.stream = std::make_shared<hostStream>();
        }
        call.succeeds = succeeds;
        decided.notify_all();
    }
};

// Operations, one per piece of the input: the first byte says which.
enum : std::uint8_t {
    guestSegment,
    dialSucceeds,
    dialFails,
    hostData,
    hostEnd,
    hostReset,
    timePasses,
    hostWritesFail,
    closeGateway,
    operationCount
};
// Flags of a guest segment (second byte).
constexpr std::uint8_t forcePorts = 0x01;
constexpr std::uint8_t relativeAck = 0x02;
constexpr std::uint8_t relativeSeq = 0x04;
// With relativeAck: the delta counts from the oldest unacknowledged number of a windowed
// session (its partial and cumulative acknowledgements), not from the next one.
constexpr std::uint8_t ackFromOldest = 0x08;

byteVector segment(std::uint8_t flags, std::string_view data) {
    // Sized at once: an insert behind the header trips a false array-bounds warning of
    // mingw's gcc 12 at -O2.
    byteVector out(20 + data.size(), 0);
    out[0] = guestPort >> 8;
    out[1] = guestPort & 0xFF;
    out[3] = remotePort;
    out[12] = 0x50;
    out[13] = flags;
    std::copy(data.begin(), data.end(), out.begin() + 20);
    return out;
}

byteVector op(std::uint8_t kind, byteVector body) {
    body.insert(body.begin(), kind);
    return body;
}

byteVector guestOp(std::uint8_t tcpFlags, std::string_view data = "") {
    // Both numbers relative, with deltas of zero: the segment the session expects.
    byteVector body{forcePorts | relativeAck | relativeSeq, 0, 0};
    const byteVector tcp = segment(tcpFlags, data);
    body.insert(body.end(), tcp.begin(), tcp.end());
    return op(guestSegment, body);
}

// The same with a window and, for a SYN, an MSS option; ackDelta counts from the oldest
// unacknowledged number when fromOldest is set.
byteVector guestOpWith(std::uint8_t tcpFlags, std::uint16_t window, std::string_view data = "",
                       bool fromOldest = false, std::int8_t ackDelta = 0) {
    byteVector body{static_cast<std::uint8_t>(forcePorts | relativeAck | relativeSeq |
                                              (fromOldest ? ackFromOldest : 0)),
                    static_cast<std::uint8_t>(ackDelta), 0};
    byteVector tcp = segment(tcpFlags, data);
    if (tcpFlags & netcore::tcpSYN) {
        // A SYN's data is ignored: its options (MSS 536) take the place right behind the header.
        tcp.resize(24);
        tcp[12] = 0x60;
        tcp[20] = 2;
        tcp[21] = 4;
        tcp[22] = 0x02;
        tcp[23] = 0x18;
    }
    tcp[14] = static_cast<std::uint8_t>(window >> 8);
    tcp[15] = static_cast<std::uint8_t>(window & 0xFF);
    body.insert(body.end(), tcp.begin(), tcp.end());
    return op(guestSegment, body);
}

// The windowed sender of a session, if it has one.
const relay::windowedSender* windowedOf(const relay::tcpSession& session) {
    return dynamic_cast<const relay::windowedSender*>(session.sender.get());
}

// The harness around one gateway: the tasks it started, and how to bring them to rest.
class tcpRig {
  public:
    explicit tcpRig(bool windowed)
        : board_(std::make_shared<dialBoard>()),
          rig_(true,
               testguest::threadedDial([board = board_](const netcore::ipv4Address& destination,
                                                        std::uint16_t port,
                                                        platform::duration timeout) {
                   return board->dial(destination, port, timeout);
               }),
               relay::tcpOptions{windowed}),
          gw_(*rig_.gw),
          tcp_(*rig_.parts.tcp) {
        rig_.deliver(testguest::arpFrame({}));  // the guest MAC, so that replies go out
    }

    // The gateway closes and the dials still waiting finish after it, successfully, so
    // that each must close the connection it got; nothing outlives the input.
    ~tcpRig() {
        gw_.close();
        for (const auto& call : calls_) {
            if (!call->succeeds) {
                board_->decide(*call, true);
            }
        }
        settle();
        for (const auto& call : calls_) {
            require(!call->stream || call->stream->closed(),
                    "a host connection left open after the gateway closed");
        }
    }

    void guest(byteView body) {
        const std::uint8_t how = body.u8(0);
        byteVector tcp = body.from(3).copy();
        {
            std::lock_guard lock(gw_.link().mutex());
            const auto found = tcp_.sessions.find(key_);
            const relay::tcpSession* session =
                found == tcp_.sessions.end() ? nullptr : found->second.get();
            netcore::byteWriter writer(tcp);
            if (how & forcePorts) {
                writer.u16(netcore::offTCPSourcePort, guestPort);
                writer.u16(netcore::offTCPDestinationPort, remotePort);
            }
            if (how & relativeAck) {
                const relay::windowedSender* windowed = session ? windowedOf(*session) : nullptr;
                const std::uint32_t from = !session                            ? 0
                                           : (how & ackFromOldest) && windowed ? windowed->una
                                                                               : session->seq;
                writer.u32(netcore::offTCPAcknowledgement,
                           from + static_cast<std::int8_t>(body.u8(1)));
            }
            if (how & relativeSeq) {
                writer.u32(netcore::offTCPSequence, (session ? session->recv : guestISN) +
                                                        static_cast<std::int8_t>(body.u8(2)));
            }
        }
        testguest::ipv4Fields fields;
        fields.dst = remote;
        fields.proto = netcore::protoTCP;
        rig_.deliver(testguest::guestFrame(fields, tcp));
        adoptNewSessions();
    }

    void decide(std::uint8_t which, bool succeeds) {
        dialCall* call = pick(which, [](const dialCall& c) { return !c.succeeds; });
        if (call) {
            board_->decide(*call, succeeds);
        }
    }

    // What one read of the host gives: the input's bytes, or a run of one byte value. Only
    // to a reader that waits in read(), so that the input alone says when data arrives.
    void data(std::uint8_t which, byteView body) {
        dialCall* call = reading(which);
        if (!call) {
            return;
        }
        const std::uint8_t run = body.u8(0);
        byteVector bytes = run == 0 ? body.from(1).copy() : byteVector((run % 128 + 1) * 64u, run);
        bytes.resize(std::min(bytes.size(), relay::tcpReadBuffer));
        const std::size_t readsBefore = call->stream->reads();
        call->stream->queue(hostStream::event::data, std::move(bytes));
        // Handled once the reader is back in read() or, its queue too full for another
        // read, about to wait for room: before it read, the queue had room for one.
        waitFor([&] {
            if (call->stream->reads() > readsBefore && call->stream->drained()) {
                return true;
            }
            std::lock_guard lock(gw_.link().mutex());
            auto session = call->session.lock();
            if (session && session->sender->room(*session) == 0) {
                call->parked = true;
                return true;
            }
            return false;
        });
        settle();
    }

    void hostEvent(std::uint8_t which, hostStream::event what) {
        if (dialCall* call = reading(which)) {
            call->stream->queue(what);
        }
    }

    void toggleWrites(std::uint8_t which) {
        if (dialCall* call = pick(which, [](const dialCall& c) { return c.stream != nullptr; })) {
            call->stream->toggleFailing();
        }
    }

    void passTime(std::uint8_t tenths) {
        rig_.advance(std::chrono::milliseconds(100) * tenths);
        gw_.sweep();
    }

    void close() { gw_.close(); }

    // Waits until every task is at a resting point, checking what each left behind.
    void settle() {
        for (const auto& call : calls_) {
            waitFor([&] { return resting(*call); });
        }
        std::lock_guard lock(gw_.link().mutex());
        for (const auto& [key, session] : tcp_.sessions) {
            if (const relay::windowedSender* w = windowedOf(*session)) {
                checkWindowed(*session, *w);
            } else {
                require(session->queue.size() <= relay::tcpQueueLimit, "host queue over its limit");
            }
            require(!session->connected || session->conn, "a connected session without a host");
            require(session->sender->settled(*session) || session->connected,
                    "a segment to the guest before the dial succeeded");
        }
    }

  private:
    // What the windowed sender promises whatever the guest says.
    static void checkWindowed(const relay::tcpSession& session, const relay::windowedSender& w) {
        require(w.held() <= relay::tcpWindowedHoldLimit, "windowed session over its bound");
        require(w.inFlight <= relay::tcpFlightCap, "more in flight than the cap");
        require(w.mss >= relay::tcpDefaultGuestMSS && w.mss <= relay::tcpWindowedMSS,
                "an MSS outside its clamp");
        std::size_t queued = 0;
        for (const auto& chunk : session.queue) {
            require(!chunk.empty() && chunk.size() <= w.mss, "a queued chunk beyond the MSS");
            queued += chunk.size();
        }
        require(queued == w.queued, "queued bytes miscounted");
        std::size_t inFlight = 0;
        std::size_t pipe = 0;
        std::size_t lost = 0;
        std::uint32_t at = w.flight.empty() ? w.una : w.flight.front().seq;
        for (const auto& f : w.flight) {
            require(f.seq == at, "a gap in the flight");
            at = f.end;
            inFlight += f.data;
            pipe += f.lost ? 0 : f.data;
            lost += f.lost ? 1 : 0;
            require(f.retries <= relay::tcpMaxResends, "resent beyond the limit");
        }
        require(inFlight == w.inFlight, "bytes in flight miscounted");
        require(pipe == w.pipe && lost == w.lostSegments, "the data presumed lost miscounted");
        require(w.cwnd >= w.mss && w.cwnd <= relay::tcpFlightCap,
                "a congestion window outside one segment to the cap");
        require(w.rto >= relay::tcpMinRetransmitTimeout && w.rto <= relay::tcpMaxRetransmitTimeout,
                "a time-out outside its floor and limit");
        require(w.flight.empty() != w.timerStart.has_value(),
                "the resend timer runs without a flight, or a flight goes untimed");
        require(!session.connected || at == session.seq,
                "the flight does not end at the next number");
        require(w.flight.empty() || static_cast<std::int32_t>(w.una - w.flight.front().seq) >= 0,
                "the oldest segment starts after una");
    }

    // A task rests while its dial waits for the input, its reader waits in read() with
    // nothing to read or waits for room that nothing has made, or it has ended.
    bool resting(dialCall& call) {
        if (!call.succeeds) {
            return true;
        }
        std::lock_guard lock(gw_.link().mutex());
        auto session = call.session.lock();
        const bool filed = session && isFiled(session);
        // Ended: only the table (while the session is filed) still holds it.
        if (!session || session.use_count() == (filed ? 2 : 1)) {
            if (call.stream && !filed) {
                require(call.stream->closed(),
                        "a host connection left open after its session went");
            }
            call.parked = false;
            return true;
        }
        if (!*call.succeeds) {
            return false;
        }
        if (call.parked) {
            // Woken once the queue has drained to half, or when the session goes.
            const relay::windowedSender* windowed = windowedOf(*session);
            const bool asleep = windowed ? windowed->held() > relay::tcpWindowedReaderWake
                                         : session->queue.size() > relay::tcpReaderWake;
            if (filed && !gw_.link().closed() && asleep) {
                return true;
            }
            if (!call.stream->drained()) {
                return false;
            }
            call.parked = false;
            return true;
        }
        return call.stream->drained() && session->connected;
    }

    bool isFiled(const std::shared_ptr<relay::tcpSession>& session) {
        const auto found = tcp_.sessions.find(session->key);
        return found != tcp_.sessions.end() && found->second == session;
    }

    // A new record in the table has started a task, whose dial is now waited for.
    void adoptNewSessions() {
        std::vector<std::shared_ptr<relay::tcpSession>> fresh;
        {
            std::lock_guard lock(gw_.link().mutex());
            for (const auto& [key, session] : tcp_.sessions) {
                const bool known = std::any_of(calls_.begin(), calls_.end(), [&](const auto& c) {
                    return c->session.lock() == session;
                });
                if (!known) {
                    // Nothing has gone to the guest yet: the initial number may still be
                    // chosen, and one near the wrap is the more searching.
                    session->seq = gatewayISN;
                    fresh.push_back(session);
                }
            }
        }
        require(fresh.size() <= 1, "one segment filed more than one session");
        for (const auto& session : fresh) {
            waitFor([&] { return board_->count() > calls_.size(); });
            std::lock_guard lock(board_->mu);
            calls_.push_back(board_->calls.back());
            calls_.back()->session = session;
        }
    }

    template <class Condition>
    dialCall* pick(std::uint8_t which, Condition condition) {
        std::vector<dialCall*> candidates;
        for (const auto& call : calls_) {
            if (condition(*call)) {
                candidates.push_back(call.get());
            }
        }
        return candidates.empty() ? nullptr : candidates[which % candidates.size()];
    }

    dialCall* reading(std::uint8_t which) {
        return pick(which, [](const dialCall& c) {
            return c.stream && !c.parked && c.stream->drained() && !c.session.expired();
        });
    }

    template <class Condition>
    void waitFor(Condition condition) {
        const auto until = std::chrono::steady_clock::now() + patience;
        while (!condition()) {
            require(std::chrono::steady_clock::now() < until, "a TCP task never came to rest");
            std::this_thread::yield();
        }
    }

    std::shared_ptr<dialBoard> board_;
    gatewayRig rig_;
    netcore::gateway& gw_;
    relay::tcpRelay& tcp_;
    const netcore::sessionKey key_{netcore::guestIP, guestPort, remote, remotePort};
    std::vector<std::shared_ptr<dialCall>> calls_;  // in the order the sessions were filed
};

}  // namespace

std::vector<byteVector> seeds() {
    const std::uint8_t syn = netcore::tcpSYN;
    const std::uint8_t ack = netcore::tcpACK;
    const std::uint8_t pshAck = netcore::tcpPSH | netcore::tcpACK;
    const std::uint8_t finAck = netcore::tcpFIN | netcore::tcpACK;
    return {
        // A whole dialogue: dial, handshake, request, answer, both ends of stream, reset.
        joinPieces(
            {guestOp(syn), op(dialSucceeds, {0}), guestOp(ack),
             guestOp(pshAck, "GET / HTTP/1.0\r\n\r\n"),
             op(hostData, {0, 0, 'H', 'T', 'T', 'P', '/', '1', '.', '0', ' ', '2', '0', '0'}),
             guestOp(ack), op(hostEnd, {0}), guestOp(ack), guestOp(finAck),
             guestOp(netcore::tcpRST)}),
        // Host data beyond the guest's acknowledgements, resends and the time-out.
        joinPieces({guestOp(syn), op(dialSucceeds, {0}), guestOp(ack), op(hostData, {0, 40}),
                    op(timePasses, {12}), op(timePasses, {12}), guestOp(ack),
                    op(timePasses, {255})}),
        // A dial that fails, and one that finishes after its session was reset and the
        // guest dialed again.
        joinPieces({guestOp(syn), op(dialFails, {0}), guestOp(syn), guestOp(ack, "early"),
                    guestOp(netcore::tcpRST), guestOp(syn), op(dialSucceeds, {0}),
                    op(dialSucceeds, {0}), guestOp(ack)}),
        // A dial still waiting when the gateway closes, and a host that stops taking writes.
        joinPieces({guestOp(syn), op(dialSucceeds, {0}), guestOp(ack), op(hostWritesFail, {0}),
                    guestOp(ack, "data"), guestOp(syn), op(closeGateway, {}),
                    op(dialSucceeds, {0})}),
        // A guest that ends its stream, then sends more; a host that resets.
        joinPieces({guestOp(syn), op(dialSucceeds, {0}), guestOp(finAck, "bye"),
                    op(guestSegment, {forcePorts | relativeAck, 0, 0}), guestOp(ack, "late"),
                    op(hostReset, {0})}),
        // A window of data acknowledged in part, by duplicates and cumulatively, then shut
        // and probed, then the end of stream behind it.
        joinPieces({guestOpWith(syn, 4000), op(dialSucceeds, {0}), guestOpWith(ack, 4000),
                    op(hostData, {0, 100}), guestOpWith(ack, 4000, "", true, 0),
                    guestOpWith(ack, 4000, "", true, 0), guestOpWith(ack, 4000, "", true, 0),
                    guestOpWith(ack, 4000, "", true, 100), op(timePasses, {12}),
                    guestOpWith(ack, 0), op(timePasses, {12}), guestOpWith(ack, 65535),
                    op(hostEnd, {0}), guestOpWith(ack, 65535), guestOpWith(finAck, 65535)}),
    };
}

}  // namespace veskar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veskar::fuzz;
    using veskar::netcore::byteView;
    for (const bool windowed : {false, true}) {
        tcpRig rig(windowed);
        for (const auto piece : pieces({data, size})) {
            if (piece.empty()) {
                continue;
            }
            const byteView body = byteView(piece).from(1);
            const std::uint8_t which = body.u8(0);
            switch (piece[0] % operationCount) {
                case guestSegment:
                    rig.guest(body);
                    break;
                case dialSucceeds:
                    rig.decide(which, true);
                    break;
                case dialFails:
                    rig.decide(which, false);
                    break;
                case hostData:
                    rig.data(which, body.from(1));
                    break;
                case hostEnd:
                    rig.hostEvent(which, hostStream::event::end);
                    break;
                case hostReset:
                    rig.hostEvent(which, hostStream::event::reset);
                    break;
                case timePasses:
                    rig.passTime(which);
                    break;
                case hostWritesFail:
                    rig.toggleWrites(which);
                    break;
                default:
                    rig.close();
                    break;
            }
            rig.settle();
        }
    }
    return 0;
}
