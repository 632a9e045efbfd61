// Start-up, maintenance tick and stop of the gateway process.
#include "main/startup.h"

#include <chrono>
#include <cstdlib>
#include <variant>
#include <vector>

#include "bridge/http_server.h"
#include "bridge/service.h"
#include "bridge/static_files.h"
#include "bridge/tls.h"
#include "main/assembly.h"
#include "main/guest_budget.h"
#include "main/options.h"
#include "main/token_command.h"
#include "netcore/notice.h"
#include "netcore/policy.h"
#include "netcore/text.h"
#include "platform/browser.h"
#include "relay/tcp_relay.h"

namespace veskar::main {

// The help text and the parser's defaults say the relays' own limits.
static_assert(std::chrono::seconds(defaultTCPIdle) == relay::tcpIdleLimit);
static_assert(std::chrono::seconds(defaultUDPIdle) == relay::udpIdleLimit);
static_assert(defaultPingSeconds ==
              std::chrono::duration_cast<std::chrono::seconds>(bridge::wsPingInterval).count());
static_assert(maxIdleSeconds == 31536000, "the messages name the limit");
static_assert(maxGuestsLimit == 1000000, "the message names the limit");
static_assert(guestCeiling == 256, "the help text names the ceiling");

namespace {

// ---- Address text ----------------------------------------------------------------------

using ipv6Bytes = std::array<std::uint8_t, 16>;

constexpr std::size_t ipv6Groups = 8;
constexpr std::size_t ipv6GroupDigits = 4;

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

// The 16-bit groups of one side of a "::" (or of a whole address without one). The last
// group of the address may be a dotted IPv4 address, which stands for two groups.
std::optional<std::vector<std::uint16_t>> parseGroups(std::string_view text, bool mayEndInIPv4) {
    std::vector<std::uint16_t> groups;
    if (text.empty()) {
        return groups;
    }
    auto parts = split(text, ':');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        if (mayEndInIPv4 && i + 1 == parts.size() && part.find('.') != std::string_view::npos) {
            auto tail = netcore::parseDottedIPv4(part);
            if (!tail) {
                return std::nullopt;
            }
            groups.push_back(static_cast<std::uint16_t>(((*tail)[0] << 8) | (*tail)[1]));
            groups.push_back(static_cast<std::uint16_t>(((*tail)[2] << 8) | (*tail)[3]));
            continue;
        }
        if (part.empty() || part.size() > ipv6GroupDigits) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (char c : part) {
            int digit = netcore::hexValue(c);
            if (digit < 0) {
                return std::nullopt;
            }
            value = (value << 4) | static_cast<unsigned>(digit);
        }
        groups.push_back(static_cast<std::uint16_t>(value));
    }
    return groups;
}

// Every text form of an IPv6 address: eight groups, one "::" standing for one or more zero
// groups, and a dotted IPv4 tail. A zone ("%eth0") is not an address and is refused.
std::optional<ipv6Bytes> parseIPv6(std::string_view text) {
    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> tail;
    if (auto gap = text.find("::"); gap != std::string_view::npos) {
        std::string_view after = text.substr(gap + 2);
        if (after.find("::") != std::string_view::npos) {
            return std::nullopt;
        }
        auto left = parseGroups(text.substr(0, gap), false);
        auto right = parseGroups(after, true);
        if (!left || !right) {
            return std::nullopt;
        }
        head = std::move(*left);
        tail = std::move(*right);
        if (head.size() + tail.size() >= ipv6Groups) {
            return std::nullopt;
        }
    } else {
        auto all = parseGroups(text, true);
        if (!all || all->size() != ipv6Groups) {
            return std::nullopt;
        }
        head = std::move(*all);
    }
    ipv6Bytes bytes{};
    auto put = [&](std::size_t group, std::uint16_t value) {
        bytes[2 * group] = static_cast<std::uint8_t>(value >> 8);
        bytes[2 * group + 1] = static_cast<std::uint8_t>(value & 0xFF);
    };
    for (std::size_t i = 0; i < head.size(); ++i) {
        put(i, head[i]);
    }
    for (std::size_t i = 0; i < tail.size(); ++i) {
        put(ipv6Groups - tail.size() + i, tail[i]);
    }
    return bytes;
}

}  // namespace

