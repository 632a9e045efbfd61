// Fuzzes the parser of the client's hello message.
#include <string_view>

#include "bridge/service.h"
#include "fuzz/fuzz.h"
#include "netcore/text.h"

namespace veskar::fuzz {

std::vector<Bytes> seeds() {
    // The third seed spells the k of "token" as the Kelvin sign (U+212A), which Unicode case
    // folding maps to k. Its literal is split there because the e that follows would otherwise be
    // read as another hex digit of \xAA.
    return {
        textBytes(R"({"token":"0123456789abcdef0123456789abcdef"})"),
        textBytes(R"( {"TOKEN": "a", "other": [1, 2.5, {"x": null}], "Token": "b"} )"),
        textBytes("{\"to\xE2\x84\xAA"
                  "en\":\"kelvin\",\"n\":-1e300,\"t\":true}"),
        textBytes(R"({"token":"\u00e9\ud83d\ude00\n"})"),
        textBytes(R"([{"token":"x"}])"),
    };
}

}  // namespace veskar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veskar;
    const std::string_view text = veskar::netcore::asText({data, size});
    // A rejected hello is a normal result.
    if (const auto hello = bridge::parseHello(text)) {
        fuzz::require(bridge::tokensEqual(hello->token, hello->token), "token unequal to itself");
    }
    return 0;
}
