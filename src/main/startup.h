// The life of the process: start-up checks, the connection token, the console texts, the
// listening socket, the one-second maintenance tick and the orderly stop. The texts and
// checks are pure functions so that tests see their exact bytes; run() strings them
// together with the operating system.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace veskar::bridge {
class gatewayService;
}

namespace veskar::main {

inline constexpr int exitStopped = 0;
inline constexpr int exitFatal = 1;

inline constexpr std::string_view invalidPortMessage = "Invalid --port (1–65535)";
inline constexpr std::string_view invalidBindMessage = "--bind requires a numeric IPv4 address";
// The longest idle limit an operator may give: a year, far beyond any connection's need and
// far from the clock's range.
inline constexpr std::int64_t maxIdleSeconds = 365 * 24 * 3600;
inline constexpr std::string_view invalidTCPIdleMessage =
    "Invalid --tcp-idle: whole seconds from 0 (never) to 31536000";
inline constexpr std::string_view invalidUDPIdleMessage =
    "Invalid --udp-idle: whole seconds from 1 to 31536000 (a UDP flow has no end of its own, so "
    "it cannot be kept for ever)";
inline constexpr std::string_view invalidMaxGuestsMessage =
    "Invalid --max-guests: a whole number of guests from 1 to 1000000";
// Given as (--max-guests, the guests with full tables that the descriptor limit has room
// for, the limit) when the first is more than the second.
std::string maxGuestsWarning(std::int64_t asked, std::uint64_t room, std::uint64_t limit);
// The tables of lasting sessions an operator may choose, and the ping interval.
inline constexpr std::int64_t maxTCPSessions = 4096;
inline constexpr std::int64_t maxUDPFlows = 1024;
inline constexpr std::int64_t maxPingSeconds = 3600;
inline constexpr std::int64_t defaultPingSeconds = 25;
inline constexpr std::string_view invalidTCPSessionsMessage =
    "Invalid --tcp-sessions: from 1 to 4096";
inline constexpr std::string_view invalidUDPFlowsMessage = "Invalid --udp-flows: from 1 to 1024";
inline constexpr std::string_view invalidPingMessage =
    "Invalid --ws-ping: whole seconds from 0 (no pings) to 3600";
inline constexpr std::string_view invalidForwardPortsMessage =
    "Invalid --forward-ports: a port or a range FIRST-LAST, from 1 to 65535";
inline constexpr std::string_view invalidForwardBindMessage =
    "Invalid --forward-bind: a numeric IPv4 address, or an IPv4-mapped IPv6 one";
inline constexpr std::string_view forwardBindAloneMessage =
    "--forward-bind requires --forward-ports";
inline constexpr std::string_view loopbackBind = "127.0.0.1";
inline constexpr std::string_view beyondLoopbackWarning =
    "WARNING: binding beyond loopback exposes this gateway to the network. Keep the token "
    "private.";
inline constexpr std::string_view allowPrivateWarning =
    "WARNING: --allow-private enables outbound guest connections into private/LAN/loopback hosts";
inline constexpr std::string_view tokenFailurePrefix = "Secure token generation failed:";
inline constexpr std::string_view listenFailurePrefix = "Could not start gateway: ";
inline constexpr std::string_view serveFailurePrefix = "HTTP server error: ";
inline constexpr std::string_view stopMessage = "Stopping VESKAR gateway...\n";

inline constexpr std::size_t tokenBytes = 16;
inline constexpr platform::duration tickPeriod = std::chrono::seconds(1);
inline constexpr platform::duration shutdownGrace = std::chrono::seconds(5);
// How long the stop waits, after the sessions are closed, for the threads they leave to end:
// a host look-up may still be running, and nothing else should take this long.
inline constexpr platform::duration threadsEndGrace = std::chrono::seconds(3);

// Whose texts the console shows: the Windows program's own, or those of the Linux build,
// which names itself and leaves out what applies to the Windows program only.
enum class consoleFlavour : std::uint8_t { windowsExe, linuxBuild };
inline constexpr consoleFlavour ownConsole =
    platform::windowsBuild ? consoleFlavour::windowsExe : consoleFlavour::linuxBuild;

// The program's description for --help, final line end included.
std::string helpText(consoleFlavour flavour = ownConsole);

// What --help adds about the opt-in options, after helpText.
inline constexpr std::string_view optInHelp =
    "\n"
    "Opt-in:\n"
    "  --verbose   log one line, rate-limited, for each destination refused by the\n"
    "              address policy, each rejected hello and each dropped session, with\n"
    "              the reason and what lifts it\n"
    "  --web DIR   also serve the files of folder DIR on the gateway's port (GET and\n"
    "              HEAD; the browser client and its demo page, for example)\n"
    "  --open      with --web: open the default browser on that folder, with the\n"
    "              gateway's URL and token in the page address after the \"#\"\n"
    "  --tcp-idle SECONDS\n"
    "              end a TCP connection after this long without a segment from the\n"
    "              guest (default 120; 0: never)\n"
    "  --udp-idle SECONDS\n"
    "              end a UDP flow after this long without a datagram from the guest\n"
    "              (default 60; 1 to 31536000)\n"
    "  --max-guests N\n"
    "              serve at most N guests at once; a further upgrade is answered with\n"
    "              status 503 (default: as many guests with full tables as the\n"
    "              descriptor limit has room for, at most 256; 256 on Windows)\n"
    "  --token-secret FILE\n"
    "              accept only tokens signed with the secret in FILE (at least 32\n"
    "              bytes), each with its expiry and an identifier for the log, instead\n"
    "              of the printed token; issue them with the token subcommand:\n"
    "              token --secret FILE --ttl SECONDS [--id TEXT]\n"
    "  For clients that ask for lasting sessions (veskar-qemu-link and bridge.js do):\n"
    "  TCP idle limits of 7440 s established and 240 s otherwise, UDP 300 s (the two\n"
    "  options above override them), resets and ICMP errors the guest sees, and\n"
    "  --tcp-sessions N\n"
    "              TCP sessions per guest (default 256; 1 to 4096)\n"
    "  --udp-flows N\n"
    "              UDP flows per guest (default 64; 1 to 1024)\n"
    "  --ws-ping SECONDS\n"
    "              send a WebSocket ping after this long without a message from the\n"
    "              client, close the link after 3 unanswered (default 25; 0: none)\n"
    "  --tls-cert FILE --tls-key FILE\n"
    "              serve https:// and wss:// on the gateway's port with this certificate\n"
    "              chain and unencrypted private key (PEM; TLS 1.2 and 1.3). SIGHUP\n"
    "              reads both again for new connections; connected guests stay\n"
    "  --allowed-origin URL\n"
    "              refuse (403) a WebSocket upgrade whose Origin is not URL, such as\n"
    "              https://example.com; may be given more than once\n"
    "  --trust-proxy CIDR\n"
    "              take the client's address from X-Forwarded-For when the peer is in\n"
    "              CIDR (a reverse proxy, such as 127.0.0.1/32); more than once\n"
    "  --healthz   answer GET /healthz: 200 while the gateway takes guests, else 503\n"
    "  --forward-ports FIRST-LAST\n"
    "              let clients forward these host ports to their guests' TCP and UDP\n"
    "              ports (the hello lists them; veskar-qemu-link --forward, bridge.js\n"
    "              forward)\n"
    "  --forward-bind ADDRESS\n"
    "              with --forward-ports: the address those ports listen on (default\n"
    "              127.0.0.1)\n";

// All that --help prints.
std::string helpPage(consoleFlavour flavour = ownConsole);
inline constexpr std::string_view invalidOriginMessage =
    ": an origin is http:// or https:// and a host, perhaps a port, and nothing after it";
inline constexpr std::string_view invalidProxyMessage =
    ": an IPv4 address or network in CIDR form, such as 127.0.0.1/32 or 10.0.0.0/8";
inline constexpr std::string_view tokenSecretFailurePrefix = "Cannot use --token-secret ";
// What the banner shows for the token when only signed tokens are accepted.
inline constexpr std::string_view signedTokensOnly =
    "signed with the secret of --token-secret (issue one with the token subcommand)";
// A token that --open hands to the browser when only signed tokens are accepted.
inline constexpr std::int64_t openTokenTTL = 24 * 3600;
inline constexpr std::string_view openTokenID = "open";
inline constexpr std::string_view openWithoutWebMessage = "--open requires --web";
inline constexpr std::string_view webFailurePrefix = "Cannot serve --web ";
inline constexpr std::string_view tlsPairMessage = "--tls-cert and --tls-key go together";
inline constexpr std::string_view tlsFailurePrefix = "Cannot serve TLS: ";
inline constexpr std::string_view tlsReadyPrefix = "TLS: ";
inline constexpr std::string_view tlsReloadedPrefix = "TLS reloaded: ";
inline constexpr std::string_view tlsReloadFailurePrefix =
    "TLS reload failed, the certificate in use stays: ";

// A console text (the banner, the page's address) as it reads when the port speaks TLS:
// every ws:// becomes wss:// and every http:// https://.
std::string overTLS(std::string_view text);

// The web page's address on the gateway's port for a listen address (the unspecified
// address 0.0.0.0 shown as 127.0.0.1, where this computer's browser reaches it), and what
// --open opens: that page with the gateway's URL and token after the "#", which a browser
// never sends to a server.
std::string webPageURL(const platform::ipv4Address& address, std::int64_t port);
std::string openURL(const platform::ipv4Address& address, std::int64_t port,
                    std::string_view token);

// The console banner printed once the socket listens. bind is shown exactly as typed.
std::string banner(std::string_view bind, std::int64_t port, std::string_view token,
                   bool allowPrivate, consoleFlavour flavour = ownConsole);

// Whether the port lies in 1 to 65535.
bool portInRange(std::int64_t port);

// The IPv4 address to listen on for a --bind text: an IPv4 address in dotted decimal, or
// an IPv6 address in any text form without a zone whose IPv4 form exists (IPv4-mapped).
// Host names and every other address give nullopt.
std::optional<platform::ipv4Address> bindAddress(std::string_view text);

// The 32 lower-case hexadecimal characters of a token's bytes.
std::string tokenText(std::span<const std::uint8_t, tokenBytes> bytes);

// host:port, with the host in brackets when it contains a colon.
std::string listenAddress(std::string_view bind, std::int64_t port);

// Opens the listening socket for a listen address text (IPv4 only).
platform::result<std::unique_ptr<platform::tcpListener>> listenOn(std::string_view address);

// The time to wait for after a tick that was due at `due` and whose pass ended at `now`.
// A ticker keeps its phase and holds at most one tick that fell due during a long pass,
// so after a pass that overran, the next pass starts at once and the rest are skipped.
platform::timePoint nextTick(platform::timePoint due, platform::timePoint now,
                             platform::duration period = tickPeriod);

// One maintenance pass: sweeps every gateway registered at this moment, outside the
// registry lock.
void maintenancePass(bridge::gatewayService& service);

// The whole life of the process after the command line has been split into arguments;
// returns the exit status, or ends the process itself (fatal errors, the stop).
int run(std::string_view program, std::span<const std::string> args);

}  // namespace veskar::main