// ---- Console texts ---------------------------------------------------------------------

std::string helpText(consoleFlavour flavour) {
    const std::string_view head =
        flavour == consoleFlavour::windowsExe
            ? "VESKAR Network Gateway — Windows 64-bit standalone (no Node.js required)\n"
              "\n"
              "Usage: VESKAR_Network_Gateway_Win64.exe [--port 8765] [--bind 127.0.0.1] "
              "[--allow-private]\n"
            : "veskar-gateway — network gateway for emulated machines\n"
              "\n"
              "Usage: veskar-gateway [--port 8765] [--bind 127.0.0.1] [--allow-private] "
              "[--verbose] [--web DIR [--open]]\n";
    return std::string(head) +
           "\n"
           "By default binds only to 127.0.0.1 and blocks outbound access to host/LAN/private "
           "addresses.\n"
           "Use --bind 0.0.0.0 only on a trusted LAN with a secure host firewall.\n"
           "Press Ctrl+C to exit.\n";
}

std::string helpPage(consoleFlavour flavour) {
    return helpText(flavour) + std::string(optInHelp);
}

std::string webPageURL(const platform::ipv4Address& address, std::int64_t port) {
    const platform::ipv4Address unspecified{0, 0, 0, 0};
    const platform::ipv4Address shown =
        address == unspecified ? platform::ipv4Address{127, 0, 0, 1} : address;
    return "http://" + netcore::dotted(shown) + ":" + std::to_string(port) + "/";
}

std::string openURL(const platform::ipv4Address& address, std::int64_t port,
                    std::string_view token) {
    const std::string page = webPageURL(address, port);
    // ws://HOST:PORT/bridge: the page's address with its scheme and path changed.
    const std::string gateway = "ws" + page.substr(4) + "bridge";
    return page + "#url=" + gateway + "&token=" + std::string(token);
}

std::string banner(std::string_view bind, std::int64_t port, std::string_view token,
                   bool allowPrivate, consoleFlavour flavour) {
    std::string text =
        flavour == consoleFlavour::windowsExe
            ? "\nVESKAR Network Gateway — Windows standalone (no Node.js installation)\n\n"
            : "\nveskar-gateway — network gateway for emulated machines\n\n";
    text +=
        "Gateway URL:      ws://" + std::string(bind) + ":" + std::to_string(port) + "/bridge\n";
    text += "Connection token: " + std::string(token) + "\n";
    text += "Guest network:    10.87.0.10 / 255.255.255.0; gateway/DNS 10.87.0.1\n";
    text += allowPrivate
                ? "Outbound:         private/LAN IPv4 permitted — use only for controlled testing\n"
                : "Outbound:         public IPv4 TCP/UDP only (private/LAN/loopback blocked)\n";
    text += "The bridge is outbound NAT, not a TAP/raw Ethernet adapter. Press Ctrl+C to stop.\n\n";
    return text;
}

std::string maxGuestsWarning(std::int64_t asked, std::uint64_t room, std::uint64_t limit) {
    return "WARNING: --max-guests " + std::to_string(asked) +
           " is more than the descriptor "
           "limit of " +
           std::to_string(limit) + " has room for (" + std::to_string(room) +
           " guests with full tables): guests already served may find no descriptor left";
}

std::string overTLS(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("ws://")) {
            out += "wss://";
            i += 4;
        } else if (rest.starts_with("http://")) {
            out += "https://";
            i += 6;
        } else {
            out += text[i];
        }
    }
    return out;
}

// ---- Checks ----------------------------------------------------------------------------

bool portInRange(std::int64_t port) {
    // One unsigned comparison: port 0 and every negative port wrap around to large values.
    return static_cast<std::uint64_t>(port) - 1 <= 65534;
}

