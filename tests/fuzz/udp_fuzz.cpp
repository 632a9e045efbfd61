// Fuzzes the UDP relay past its policy check: guest datagrams that open and use flows (with
// UDP lengths the input may shorten or stretch), datagrams from the host of every size
// around the limits, read by the flow's own reader thread, and the passing of time that
// ends idle flows. The relay opens its host sockets through its hook, which hands it
// in-memory ones, so it never touches the network.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "fuzz/gateway_rig.h"
#include "relay/udp_relay.h"

namespace veskar::fuzz {
namespace {

constexpr std::size_t flowCount = 3;
constexpr std::uint16_t firstGuestPort = 5000;
constexpr std::uint16_t firstRemotePort = 6000;
constexpr netcore::ipv4Address remote{127, 0, 0, 1};

// The host side of one flow: keeps what the relay sends, gives the reader what the harness
// queues (a missing entry is one receive that times out) and otherwise blocks, as a real
// socket does, until something is queued or the socket is closed.
class hostSocket final : public platform::udpSocket {
  public:
    platform::error send(std::span<const std::uint8_t> datagram) override {
        std::lock_guard lock(mu_);
        sent_.assign(datagram.begin(), datagram.end());
        sends_ += 1;
        return {};
    }
    platform::result<std::size_t> receive(std::span<std::uint8_t> buf,
                                          platform::timePoint) override {
        std::unique_lock lock(mu_);
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return closed_ || !queued_.empty(); });
        waiting_ = false;
        if (closed_) {
            return platform::fail(platform::errorKind::closed, "closed");
        }
        const std::optional<byteVector> next = std::move(queued_.front());
        queued_.pop_front();
        if (!next) {
            return platform::fail(platform::errorKind::timeout, "nothing yet");
        }
        const std::size_t count = std::min(buf.size(), next->size());
        std::copy_n(next->begin(), count, buf.begin());
        return count;
    }
    void close() override {
        std::lock_guard lock(mu_);
        closed_ = true;
        changed_.notify_all();
    }
    bool closed() {
        std::lock_guard lock(mu_);
        return closed_;
    }
    std::size_t sendCount() {
        std::lock_guard lock(mu_);
        return sends_;
    }
    byteVector lastSent() {
        std::lock_guard lock(mu_);
        return sent_;
    }
    // Queues what the reader is to receive and waits until it has taken all of it and is
    // blocked again, so that every datagram has been handled (or the socket was closed).
    void deliver(std::vector<std::optional<byteVector>> datagrams) {
        std::unique_lock lock(mu_);
        for (auto& d : datagrams) {
            queued_.push_back(std::move(d));
        }
        changed_.notify_all();
        const bool rested = changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            return closed_ || (waiting_ && queued_.empty());
        });
        require(rested, "the UDP reader never took its datagrams");
    }

  private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<std::optional<byteVector>> queued_;
    byteVector sent_;
    std::size_t sends_ = 0;
    bool waiting_ = false;
    bool closed_ = false;
};

// Operations, one per piece of the input: the first byte says which, the second which flow.
enum : std::uint8_t { guestDatagram, hostDatagrams, timePasses };

byteVector op(std::uint8_t kind, std::uint8_t flow, byteVector body) {
    body.insert(body.begin(), {kind, flow});
    return body;
}

}  // namespace

