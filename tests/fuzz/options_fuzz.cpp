// Fuzzes the command line parser and the checks behind it: the input is the argument list,
// split at zero bytes.
#include <algorithm>
#include <variant>

#include "fuzz/fuzz.h"
#include "main/options.h"
#include "main/startup.h"
#include "netcore/text.h"

namespace veskar::fuzz {

namespace {
// Joins the arguments with single zero bytes, the form the harness splits again. A separator is
// added only once out holds something, so the first argument must not be empty: {"", "a"} would
// come out as just "a".
byteVector arguments(std::initializer_list<std::string_view> args) {
    byteVector out;
    for (std::string_view arg : args) {
        if (!out.empty()) {
            out.push_back(0);
        }
        out.insert(out.end(), arg.begin(), arg.end());
    }
    return out;
}
}  // namespace

std::vector<byteVector> seeds() {
    return {
        arguments({"--port", "0x1F_90", "--bind=::ffff:127.0.0.1"}),
        arguments({"-allow-private=True", "-bind", "10.0.0.1", "--port=-0b11"}),
        arguments({"--bind", "1:2:3:4:5:6:7.8.9.10", "-h"}),
        arguments({"--port", "0o777", "--allow-private", "F", "extra"}),
        arguments({"--bind=\xff\x01", "--port"}),
    };
}

}  // namespace veskar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veskar;
    using fuzz::require;
    std::vector<std::string> args;
    const std::string_view input = veskar::netcore::asText({data, size});
    std::size_t at = 0;
    for (;;) {
        const std::size_t zero = input.find('\0', at);
        // When no zero is left, npos as the count takes the rest. "a\0b" gives "a", then "b" from
        // index 2; empty input gives one empty argument, and a trailing zero a last empty one,
        // since substr accepts a start equal to the size.
        args.emplace_back(input.substr(at, zero == std::string_view::npos ? zero : zero - at));
        if (zero == std::string_view::npos) {
            break;
        }
        at = zero + 1;
    }
    const auto parsed = main::parseOptions("veskar", args);
    if (const auto* outcome = std::get_if<main::parseOutcome>(&parsed)) {
        require(outcome->status == 0 || outcome->status == main::exitUsage, "unknown status");
    }
    // Feeding each argument straight to the value parsers lets inputs reach them without a valid
    // option name in front.
    for (const std::string& arg : args) {
        (void)main::bindAddress(arg);
        (void)main::parseIntegerLiteral(arg);
        (void)main::parseTruthValue(arg);
        const std::string quoted = main::quoteValue(arg);
        // Without the cast, a signed char such as 0xFF would be negative and count as a control
        // character.
        require(
            std::none_of(quoted.begin(), quoted.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }),
            "quoted value shows a control character");
    }
    return 0;
}