std::optional<platform::ipv4Address> bindAddress(std::string_view text) {
    // Whichever of '.' and ':' comes first decides the family, as in address literals.
    auto firstSeparator = text.find_first_of(".:");
    if (firstSeparator == std::string_view::npos) {
        return std::nullopt;
    }
    if (text[firstSeparator] == '.') {
        return netcore::parseDottedIPv4(text);
    }
    auto bytes = parseIPv6(text);
    if (!bytes) {
        return std::nullopt;
    }
    return netcore::ipv4Form(netcore::byteView(*bytes));
}

std::string tokenText(std::span<const std::uint8_t, tokenBytes> bytes) {
    std::string text;
    text.reserve(2 * tokenBytes);
    for (std::uint8_t byte : bytes) {
        netcore::appendHex(text, byte, 2);
    }
    return text;
}

std::string listenAddress(std::string_view bind, std::int64_t port) {
    const bool bracketed = bind.find(':') != std::string_view::npos;
    std::string address;
    if (bracketed) {
        address += '[';
    }
    address += bind;
    if (bracketed) {
        address += ']';
    }
    address += ':';
    address += std::to_string(port);
    return address;
}

platform::result<std::unique_ptr<platform::tcpListener>> listenOn(std::string_view address) {
    auto invalid = [&] {
        return platform::fail(platform::errorKind::failed,
                              "listen tcp4 " + std::string(address) + ": invalid address");
    };
    const auto parts = netcore::splitHostPort(address);
    if (!parts) {
        return invalid();
    }
    std::string_view host = parts->host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const auto port = netcore::parsePort(parts->port);
    auto ip = bindAddress(host);
    if (!port || !ip) {
        return invalid();
    }
    return platform::listenTCP(*ip, *port);
}

// ---- Tick ------------------------------------------------------------------------------

platform::timePoint nextTick(platform::timePoint due, platform::timePoint now,
                             platform::duration period) {
    platform::timePoint next = due + period;
    if (next <= now) {
        // Every tick that fell due meanwhile collapses into the latest one, which waits.
        next += ((now - next) / period) * period;
    }
    return next;
}

void maintenancePass(bridge::gatewayService& service) {
    // Swept outside the registry lock: sweep takes each gateway's own lock.
    for (const auto& gateway : service.registeredGateways()) {
        gateway->sweep();
    }
    service.pingPass(platform::now());
}

// ---- The process -----------------------------------------------------------------------

namespace {

// A start-up error ends the process at once: nothing has been started that would need
// stopping, and nothing that was started could be stopped safely.
[[noreturn]] void fatal(std::string_view message) {
    platform::logLine(message);
    platform::holdWindowOnError();
    std::_Exit(exitFatal);
}

// The operator's choices for the relays, checked before.
operatorLimits limitsOf(const options& opts) {
    operatorLimits limits;
    if (opts.tcpIdle) {
        limits.tcpIdle = std::chrono::seconds(*opts.tcpIdle);
    }
    if (opts.udpIdle) {
        limits.udpIdle = std::chrono::seconds(*opts.udpIdle);
    }
    if (opts.tcpSessions) {
        limits.tcpSessions = static_cast<std::size_t>(*opts.tcpSessions);
    }
    if (opts.udpFlows) {
        limits.udpFlows = static_cast<std::size_t>(*opts.udpFlows);
    }
    return limits;
}

}  // namespace

