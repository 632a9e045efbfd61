// Fuzzes one client's WebSocket session as the service runs it: pings, pongs, the hello
// with its token, then Ethernet frames, in any order and of any kind. Each piece of the
// input becomes one well-formed client frame (the frame reader itself has its own
// harness), and every Ethernet frame is confined to refused destinations before it is
// framed, so the gateway behind the session reaches nothing.
#include <algorithm>

#include "bridge/service.h"
#include "fuzz/gateway_rig.h"
#include "unit/bridge/fake_stream.h"

namespace veskar::fuzz {
namespace {

constexpr std::string_view token = "0123456789abcdef0123456789abcdef";

// A masked, unfragmented client frame.
byteVector clientFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload,
                       std::array<std::uint8_t, 4> mask) {
    byteVector out{static_cast<std::uint8_t>(0x80 | opcode)};
    if (payload.size() <= 125) {
        out.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
    } else {
        out.push_back(0x80 | 126);
        out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(payload.size()));
    }
    out.insert(out.end(), mask.begin(), mask.end());
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out.push_back(payload[i] ^ mask[i % 4]);
    }
    return out;
}

byteVector message(std::uint8_t opcode, const byteVector& payload) {
    // Sized first and filled in place: g++ 12 at -O2 takes an insert behind a one-byte
    // vector for a write out of bounds.
    byteVector out(1 + payload.size());
    out[0] = opcode;
    std::copy(payload.begin(), payload.end(), out.begin() + 1);
    return out;
}

}  // namespace

std::vector<byteVector> seeds() {
    const byteVector hello = textBytes(R"({"token":")" + std::string(token) + R"("})");
    const byteVector ping = message(bridge::wsPing, textBytes("p"));
    const byteVector arp = message(bridge::wsBinary, testguest::arpFrame({}));
    const byteVector dns =
        message(bridge::wsBinary,
                testguest::guestUDP(testguest::guestIP, testguest::gatewayIP, 40000, 53,
                                    testguest::dnsQuery(7, testguest::dnsName("example.com"), 1)));
    return {
        joinPieces({ping, message(bridge::wsText, hello), arp, dns, message(bridge::wsClose, {})}),
        joinPieces({message(bridge::wsText, hello), message(bridge::wsPong, {}), arp,
                    message(bridge::wsText, hello)}),
        joinPieces({message(bridge::wsBinary, testguest::arpFrame({}))}),
        joinPieces({message(bridge::wsText, textBytes(R"({"token":"wrong"})"))}),
    };
}

}  // namespace veskar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veskar;
    using namespace veskar::fuzz;
    auto stream = std::make_shared<bridge::testing::scriptedStream>();
    std::array<std::uint8_t, 4> mask{0x11, 0x22, 0x33, 0x44};
    for (const auto piece : pieces({data, size})) {
        if (piece.empty()) {
            continue;
        }
        const std::uint8_t opcode = piece[0] & 0x0F;
        byteVector payload(piece.begin() + 1, piece.end());
        if (payload.size() > bridge::wsFrameBudget) {
            payload.resize(bridge::wsFrameBudget);
        }
        if (opcode >= bridge::wsClose && payload.size() > bridge::wsControlBudget) {
            payload.resize(bridge::wsControlBudget);
        }
        if (opcode == bridge::wsBinary) {
            confineDestination(payload);
        }
        stream->chunks.push_back(clientFrame(opcode, payload, mask));
        mask[0] = static_cast<std::uint8_t>(mask[0] + 0x5B);
    }

    main::gatewayHooks hooks;
    hooks.resolve = instantLookup;
    bridge::gatewayService service(std::string(token), false, main::gatewayMaker(std::move(hooks)));
    struct exchange final : bridge::httpExchange {
        bridge::httpRequest req;
        std::shared_ptr<bridge::testing::scriptedStream> stream;
        const bridge::httpRequest& request() const override { return req; }
        void respondError(int, std::string_view) override {}
        bool canTakeOver() const override { return true; }
        platform::result<bridge::takenConnection> takeover() override {
            return bridge::takenConnection{
                stream, std::make_unique<bridge::bufferedReader>(stream, byteVector{}),
                std::make_unique<bridge::bufferedWriter>(stream)};
        }
    } upgrade;
    upgrade.req.method = "GET";
    upgrade.req.target = upgrade.req.path = "/bridge";
    upgrade.req.headers = {{"Upgrade", "websocket"},
                           {"Connection", "Upgrade"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    upgrade.stream = stream;
    service.handle(upgrade);  // returns when the session has ended
    require(service.active.empty(), "a gateway outlived its session");
    // DNS answers still in flight write to this stream: let them finish first.
    waitForAnswers();
    return 0;
}
