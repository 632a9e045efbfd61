// Fuzzes the UDP relay past its policy check: guest datagrams on established flows (with
// UDP lengths the input may shorten or stretch), datagrams from the host of every size
// around the limits, read by the flow's own reader, and the passing of time that ends idle
// flows. The flows are filed by hand over in-memory host sockets, as a first datagram
// would leave them; a datagram is delivered only while its flow is filed, so the relay
// never opens a socket of its own.
#include <algorithm>
#include <deque>
#include <mutex>

#include "fuzz/gateway_rig.h"
#include "relay/udp_relay.h"

namespace veskar::fuzz {
namespace {

constexpr std::size_t flowCount = 3;
constexpr std::uint16_t firstGuestPort = 5000;
constexpr std::uint16_t firstRemotePort = 6000;
constexpr netcore::Ipv4 remote{127, 0, 0, 1};

// The host side of one flow: keeps what the relay sends, gives back what the harness
// queued (a missing entry is one receive that times out), then reports itself closed.
class hostSocket final : public platform::UdpSocket {
  public:
    platform::Error send(std::span<const std::uint8_t> datagram) override {
        std::lock_guard lock(mu_);
        sent.assign(datagram.begin(), datagram.end());
        sends += 1;
        return {};
    }
    platform::Result<std::size_t> receive(std::span<std::uint8_t> buf,
                                          platform::TimePoint) override {
        std::lock_guard lock(mu_);
        if (closed_ || queued.empty()) {
            return platform::fail(platform::ErrorKind::closed, "closed");
        }
        const std::optional<Bytes> next = std::move(queued.front());
        queued.pop_front();
        if (!next) {
            return platform::fail(platform::ErrorKind::timeout, "nothing yet");
        }
        const std::size_t count = std::min(buf.size(), next->size());
        std::copy_n(next->begin(), count, buf.begin());
        return count;
    }
    void close() override {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    bool closed() {
        std::lock_guard lock(mu_);
        return closed_;
    }

    // Touched by the harness between calls into the gateway only.
    std::deque<std::optional<Bytes>> queued;
    Bytes sent;
    std::size_t sends = 0;

  private:
    std::mutex mu_;
    bool closed_ = false;
};

// Operations, one per piece of the input: the first byte says which, the second which flow.
enum : std::uint8_t { guestDatagram, hostDatagrams, timePasses };

Bytes op(std::uint8_t kind, std::uint8_t flow, Bytes body) {
    body.insert(body.begin(), {kind, flow});
    return body;
}

}  // namespace

std::vector<Bytes> seeds() {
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
    using netcore::ByteView;

    auto ticks = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    auto replies = std::make_shared<std::atomic<std::size_t>>(0);
    netcore::gatewayHooks hooks;
    hooks.resolve = instantLookup;
    hooks.clock = [ticks] { return platform::TimePoint(std::chrono::milliseconds(ticks->load())); };
    // Private destinations allowed, so that the relay gets past its policy to the filed
    // flows; the delivery guard below is what keeps it off the network.
    auto gw = netcore::gateway::create(
        [replies](netcore::ByteView frame) {
            checkSentFrame(frame.span());
            replies->fetch_add(1);
            return platform::Error();
        },
        true, std::move(hooks));
    gw->frame(ByteView(testguest::arpFrame({})));  // the guest MAC, so that replies go out

    std::array<netcore::sessionKey, flowCount> keys;
    std::array<std::shared_ptr<hostSocket>, flowCount> hosts;
    std::array<std::shared_ptr<netcore::udpSession>, flowCount> flows;
    {
        std::lock_guard lock(gw->mu);
        for (std::size_t i = 0; i < flowCount; ++i) {
            const auto sport = static_cast<std::uint16_t>(firstGuestPort + i);
            const auto dport = static_cast<std::uint16_t>(firstRemotePort + i);
            keys[i] = {netcore::guestIP, sport, remote, dport};
            hosts[i] = std::make_shared<hostSocket>();
            flows[i] = std::make_shared<netcore::udpSession>();
            flows[i]->conn = hosts[i];
            flows[i]->src = netcore::guestIP;
            flows[i]->dst = remote;
            flows[i]->sport = sport;
            flows[i]->dport = dport;
            flows[i]->last = gw->hooks.clock();
            gw->udp.emplace(keys[i], flows[i]);
        }
    }
    auto filed = [&](std::size_t i) {
        std::lock_guard lock(gw->mu);
        auto found = gw->udp.find(keys[i]);
        return found != gw->udp.end() && found->second == flows[i];
    };

    for (const auto piece : pieces({data, size})) {
        if (piece.size() < 2) {
            continue;
        }
        const std::size_t i = piece[1] % flowCount;
        const ByteView body = ByteView(piece).from(2);
        switch (piece[0] % 3) {
            case guestDatagram: {
                if (!filed(i)) {
                    break;  // a datagram now would open a real socket
                }
                const Bytes payload = body.from(1).copy();
                Bytes frame = testguest::guestUDP(testguest::guestIp, remote, keys[i].sport,
                                                  keys[i].dport, payload);
                const auto change = static_cast<std::int8_t>(body.u8(0));
                netcore::ByteWriter writer(frame);
                const std::size_t udpAt = netcore::ethernetHeaderBytes + netcore::ipv4HeaderBytes;
                writer.u16(udpAt + netcore::offUdpLength,
                           static_cast<std::uint16_t>(netcore::udpHeaderBytes + payload.size() +
                                                      static_cast<std::ptrdiff_t>(change)));
                const std::size_t sendsBefore = hosts[i]->sends;
                gw->frame(ByteView(frame));
                if (change == 0 && frame.size() <= 1522) {
                    require(hosts[i]->sends == sendsBefore + 1 && hosts[i]->sent == payload,
                            "guest datagram not passed on as sent");
                } else if (change > 0) {
                    require(hosts[i]->sends == sendsBefore,
                            "datagram longer than its packet passed on");
                }
                break;
            }
            case hostDatagrams: {
                std::size_t expected = 0;
                for (std::size_t at = 0; at + 3 <= body.size(); at += 3) {
                    const std::size_t length = body.u16(at);
                    if (length == 0xFFFF) {
                        hosts[i]->queued.emplace_back(std::nullopt);
                        continue;
                    }
                    const std::size_t clipped = std::min(length, netcore::udpReadBuffer + 8);
                    hosts[i]->queued.emplace_back(Bytes(clipped, body.u8(at + 2)));
                    // What the reader takes in: at most its buffer; empty and oversized
                    // datagrams stay on the host side.
                    const std::size_t read = std::min(clipped, netcore::udpReadBuffer);
                    expected += read > 0 && read <= netcore::udpMaxDatagram ? 1 : 0;
                }
                const bool live = filed(i);
                const std::size_t before = replies->load();
                // The reader as its thread would run it, here until the queue runs dry.
                gw->readUDP(keys[i], flows[i]);
                hosts[i]->queued.clear();
                if (live) {
                    require(replies->load() - before == expected,
                            "host datagrams lost or invented on the way to the guest");
                } else {
                    require(replies->load() == before,
                            "a datagram on an ended flow reached the guest");
                }
                break;
            }
            default:
                ticks->fetch_add(std::int64_t{1000} * body.u8(0));
                gw->sweep();
                break;
        }
        for (std::size_t f = 0; f < flowCount; ++f) {
            require(filed(f) != hosts[f]->closed(),
                    "a flow's socket open off the table or closed on it");
        }
    }
    gw->close();
    for (const auto& host : hosts) {
        require(host->closed(), "closing the gateway left a host socket open");
    }
    return 0;
}
