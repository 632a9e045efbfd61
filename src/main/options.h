// The command line: four options and the opt-in ones (--verbose, --web, --open, --tcp-idle,
// --udp-idle, --max-guests, --token-secret, --allowed-origin, --trust-proxy, --healthz,
// --tcp-sessions, --udp-flows, --ws-ping, --tls-cert, --tls-key, --forward-ports, --forward-bind),
// each written with one or two leading dashes, a value after "=" or as the next argument. The
// parser is a pure function: it either yields the options or says what the process must print
// and with which status it ends, so that the entry point alone touches the console.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veskar::main {

inline constexpr std::int64_t defaultPort = 8765;
inline constexpr std::string_view defaultBind = "127.0.0.1";
// The idle limits, in seconds, unless --tcp-idle or --udp-idle says otherwise.
inline constexpr std::int64_t defaultTCPIdle = 120;
inline constexpr std::int64_t defaultUDPIdle = 60;

struct options {
    std::int64_t port = defaultPort;
    std::string bind{defaultBind};
    bool allowPrivate = false;
    bool help = false;
    bool verbose = false;  // opt-in: a line for each refusal the gateway makes
    // Opt-in (docs/extensions.md): the folder of static files served beside the WebSocket
    // endpoint, and opening the browser on it.
    std::string web;
    bool open = false;
    // Opt-in: the idle limits of every session in seconds, checked at start-up (0 for TCP:
    // never); none: the defaults (those of lasting sessions for a client that asked).
    std::optional<std::int64_t> tcpIdle;
    std::optional<std::int64_t> udpIdle;
    // Opt-in: the tables of lasting sessions (TCP sessions, UDP flows) and the WebSocket
    // ping interval of their links in seconds (0: no pings); none: the defaults.
    std::optional<std::int64_t> tcpSessions;
    std::optional<std::int64_t> udpFlows;
    std::optional<std::int64_t> wsPing;
    // Opt-in: the most guests served at once; none: derived from the descriptor limit.
    std::optional<std::int64_t> maxGuests;
    // Opt-in, for a site that serves its visitors' machines: the file of the secret that
    // signs each visitor's token (none: the printed random token), the origins whose pages
    // may open a session (none: any), and the proxies whose X-Forwarded-For names the client
    // (none: the peer is the client). The last two may be given more than once.
    std::string tokenSecret;
    std::vector<std::string> allowedOrigins;
    std::vector<std::string> trustedProxies;
    bool healthz = false;  // opt-in: answer GET /healthz for a load balancer
    // Opt-in: TLS on the gateway's port from these PEM files (both or neither).
    std::string tlsCert;
    std::string tlsKey;
    // Opt-in: the host ports clients may forward to their guests ("FIRST-LAST"; empty: none),
    // and the address they listen on (empty: 127.0.0.1).
    std::string forwardPorts;
    std::string forwardBind;

    bool operator==(const options&) const = default;
};

// The end of the process that the parser decided on: -h (status 0, usage listing) or a
// rejected command line (status 2, message and usage listing).
struct parseOutcome {
    int status = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error

    bool operator==(const parseOutcome&) const = default;
};

inline constexpr int exitUsage = 2;

// Parses the arguments after the program path. program is the path as started; it
// appears in the usage listing.
std::variant<options, parseOutcome> parseOptions(std::string_view program,
                                                 std::span<const std::string> args);

// The listing of every option, as printed after a rejected command line and for -h.
std::string usageListing(std::string_view program);

// Why a number was refused, in the words the messages use.
enum class numberError { syntax, range };
std::string_view numberErrorText(numberError error);

// A signed 64-bit whole number in integer-literal notation: decimal; 0x, 0o or 0b prefix;
// a leading 0 for octal; an optional sign; single underscores between digits.
std::expected<std::int64_t, numberError> parseIntegerLiteral(std::string_view text);

// A truth value: 1 t T TRUE true True, or 0 f F FALSE false False.
std::expected<bool, numberError> parseTruthValue(std::string_view text);

// The text in double quotes with backslash escapes for the quote, the backslash, control
// characters, characters that do not print and bytes that are not UTF-8, so that a
// message shows exactly what was typed.
std::string quoteValue(std::string_view text);

}  // namespace veskar::main
