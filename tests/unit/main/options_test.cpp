// The command-line parser: accepted command lines, every rejection with its exact text, -h,
// the usage listing byte for byte, integer-literal notation and the quoting of values.
#include "main/options.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace veskar::main {
namespace {

// Runs the option parser, the integer parser and the quoting function over tables of inputs and
// compares complete results. A parse yields either options or a parseOutcome, so each test first
// asserts which alternative it got and then compares the whole value. The program name is passed
// apart from the arguments and reappears in the usage listing, which the rejection and -h tests
// reuse as part of their expected text. The integer and quoting tables check directly what the
// port option and its error messages show only in part.
constexpr std::string_view program = "/opt/gw/gateway";

// The listing as a user sees it; the indent before each help text is four blanks and a tab.
const std::string expectedUsage =
    "Usage of /opt/gw/gateway:\n"
    "  -allow-private\n"
    "    \tPermit guest traffic to private/LAN IPs (unsafe)\n"
    "  -bind string\n"
    "    \tListening interface (default \"127.0.0.1\")\n"
    "  -help\n"
    "    \tShow help\n"
    "  -port int\n"
    "    \tWebSocket listening port (default 8765)\n";

std::variant<options, parseOutcome> parse(std::vector<std::string> args) {
    return parseOptions(program, args);
}

// Brackets show where each argument begins and ends in a failure message, so an empty one stays
// visible: "--bind" and "" give [--bind][].
std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& arg : args) {
        text += "[" + arg + "]";
    }
    return text;
}

TEST(UsageListing, IsByteExact) {
    EXPECT_EQ(usageListing(program), expectedUsage);
}

TEST(ParseOptions, AcceptedCommandLines) {
    auto with = [](auto change) {
        options o;
        change(o);
        return o;
    };
    struct accepted {
        std::vector<std::string> args;
        options expected;
    };
    const std::vector<accepted> cases = {
        {{}, options{}},
        {{"--port", "0x2000"}, with([](options& o) { o.port = 8192; })},
        {{"-port", "1"}, with([](options& o) { o.port = 1; })},
        {{"-port=65535"}, with([](options& o) { o.port = 65535; })},
        {{"--port=-1"}, with([](options& o) { o.port = -1; })},
        {{"--port", "0"}, with([](options& o) { o.port = 0; })},
        {{"--bind", "::ffff:127.0.0.1"}, with([](options& o) { o.bind = "::ffff:127.0.0.1"; })},
        {{"-bind=a=b"}, with([](options& o) { o.bind = "a=b"; })},
        {{"--bind="}, with([](options& o) { o.bind = ""; })},
        // A value option takes the next argument even when it looks like an option.
        {{"--bind", "--port"}, with([](options& o) { o.bind = "--port"; })},
        {{"--allow-private"}, with([](options& o) { o.allowPrivate = true; })},
        {{"-help"}, with([](options& o) { o.help = true; })},
        {{"--help", "--port", "0"}, with([](options& o) {
             o.help = true;
             o.port = 0;
         })},
        // Later occurrences override earlier ones.
        {{"--port", "1", "-port=2"}, with([](options& o) { o.port = 2; })},
        {{"--allow-private", "--allow-private=false"}, options{}},
        // The opt-in switch, off unless given; it is not in the usage listing.
        {{"--verbose"}, with([](options& o) { o.verbose = true; })},
        {{"-verbose=1", "--verbose=false"}, options{}},
        {{"--web", "kit/web", "--open"}, with([](options& o) {
             o.web = "kit/web";
             o.open = true;
         })},
        {{"-web=C:\\Users\\a b\\web", "--open=false"},
         with([](options& o) { o.web = "C:\\Users\\a b\\web"; })},
        // The idle limits: any whole number here, judged at start-up.
        {{"--tcp-idle", "0", "-udp-idle=300"}, with([](options& o) {
             o.tcpIdle = 0;
             o.udpIdle = 300;
         })},
        {{"--tcp-idle=7440", "--udp-idle", "-1"}, with([](options& o) {
             o.tcpIdle = 7440;
             o.udpIdle = -1;
         })},
        // The bound on guests: given or not (derived at start-up), judged at start-up.
        {{"--max-guests", "40"}, with([](options& o) { o.maxGuests = 40; })},
        {{"-max-guests=0"}, with([](options& o) { o.maxGuests = 0; })},
        // The tables of lasting sessions and the ping interval, likewise judged at start-up.
        {{"--tcp-sessions", "1000", "-udp-flows=100", "--ws-ping", "0"}, with([](options& o) {
             o.tcpSessions = 1000;
             o.udpFlows = 100;
             o.wsPing = 0;
         })},
        // The TLS files, paths taken as typed; whether both are there is judged at start-up.
        {{"--tls-cert", "chain.pem", "-tls-key=key.pem"}, with([](options& o) {
             o.tlsCert = "chain.pem";
             o.tlsKey = "key.pem";
         })},
        {{"--tls-key", "--tls-cert"}, with([](options& o) { o.tlsKey = "--tls-cert"; })},
        // The forwarded ports and their address, taken as typed and judged at start-up.
        {{"--forward-ports", "2000-2999", "-forward-bind=0.0.0.0"}, with([](options& o) {
             o.forwardPorts = "2000-2999";
             o.forwardBind = "0.0.0.0";
         })},
        // Parsing stops at the first non-option and after "--"; the rest is ignored.
        {{"x", "--port", "0"}, options{}},
        {{"--", "--port", "0"}, options{}},
        {{"-", "--port", "0"}, options{}},
        {{"--port", "7", "x", "--bogus"}, with([](options& o) { o.port = 7; })},
        // A switch never takes the next argument: "false" is the first non-option.
        {{"--allow-private", "false", "--port", "0"},
         with([](options& o) { o.allowPrivate = true; })},
    };
    for (const auto& c : cases) {
        auto result = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<options>(result)) << joined(c.args);
        EXPECT_EQ(std::get<options>(result), c.expected) << joined(c.args);
    }
}

