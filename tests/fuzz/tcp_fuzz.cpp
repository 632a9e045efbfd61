// Fuzzes the TCP relay's handling of an established session: the guest's segments (with
// sequence and acknowledgement numbers the input may set relative to the session's own),
// data and end of stream from the host, and the passing of time with its retransmissions
// and time-outs. The session is filed by hand over an in-memory host connection, as a
// finished dial would leave it, so nothing is ever dialed.
#include <mutex>

#include "fuzz/gateway_rig.h"
#include "relay/tcp_relay.h"

namespace veskar::fuzz {
namespace {

constexpr std::uint16_t guestPort = 40000;
constexpr std::uint16_t remotePort = 80;
constexpr netcore::Ipv4 remote{10, 1, 2, 3};
constexpr std::uint32_t gatewayISN = 0xFFFFFF00;  // near the wrap, where comparisons break
constexpr std::uint32_t guestISN = 5000;

// The host side: takes every write unless told to fail, reads nothing.
class hostStream final : public platform::TcpStream {
  public:
    platform::Result<std::size_t> read(std::span<std::uint8_t>) override {
        return platform::fail(platform::ErrorKind::closed, "not read in this harness");
    }
    platform::Error write(std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
        std::lock_guard lock(mu_);
        if (closed_ || failing) {
            return platform::Error(platform::ErrorKind::timeout, "write deadline");
        }
        return {};
    }
    void setReadDeadline(std::optional<platform::TimePoint>) override {}
    void setWriteDeadline(std::optional<platform::TimePoint>) override {}
    platform::Error shutdownWrite() override { return {}; }
    void close() override {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    bool failing = false;  // set only with gateway::mu held, before a frame

  private:
    std::mutex mu_;
    bool closed_ = false;
};

// Operations, one per piece of the input: the first byte says which.
enum : std::uint8_t { guestSegment, hostData, hostEnd, timePasses, hostWritesFail };
// Flags of a guest segment (second byte).
constexpr std::uint8_t forcePorts = 0x01;
constexpr std::uint8_t relativeAck = 0x02;
constexpr std::uint8_t relativeSeq = 0x04;

Bytes segment(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::string_view data) {
    Bytes out(20, 0);
    out[0] = guestPort >> 8;
    out[1] = guestPort & 0xFF;
    out[3] = remotePort;
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
        out[8 + i] = static_cast<std::uint8_t>(ack >> (24 - 8 * i));
    }
    out[12] = 0x50;
    out[13] = flags;
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes op(std::uint8_t kind, Bytes body) {
    body.insert(body.begin(), kind);
    return body;
}

Bytes guestOp(std::uint8_t tcpFlags, std::string_view data) {
    // Both numbers relative, with deltas of zero: the segment the session expects.
    Bytes body{forcePorts | relativeAck | relativeSeq, 0, 0};
    const Bytes tcp = segment(tcpFlags, 0, 0, data);
    body.insert(body.end(), tcp.begin(), tcp.end());
    return op(guestSegment, body);
}

}  // namespace

std::vector<Bytes> seeds() {
    const std::uint8_t ack = netcore::tcpACK;
    const std::uint8_t pshAck = netcore::tcpPSH | netcore::tcpACK;
    const std::uint8_t finAck = netcore::tcpFIN | netcore::tcpACK;
    return {
        joinPieces({guestOp(ack, ""), guestOp(pshAck, "GET / HTTP/1.0\r\n\r\n"),
                    op(hostData, textBytes("HTTP/1.0 200 OK\r\n\r\nhello")), guestOp(ack, ""),
                    op(hostEnd, {}), guestOp(finAck, ""), guestOp(netcore::tcpRST, "")}),
        joinPieces({guestOp(ack, ""), op(hostData, Bytes(3000, 'x')), op(timePasses, {12}),
                    op(timePasses, {12}), guestOp(ack, ""), op(timePasses, {255})}),
        joinPieces({op(hostWritesFail, {}), guestOp(ack, "data"), guestOp(ack, "more")}),
        joinPieces({guestOp(finAck, "bye"), op(guestSegment, {forcePorts | relativeAck, 0, 0}),
                    guestOp(ack, "late")}),
    };
}

}  // namespace veskar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veskar;
    using namespace veskar::fuzz;
    using netcore::ByteView;
    gatewayRig rig;
    auto& gw = *rig.gw;
    rig.deliver(testguest::arpFrame({}));  // the guest MAC, so that replies go out