std::vector<byteVector> seeds() {
    // A guest datagram: length change (signed), then the data. Host datagrams: pairs of
    // size (two bytes; 0xFFFF for a receive that times out) and fill byte.
    return {
        joinPieces({op(guestDatagram, 0, {0, 'q', 'u', 'e', 'r', 'y'}),
                    op(hostDatagrams, 0, {0, 5, 'a', 0xFF, 0xFF, 0, 0, 0, 'b'}),
                    op(guestDatagram, 1, {0xFE, 'x', 'y', 'z'})}),
        joinPieces({op(hostDatagrams, 2, {0x05, 0xC0, 'm', 0x05, 0xC1, 'n', 0x07, 0x08, 'o'}),
                    op(timePasses, 0, {30}), op(guestDatagram, 2, {0}), op(timePasses, 0, {31}),
                    op(timePasses, 0, {1}), op(guestDatagram, 2, {3, 'l', 'a', 't', 'e'})}),
        joinPieces({op(guestDatagram, 1, {0x80}), op(timePasses, 0, {61}),
                    op(hostDatagrams, 1, {0, 1, 'z'})}),
    };
}

}  // namespace veskar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veskar;
    using namespace veskar::fuzz;
    using netcore::byteView;

    auto ticks = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    auto replies = std::make_shared<std::atomic<std::size_t>>(0);
    // The host socket each flow opened last, by the flow's remote port.
    auto hosts = std::make_shared<std::array<std::shared_ptr<hostSocket>, flowCount>>();
    main::gatewayHooks hooks;
    hooks.resolve = instantLookup;
    hooks.clock = [ticks] { return platform::timePoint(std::chrono::milliseconds(ticks->load())); };
    hooks.openUDP =
        [hosts](const netcore::ipv4Address& address,
                std::uint16_t port) -> platform::result<std::shared_ptr<platform::udpSocket>> {
        const std::size_t i = static_cast<std::size_t>(port - firstRemotePort);
        require(address == remote && i < flowCount, "a flow opened to an unknown remote end");
        (*hosts)[i] = std::make_shared<hostSocket>();
        return (*hosts)[i];
    };
    // Private destinations allowed, so that the relay gets past its policy; the hook above
    // is what keeps it off the network.
    const main::assembledGateway parts = main::assembleGateway(
        [replies](netcore::byteView frame) {
            checkSentFrame(frame.span());
            replies->fetch_add(1);
            return platform::error();
        },
        true, std::move(hooks));
    const std::shared_ptr<netcore::gateway>& gw = parts.gw;
    gw->frame(byteView(testguest::arpFrame({})));  // the guest MAC, so that replies go out

    std::array<netcore::sessionKey, flowCount> keys;
    for (std::size_t i = 0; i < flowCount; ++i) {
        keys[i] = {netcore::guestIP, static_cast<std::uint16_t>(firstGuestPort + i), remote,
                   static_cast<std::uint16_t>(firstRemotePort + i)};
    }
    // Whether flow i is filed, on the socket it opened last.
    auto filed = [&](std::size_t i) {
        std::lock_guard lock(gw->link().mutex());
        auto found = parts.udp->flows.find(keys[i]);
        return found != parts.udp->flows.end() && (*hosts)[i] && found->second->conn == (*hosts)[i];
    };

    for (const auto piece : pieces({data, size})) {
        if (piece.size() < 2) {
            continue;
        }
        const std::size_t i = piece[1] % flowCount;
        const byteView body = byteView(piece).from(2);
        switch (piece[0] % 3) {
            case guestDatagram: {
                const byteVector payload = body.from(1).copy();
                byteVector frame = testguest::guestUDP(testguest::guestIP, remote, keys[i].sport,
                                                       keys[i].dport, payload);
                const auto change = static_cast<std::int8_t>(body.u8(0));
                netcore::byteWriter writer(frame);
                const std::size_t udpAt = netcore::ethernetHeaderBytes + netcore::ipv4HeaderBytes;
                writer.u16(udpAt + netcore::offUDPLength,
                           static_cast<std::uint16_t>(netcore::udpHeaderBytes + payload.size() +
                                                      static_cast<std::ptrdiff_t>(change)));
                const bool wasFiled = filed(i);
                const std::size_t sendsBefore = wasFiled ? (*hosts)[i]->sendCount() : 0;
                gw->frame(byteView(frame));
                const bool isFiled = filed(i);
                const std::size_t sends = isFiled ? (*hosts)[i]->sendCount() : 0;
                if (change == 0 && frame.size() <= 1522) {
                    require(
                        isFiled && sends == sendsBefore + 1 && (*hosts)[i]->lastSent() == payload,
                        "guest datagram not passed on as sent");
                } else if (change > 0) {
                    require(isFiled == wasFiled && sends == sendsBefore,
                            "datagram longer than its packet passed on");
                }
                break;
            }
            case hostDatagrams: {
                if (!filed(i)) {
                    break;  // no socket to receive on, or a closed one that takes nothing
                }
                std::size_t expected = 0;
                std::vector<std::optional<byteVector>> datagrams;
                for (std::size_t at = 0; at + 3 <= body.size(); at += 3) {
                    const std::size_t length = body.u16(at);
                    if (length == 0xFFFF) {
                        datagrams.emplace_back(std::nullopt);
                        continue;
                    }
                    const std::size_t clipped = std::min(length, relay::udpReadBuffer + 8);
                    datagrams.emplace_back(byteVector(clipped, body.u8(at + 2)));
                    // What the reader takes in: at most its buffer; empty and oversized
                    // datagrams stay on the host side.
                    const std::size_t read = std::min(clipped, relay::udpReadBuffer);
                    expected += read > 0 && read <= relay::udpMaxDatagram ? 1 : 0;
                }
                const std::size_t before = replies->load();
                // The flow's own reader takes them; nothing else runs meanwhile.
                (*hosts)[i]->deliver(std::move(datagrams));
                require(replies->load() - before == expected,
                        "host datagrams lost or invented on the way to the guest");
                break;
            }
            default:
                ticks->fetch_add(std::int64_t{1000} * body.u8(0));
                gw->sweep();
                break;
        }
        for (std::size_t f = 0; f < flowCount; ++f) {
            require(!(*hosts)[f] || filed(f) != (*hosts)[f]->closed(),
                    "a flow's socket open off the table or closed on it");
        }
    }
    gw->close();
    for (const auto& host : *hosts) {
        require(!host || host->closed(), "closing the gateway left a host socket open");
    }
    return 0;
}
