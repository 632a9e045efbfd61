// Fuzzes the parser of the client's hello message, and what a hello is granted: a hello
// that does not name the windowed TCP's member gets the basic ready message.
#include <string_view>

#include "bridge/service.h"
#include "fuzz/fuzz.h"
#include "netcore/text.h"

namespace veskar::fuzz {

std::vector<byteVector> seeds() {
    return {
        textBytes(R"({"token":"0123456789abcdef0123456789abcdef"})"),
        textBytes(R"( {"TOKEN": "a", "other": [1, 2.5, {"x": null}], "Token": "b"} )"),
        textBytes("{\"to\xE2\x84\xAA"
                  "en\":\"kelvin\",\"n\":-1e300,\"t\":true}"),
        textBytes(R"({"token":"\u00e9\ud83d\ude00\n"})"),
        textBytes(R"([{"token":"x"}])"),
        textBytes(R"({"token":"a","x-veskar-tcp":"windowed","x-veskar-tcp":1,"x-veskar-tcp":"w"})"),
    };
}

}  // namespace veskar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veskar;
    const std::string_view text = veskar::netcore::asText({data, size});
    if (const auto hello = bridge::parseHello(text)) {
        fuzz::require(bridge::tokensEqual(hello->token, hello->token), "token unequal to itself");
        const bridge::grant granted = bridge::grantFor(*hello);
        // (An escape may spell the name without its letters appearing as such.)
        if (text.find(bridge::tcpMember) == std::string_view::npos &&
            text.find('\\') == std::string_view::npos) {
            fuzz::require(!hello->tcp && !granted.tcp && !granted.options.windowedTCP,
                          "a hello that does not ask was granted something");
        }
        fuzz::require(granted.options.windowedTCP == (hello->tcp == bridge::tcpWindowed),
                      "windowed granted other than for its request");
        fuzz::require(granted.tcp.has_value() == hello->tcp.has_value(),
                      "a request left unanswered, or an answer without one");
    }
    return 0;
}