int run(std::string_view program, std::span<const std::string> args) {
    if (!args.empty() && args.front() == tokenCommand) {
        const auto outcome =
            runTokenCommand(program, args.subspan(1), bridge::signedTokens::systemUnixTime());
        platform::writeStdout(outcome.out);
        platform::writeStderr(outcome.err);
        return outcome.status;
    }
    // Every diagnostic goes through platform::logLine, which stamps the local date and time.
    auto parsed = parseOptions(program, args);
    if (const auto* outcome = std::get_if<parseOutcome>(&parsed)) {
        platform::writeStdout(outcome->out);
        platform::writeStderr(outcome->err);
        if (outcome->status != 0) {
            platform::holdWindowOnError();
        }
        return outcome->status;
    }
    const options& opts = std::get<options>(parsed);

    // --help wins over every other option, valid or not.
    if (opts.help) {
        platform::writeStdout(helpPage());
        return exitStopped;
    }

    if (!portInRange(opts.port)) {
        fatal(invalidPortMessage);
    }
    if (!bindAddress(opts.bind)) {
        fatal(invalidBindMessage);
    }
    if (opts.tcpIdle && (*opts.tcpIdle < 0 || *opts.tcpIdle > maxIdleSeconds)) {
        fatal(invalidTCPIdleMessage);
    }
    if (opts.udpIdle && (*opts.udpIdle < 1 || *opts.udpIdle > maxIdleSeconds)) {
        fatal(invalidUDPIdleMessage);
    }
    if (opts.tcpSessions && (*opts.tcpSessions < 1 || *opts.tcpSessions > maxTCPSessions)) {
        fatal(invalidTCPSessionsMessage);
    }
    if (opts.udpFlows && (*opts.udpFlows < 1 || *opts.udpFlows > maxUDPFlows)) {
        fatal(invalidUDPFlowsMessage);
    }
    if (opts.wsPing && (*opts.wsPing < 0 || *opts.wsPing > maxPingSeconds)) {
        fatal(invalidPingMessage);
    }
    std::optional<bridge::forwardPolicy> forwarding;
    if (!opts.forwardPorts.empty()) {
        const auto range = bridge::parsePortRange(opts.forwardPorts);
        if (!range) {
            fatal(invalidForwardPortsMessage);
        }
        forwarding.emplace();
        forwarding->first = range->first;
        forwarding->last = range->second;
        forwarding->gatewayPort = static_cast<std::uint16_t>(opts.port);
        if (!opts.forwardBind.empty()) {
            const auto listen = bindAddress(opts.forwardBind);
            if (!listen) {
                fatal(invalidForwardBindMessage);
            }
            forwarding->listen = *listen;
        }
    } else if (!opts.forwardBind.empty()) {
        fatal(forwardBindAloneMessage);
    }
    if (opts.maxGuests && (*opts.maxGuests < 1 || *opts.maxGuests > maxGuestsLimit)) {
        fatal(invalidMaxGuestsMessage);
    }
    // On the text alone: 127.0.0.2 and ::ffff:127.0.0.1 are warned about too.
    if (opts.bind != loopbackBind) {
        platform::logLine(beyondLoopbackWarning);
    }
    if (opts.allowPrivate) {
        platform::logLine(allowPrivateWarning);
    }
    if (opts.open && opts.web.empty()) {
        fatal(openWithoutWebMessage);
    }
    std::vector<std::string> origins;
    for (const auto& text : opts.allowedOrigins) {
        auto origin = bridge::normalOrigin(text);
        if (!origin) {
            fatal("Invalid --allowed-origin " + quoteValue(text) +
                  std::string(invalidOriginMessage));
        }
        origins.push_back(std::move(*origin));
    }
    std::vector<bridge::ipv4Network> proxies;
    for (const auto& text : opts.trustedProxies) {
        auto network = bridge::ipv4Network::parse(text);
        if (!network) {
            fatal("Invalid --trust-proxy " + quoteValue(text) + std::string(invalidProxyMessage));
        }
        proxies.push_back(*network);
    }
    if (opts.tlsCert.empty() != opts.tlsKey.empty()) {
        fatal(tlsPairMessage);
    }
    std::shared_ptr<bridge::tlsServer> tls;
    if (!opts.tlsCert.empty()) {
        auto loaded = bridge::tlsServer::load(opts.tlsCert, opts.tlsKey);
        if (!loaded) {
            fatal(std::string(tlsFailurePrefix) + loaded.error().text());
        }
        tls = std::move(*loaded);
    }
    // The texts that show the gateway's addresses, with the scheme the port speaks.
    auto shown = [&tls](const std::string& text) { return tls ? overTLS(text) : text; };
    const platform::ipv4Address listenIP = *bindAddress(opts.bind);
    std::shared_ptr<bridge::staticFiles> site;
    if (!opts.web.empty()) {
        bridge::hostRule hosts{netcore::dotted(listenIP),
                               listenIP == platform::ipv4Address{0, 0, 0, 0}};
        auto opened = bridge::staticFiles::open(opts.web, std::move(hosts));
        if (!opened) {
            fatal(std::string(webFailurePrefix) + quoteValue(opts.web) + ": " +
                  opened.error().text());
        }
        site = std::move(*opened);
    }

    std::vector<std::uint8_t> secret;
    std::shared_ptr<const bridge::signedTokens> signedHellos;
    if (!opts.tokenSecret.empty()) {
        auto read = readTokenSecret(opts.tokenSecret);
        if (!read) {
            fatal(std::string(tokenSecretFailurePrefix) + quoteValue(opts.tokenSecret) + ": " +
                  read.error().text());
        }
        secret = std::move(*read);
        signedHellos = std::make_shared<const bridge::signedTokens>(secret);
    }

    std::array<std::uint8_t, tokenBytes> tokenSource{};
    if (auto err = platform::secureRandom(tokenSource)) {
        fatal(std::string(tokenFailurePrefix) + err.text());
    }
    const std::string token = tokenText(tokenSource);
    const std::string address = listenAddress(opts.bind, opts.port);

    // A gateway serving many guests needs more host sockets than the usual soft limit of
    // 1,024 allows; the bound on unauthenticated connections is a share of what it gets.
    const auto descriptorLimit = platform::raiseDescriptorLimit();

    // Lives as long as the process: connection threads and the tick share it.
    // --verbose: the refusals and drops that the gateway otherwise makes in silence, as log
    // lines, from the bridge (hellos) and the relays (destinations, sessions).
    std::shared_ptr<netcore::noticeLog> notices;
    gatewayHooks hooks;
    if (opts.verbose) {
        notices = std::make_shared<netcore::noticeLog>(
            [](std::string_view line) { platform::logLine(line); });
        hooks.notice = [notices](netcore::noticeKind kind, std::string_view text) {
            notices->note(kind, text);
        };
    }
    auto service = std::make_shared<bridge::gatewayService>(token, opts.allowPrivate,
                                                            gatewayMaker(hooks, limitsOf(opts)));
    service->notice = hooks.notice;
    service->signedHellos = signedHellos;
    if (!origins.empty()) {
        service->allowedOrigins = std::make_shared<const bridge::originList>(std::move(origins));
    }
    service->answerHealth = opts.healthz;
    if (signedHellos) {
        service->sessionLog = [](std::string_view line) { platform::logLine(line); };
    }
    if (opts.wsPing) {
        service->pingInterval = std::chrono::seconds(*opts.wsPing);
    }
    service->forwarding = forwarding;
    // A host client's connection to a forwarded port is a relayed session like any other: its
    // kernel buffers are bounded alike.
    service->forwardListen = [](const platform::ipv4Address& address, std::uint16_t port) {
        return platform::listenTCPBuffered(address, port, relay::tcpSocketBuffer);
    };
    // Every request, whatever its path and method, goes to the service, except that with
    // --web every path but the upgrade path (and the health path, with --healthz) goes to the
    // folder; the server's default time limits are the process's.
    bridge::httpSettings settings;
    settings.unauthenticatedCap = bridge::unauthenticatedCap(descriptorLimit);
    // The guests' bound keeps the descriptors that the guests already served may still need.
    const std::uint64_t perGuest = guestDescriptors(
        opts.tcpSessions ? static_cast<std::size_t>(*opts.tcpSessions)
                         : relay::tcpLastingSessionLimit,
        opts.udpFlows ? static_cast<std::size_t>(*opts.udpFlows) : relay::udpLastingFlowLimit);
    if (opts.maxGuests && descriptorLimit) {
        const std::uint64_t room =
            guestRoom(*descriptorLimit, settings.unauthenticatedCap, site != nullptr, perGuest);
        if (static_cast<std::uint64_t>(*opts.maxGuests) > room) {
            platform::logLine(maxGuestsWarning(*opts.maxGuests, room, *descriptorLimit));
        }
    }
    service->guests = bridge::guestLimit::create(
        opts.maxGuests ? static_cast<std::size_t>(*opts.maxGuests)
                       : defaultMaxGuests(descriptorLimit, settings.unauthenticatedCap,
                                          site != nullptr, perGuest));
    if (!proxies.empty()) {
        settings.proxies = std::make_shared<const bridge::trustedProxies>(std::move(proxies));
    }
    if (tls) {
        settings.wrapConnection = [tls](std::shared_ptr<platform::tcpStream> raw) {
            return tls->wrap(std::move(raw));
        };
    }
    auto server = bridge::httpServer::create(
        [service, site](bridge::httpExchange& exchange) {
            const std::string& path = exchange.request().path;
            if (site && path != bridge::upgradePath &&
                !(service->answerHealth && path == bridge::healthPath)) {
                site->handle(exchange);
            } else {
                service->handle(exchange);
            }
        },
        settings);

    auto listener = listenOn(address);
    if (!listener) {
        fatal(std::string(listenFailurePrefix) + listener.error().text());
    }
    std::shared_ptr<platform::tcpListener> listening = std::move(*listener);

    // Before the banner, so that a signal sent as soon as the banner is seen already leads
    // to the orderly stop; and before the first thread starts, so that every thread
    // inherits the blocked signals and only the main loop takes them. Should it ever fail,
    // the signals keep their default action and end the process without the orderly stop.
    (void)platform::installStopSignals();
    // With TLS, SIGHUP reads the certificate and key again instead of ending the process.
    if (tls) {
        (void)platform::installReloadSignal();
    }

    platform::writeStdout(
        shown(banner(opts.bind, opts.port, signedHellos ? std::string(signedTokensOnly) : token,
                     opts.allowPrivate)));
    if (site) {
        platform::writeStdout(shown("Web page:         " + webPageURL(listenIP, opts.port)) +
                              " (the files of " + site->root() + ")\n");
    }
    if (tls) {
        platform::logLine(std::string(tlsReadyPrefix) + tls->describe());
    }

    // A failed serve task is reported but does not stop the process: the tick goes on and
    // no new connection is accepted.
    auto serveTask = [server, listening] {
        if (auto err = server->serve(listening)) {
            platform::logLine(std::string(serveFailurePrefix) + err.text());
        }
    };
    if (auto err = platform::startThread(serveTask)) {
        platform::logLine(std::string(serveFailurePrefix) + err.text());
    }
    // Once the server accepts: the browser may ask for the page at once.
    if (opts.open) {
        // With signed tokens only, the browser gets one of its own, issued here.
        std::string pageToken = token;
        if (signedHellos) {
            pageToken =
                bridge::issueSignedToken(
                    secret, bridge::signedTokens::systemUnixTime() + openTokenTTL, openTokenID)
                    .value_or("");
        }
        if (auto err = platform::openInBrowser(shown(openURL(listenIP, opts.port, pageToken)))) {
            platform::logLine("Could not open the browser: " + err.text());
        }
    }

    platform::timePoint due = platform::now() + tickPeriod;
    while (!platform::waitForStopSignal(due)) {
        maintenancePass(*service);
        if (tls && platform::takeReloadSignal()) {
            if (auto err = tls->reload()) {
                platform::logLine(std::string(tlsReloadFailurePrefix) + err.text());
            } else {
                platform::logLine(std::string(tlsReloadedPrefix) + tls->describe());
            }
        }
        if (notices) {
            notices->flush();
        }
        due = nextTick(due, platform::now());
    }

    // Later signals stay blocked and pending: they are not acted on.
    platform::writeStdout(stopMessage);
    service->beginStop();
    (void)server->shutdown(shutdownGrace);  // running out of time is no reason to wait longer
    service->close();
    // The process ends only once the threads that the closed sessions leave have ended: one
    // still releasing its sockets while the process tears itself down can crash that
    // tear-down (seen under Wine, where the process's end kills such threads mid-call).
    // A thread that outlasts the grace (a host look-up that hangs) is left to the end.
    (void)platform::awaitThreads(platform::now() + threadsEndGrace);
    return exitStopped;
}

}  // namespace veskar::main