    const netcore::sessionKey key{netcore::guestIP, guestPort, remote, remotePort};
    auto host = std::make_shared<hostStream>();
    auto session = std::make_shared<netcore::tcpSession>();
    {
        std::lock_guard lock(gw.mu);
        session->key = key;
        session->src = key.src;
        session->dst = key.dst;
        session->sport = key.sport;
        session->dport = key.dport;
        session->seq = gatewayISN;
        session->recv = guestISN + 1;
        session->last = gw.hooks.clock();
        session->conn = host;
        session->connected = true;
        gw.tcp.emplace(key, session);
        gw.sendTCP(*session, netcore::tcpSYN | netcore::tcpACK, {}, true);
    }
    auto filed = [&] {
        auto found = gw.tcp.find(key);
        return found != gw.tcp.end() && found->second == session;
    };

    for (const auto piece : pieces({data, size})) {
        if (piece.empty()) {
            continue;
        }
        const ByteView body = ByteView(piece).from(1);
        switch (piece[0] % 5) {
            case guestSegment: {
                const std::uint8_t how = body.u8(0);
                Bytes tcp = body.from(3).copy();
                {
                    std::lock_guard lock(gw.mu);
                    netcore::ByteWriter writer(tcp);
                    if (how & forcePorts) {
                        writer.u16(netcore::offTcpSourcePort, guestPort);
                        writer.u16(netcore::offTcpDestinationPort, remotePort);
                    }
                    if (how & relativeAck) {
                        writer.u32(netcore::offTcpAcknowledgement,
                                   session->seq + static_cast<std::int8_t>(body.u8(1)));
                    }
                    if (how & relativeSeq) {
                        writer.u32(netcore::offTcpSequence,
                                   session->recv + static_cast<std::int8_t>(body.u8(2)));
                    }
                }
                testguest::ipv4Fields fields;
                fields.dst = remote;
                fields.proto = netcore::protoTCP;
                rig.deliver(testguest::guestFrame(fields, tcp));
                break;
            }
            case hostData: {
                // What one read of the host would queue, if the reader had room for it.
                std::lock_guard lock(gw.mu);
                if (!filed() ||
                    session->queue.size() + netcore::tcpChunksPerRead > netcore::tcpQueueLimit) {
                    break;
                }
                const ByteView bytes = body.sub(0, std::min(body.size(), netcore::tcpReadBuffer));
                for (std::size_t at = 0; at < bytes.size(); at += netcore::tcpChunkSize) {
                    session->queue.push_back(
                        bytes.sub(at, std::min(netcore::tcpChunkSize, bytes.size() - at)).copy());
                }
                gw.flushTCP(*session);
                break;
            }
            case hostEnd: {
                std::lock_guard lock(gw.mu);
                if (filed()) {
                    session->hostDone = true;
                    gw.flushTCP(*session);
                }
                break;
            }
            case timePasses:
                rig.advance(std::chrono::milliseconds(100) * body.u8(0));
                gw.sweep();
                break;
            default: {
                std::lock_guard lock(gw.mu);
                host->failing = !host->failing;
                break;
            }
        }
        std::lock_guard lock(gw.mu);
        require(session->queue.size() <= netcore::tcpQueueLimit, "host queue over its limit");
        require(gw.tcp.size() <= 1, "a session appeared that was never dialed");
    }
    return 0;
}