TEST(ParseOptions, SwitchTruthValues) {
    for (std::string value : {"1", "t", "T", "TRUE", "true", "True"}) {
        auto result = parse({"--allow-private=" + value, "-help=" + value});
        ASSERT_TRUE(std::holds_alternative<options>(result)) << value;
        EXPECT_TRUE(std::get<options>(result).allowPrivate) << value;
        EXPECT_TRUE(std::get<options>(result).help) << value;
    }
    for (std::string value : {"0", "f", "F", "FALSE", "false", "False"}) {
        // The bare switch first sets allowPrivate to true. Without it the default of false would
        // satisfy the check even if the explicit value were ignored.
        auto result = parse({"--allow-private", "--allow-private=" + value, "-help=" + value});
        ASSERT_TRUE(std::holds_alternative<options>(result)) << value;
        EXPECT_FALSE(std::get<options>(result).allowPrivate) << value;
        EXPECT_FALSE(std::get<options>(result).help) << value;
    }
}

TEST(ParseOptions, RejectionsPrintMessageAndUsageAndEndWithStatusTwo) {
    struct rejected {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<rejected> cases = {
        {{"--port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
        {{"--port", "08765"}, "invalid value \"08765\" for flag -port: parse error"},
        {{"-port=9223372036854775808"},
         "invalid value \"9223372036854775808\" for flag -port: value out of range"},
        {{"--port="}, "invalid value \"\" for flag -port: parse error"},
        {{"--port", "a\tb\"\\"}, "invalid value \"a\\tb\\\"\\\\\" for flag -port: parse error"},
        {{"--port"}, "flag needs an argument: -port"},
        {{"--tcp-idle", "2h"}, "invalid value \"2h\" for flag -tcp-idle: parse error"},
        {{"--udp-idle=99999999999999999999"},
         "invalid value \"99999999999999999999\" for flag -udp-idle: value out of range"},
        {{"--udp-idle"}, "flag needs an argument: -udp-idle"},
        {{"-bind"}, "flag needs an argument: -bind"},
        {{"--nope"}, "flag provided but not defined: -nope"},
        {{"-nope=1"}, "flag provided but not defined: -nope"},
        {{"--port", "5", "--Port", "6"}, "flag provided but not defined: -Port"},
        {{"---port"}, "bad flag syntax: ---port"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--=1"}, "bad flag syntax: --=1"},
        {{"--allow-private=yes"}, "invalid boolean value \"yes\" for -allow-private: parse error"},
        {{"-help="}, "invalid boolean value \"\" for -help: parse error"},
    };
    for (const auto& c : cases) {
        auto result = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<parseOutcome>(result)) << joined(c.args);
        EXPECT_EQ(std::get<parseOutcome>(result),
                  (parseOutcome{2, "", c.message + "\n" + expectedUsage}))
            << joined(c.args);
    }
}

TEST(ParseOptions, UsageRequestPrintsOnlyTheListingWithStatusZero) {
    // -h takes effect as soon as it is reached: its value is not examined, and the unknown option
    // after it goes unreported.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"-h"}, {"--h"}, {"-h=nonsense"}, {"--port", "1", "-h", "--bogus"}}) {
        auto result = parse(args);
        ASSERT_TRUE(std::holds_alternative<parseOutcome>(result)) << joined(args);
        EXPECT_EQ(std::get<parseOutcome>(result), (parseOutcome{0, "", expectedUsage}))
            << joined(args);
    }
}

TEST(IntegerLiteral, Notations) {
    constexpr auto syntax = numberError::syntax;
    constexpr auto range = numberError::range;
    struct literal {
        std::string text;
        // The two error kinds must stay distinct, because the port option words them differently:
        // "parse error" and "value out of range".
        std::expected<std::int64_t, numberError> expected;
    };
    // The prefix selects the base, and a plain leading zero means octal: 017 is 1 * 8 + 7 = 15,
    // and 0_17 is the same. Underscores may stand only singly between digits or after a prefix.
    // The sign counts towards the range, so -9223372036854775808 fits while the same digits
    // without it do not. 18446744073709551616 is 2^64, which would wrap to 0 in unsigned 64-bit
    // arithmetic, so overflow has to be noticed while digits are being added.
    const std::vector<literal> cases = {
        {"8765", 8765},
        {"0x2000", 8192},
        {"0X1f", 31},
        {"0o17", 15},
        {"0b101", 5},
        {"017", 15},
        {"0", 0},
        {"-0", 0},
        {"1_000", 1000},
        {"0x_1F", 31},  // the prefix counts as a digit before an underscore
        {"0_17", 15},
        {"+5", 5},
        {"-1", -1},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"0x7FFF_FFFF_FFFF_FFFF", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::unexpected(range)},
        {"-9223372036854775809", std::unexpected(range)},
        {"18446744073709551616", std::unexpected(range)},  // beyond 64 bits altogether
        {"08765", std::unexpected(syntax)},
        {"0b102", std::unexpected(syntax)},
        {"0x", std::unexpected(syntax)},
        {"abc", std::unexpected(syntax)},
        {"", std::unexpected(syntax)},
        {"+", std::unexpected(syntax)},
        {"+-5", std::unexpected(syntax)},
        {"_1", std::unexpected(syntax)},
        {"1_", std::unexpected(syntax)},
        {"1__0", std::unexpected(syntax)},
        {" 1", std::unexpected(syntax)},
        {"1.0", std::unexpected(syntax)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseIntegerLiteral(c.text), c.expected) << c.text;
    }
}

TEST(Quoted, EscapesWhatDoesNotPrint) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "\"abc\""},
        {"say \"hi\" \\", R"("say \"hi\" \\")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
        {"\xff"
         "a\xc3",
         R"("\xffa\xc3")"},             // bytes that are not UTF-8
        {"\xc0\xaf", R"("\xc0\xaf")"},  // an overlong form is not UTF-8 either
        {"ü—€😀", "\"ü—€😀\""},           // printable UTF-8 stays as it is
        {"\xc2\x85\xc2\xa0", R"("\u0085\u00a0")"},
        {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use beyond the first plane
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(quoteValue(text), expected);
    }
}

}  // namespace
}  // namespace veskar::main
