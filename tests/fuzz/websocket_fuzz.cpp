// Fuzzes the WebSocket frame reader over an in-memory stream, the stream cut into reads of
// a size the input chooses, and the handshake key checks and Base64 on the same bytes.
#include <string_view>

#include "bridge/websocket.h"
#include "fuzz/fuzz.h"
#include "netcore/text.h"
#include "unit/bridge/fake_stream.h"

namespace veskar::fuzz {

std::vector<byteVector> seeds() {
    // A masked binary frame of 5 bytes, a ping, a text frame with a 16-bit length, a close.
    byteVector stream{0};
    const byteVector binary{0x82, 0x85, 1, 2, 3, 4, 'h' ^ 1, 'e' ^ 2, 'l' ^ 3, 'l' ^ 4, 'o' ^ 1};
    const byteVector ping{0x89, 0x81, 0, 0, 0, 0, 'p'};
    byteVector text{0x81, 0xFE, 0x00, 0x80, 0, 0, 0, 0};
    text.resize(text.size() + 0x80, 'x');
    const byteVector close{0x88, 0x80, 9, 9, 9, 9};
    for (const byteVector* piece :
         std::initializer_list<const byteVector*>{&binary, &ping, &text, &close}) {
        stream.insert(stream.end(), piece->begin(), piece->end());
    }
    byteVector bytewise = stream;
    bytewise[0] = 1;
    return {stream, bytewise, textBytes("\x03dGhlIHNhbXBsZSBub25jZQ=="), byteVector{5, 0x82, 0xFF}};
}

}  // namespace veskar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veskar;
    using fuzz::require;
    if (size == 0) {
        return 0;
    }
    // The first byte sets the size of each read (0: the whole input at once).
    const std::size_t readSize = data[0] == 0 ? size : data[0];
    const std::span<const std::uint8_t> body(data + 1, size - 1);
    auto stream = std::make_shared<bridge::testing::scriptedStream>();
    for (std::size_t at = 0; at < body.size(); at += readSize) {
        const auto chunk = body.subspan(at, std::min(readSize, body.size() - at));
        stream->chunks.emplace_back(chunk.begin(), chunk.end());
    }
    bridge::bufferedReader reader(stream, {});
    for (;;) {
        auto frame = bridge::readWS(reader);
        if (!frame) {
            break;
        }
        require(frame->payload.size() <= bridge::wsFrameBudget, "frame over the budget");
        // Close, ping and pong are held to the control budget; the reserved control
        // opcodes pass at the ordinary budget, for the session to end on.
        if (frame->opcode == bridge::wsClose || frame->opcode == bridge::wsPing ||
            frame->opcode == bridge::wsPong) {
            require(frame->payload.size() <= bridge::wsControlBudget,
                    "control frame over its budget");
        }
    }

    const std::string_view text = netcore::asText(body);
    if (const auto decoded = bridge::base64Decode(text)) {
        const std::string again = bridge::base64Encode(*decoded);
        require(bridge::base64Decode(again) == decoded, "Base64 does not round-trip");
    }
    if (bridge::validKey(text)) {
        require(bridge::acceptValue(text).size() == 28, "accept value of the wrong length");
    }
    return 0;
}
