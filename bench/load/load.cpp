// The load tool: starts the real gateway binary, drives it over loopback WebSockets as one
// or many guests, and prints a table of what it measured. Every figure that has a natural
// reference is measured beside it in the same run: the ping round trip beside a bare
// WebSocket echo server that uses the same HTTP server, handshake, readWS and wsPeer; the
// download rate beside one chunk per bare round trip of the same shape. With --bare, the
// references are the bare socket program of bench/bare/ instead, and the download is also
// set beside a bare stream copy: that is how the .exe is measured under Wine (a gateway or
// bare program named *.exe runs under wine, in the caller's WINEPREFIX). All traffic stays
// on 127.0.0.1.

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "load/echo_server.h"
#include "load/stats.h"
#include "netcore/bytes.h"
#include "netcore/packets.h"
#include "netcore/transport.h"
#include "netcore/wire.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "toolkit/gateway_process.h"
#include "toolkit/guest_frames.h"
#include "toolkit/ws_client.h"

namespace veskar::bench {
namespace {

using namespace std::chrono_literals;
using netcore::byteVector;
using netcore::byteView;
using platform::ipv4Address;
using toolkit::gatewayWindow;
using toolkit::guestSegmentSize;
using toolkit::wsClient;
using clock = std::chrono::steady_clock;

// ---- Options -----------------------------------------------------------------------------

struct options {
    std::string gateway = toolkit::gatewayBinary();
    std::set<std::string> sections{"ping", "tcp", "clients", "cycles"};
    int cpu = -1;  // -1: not pinned
    std::size_t pings = 10000;
    std::size_t warmup = 500;
    std::size_t tcpBytes = 16 * 1024 * 1024;
    std::size_t bareTrips = 10000;
    std::size_t clients = 1000;
    std::size_t clientPings = 3;
    std::size_t workers = 16;
    std::size_t cycles = 1000;
    std::size_t heldGuests = 20;
    std::size_t heldSessions = 16;
    std::size_t callgrindSmall = 1000;
    std::size_t callgrindLarge = 11000;
    std::size_t callgrindRepeat = 3;
    int serveEcho = -1;  // standalone echo server on this port
    std::string bare;    // the bare socket program, when it is the reference
    bool keepCallgrind = false;
};

constexpr const char* usage =
    "usage: veskar-load [options]\n"
    "  --gateway PATH        gateway binary to start (default: the one built beside)\n"
    "  --bare PATH           measure against this veskar-bare-net (bench/bare/) instead of\n"
    "                        the tool's own echo server, and against its stream copy\n"
    "                        (*.exe: both it and the gateway run under wine)\n"
    "  --sections LIST       comma-separated: ping,tcp,clients,cycles,held,callgrind\n"
    "                        (default: ping,tcp,clients,cycles)\n"
    "  --cpu N               pin the tool, its echo server and the gateway to CPU N\n"
    "  --pings N             pings in the round-trip section (default 10000)\n"
    "  --warmup N            pings before measuring (default 500)\n"
    "  --tcp-bytes N         bytes per TCP transfer (default 16777216)\n"
    "  --bare-trips N        bare round trips for the TCP limit (default 10000)\n"
    "  --clients N           concurrent clients (default 1000)\n"
    "  --client-pings N      pings per concurrent client (default 3)\n"
    "  --workers N           threads driving the concurrent clients (default 16)\n"
    "  --cycles N            connect/hello/close cycles (default 1000)\n"
    "  --held-guests N       guests of the held section (default 20)\n"
    "  --held-sessions N     TCP sessions each of them holds open (default 16)\n"
    "  --callgrind-pings A,B ping counts of the two callgrind runs (default 1000,11000)\n"
    "  --callgrind-repeat N  measure each N times and take the medians (default 3)\n"
    "  --keep-callgrind      keep the callgrind output files (for callgrind_annotate)\n"
    "  --serve-echo PORT     only serve the bare echo server on PORT until interrupted\n";

// Accepts a text only when it is a number from end to end. "12x" stops early, "" and "-1" hold no
// unsigned number, and a value too large for size_t is out of range, so all four return false.
bool parseCount(std::string_view text, std::size_t& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

std::optional<options> parseOptions(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "--help" || name == "-h") {
            std::cout << usage;
            std::exit(0);
        }
        if (name == "--keep-callgrind") {
            o.keepCallgrind = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << "missing value for " << name << "\n" << usage;
            return std::nullopt;
        }
        const std::string_view value = argv[++i];
        std::size_t n = 0;
        bool ok = true;
        if (name == "--gateway") {
            o.gateway = value;
        } else if (name == "--bare") {
            o.bare = value;
        } else if (name == "--sections") {
            o.sections.clear();
            std::stringstream list{std::string(value)};
            for (std::string item; std::getline(list, item, ',');) {
                o.sections.insert(item);
            }
        } else if (name == "--callgrind-pings") {
            const auto comma = value.find(',');
            ok = comma != std::string_view::npos &&
                 parseCount(value.substr(0, comma), o.callgrindSmall) &&
                 parseCount(value.substr(comma + 1), o.callgrindLarge) &&
                 o.callgrindLarge > o.callgrindSmall;
        } else if ((ok = parseCount(value, n))) {
            if (name == "--cpu") {
                o.cpu = static_cast<int>(n);
            } else if (name == "--pings") {
                o.pings = n;
            } else if (name == "--warmup") {
                o.warmup = n;
            } else if (name == "--tcp-bytes") {
                o.tcpBytes = n;
            } else if (name == "--bare-trips") {
                o.bareTrips = n;
            } else if (name == "--clients") {
                o.clients = n;
            } else if (name == "--client-pings") {
                o.clientPings = n;
            } else if (name == "--workers") {
                o.workers = n == 0 ? 1 : n;
            } else if (name == "--callgrind-repeat") {
                o.callgrindRepeat = n == 0 ? 1 : n;
            } else if (name == "--cycles") {
                o.cycles = n;
            } else if (name == "--held-guests") {
                o.heldGuests = n;
            } else if (name == "--held-sessions") {
                o.heldSessions = n;
            } else if (name == "--serve-echo") {
                o.serveEcho = static_cast<int>(n);
            } else {
                std::cerr << "unknown option " << name << "\n" << usage;
                return std::nullopt;
            }
        }
        if (!ok) {
            std::cerr << "bad value for " << name << ": " << value << "\n";
            return std::nullopt;
        }
    }
    return o;
}

// ---- The table ---------------------------------------------------------------------------

struct row {
    // One line of the result, with its cells already formatted as text. An empty cell stays blank.
    // The target is for the reader: it is printed but not compared, so missing it does not change
    // the exit status.
    std::string section, figure, value, reference, ratio, target;
};
std::vector<row> table;
// Set when a section could not do its work (a connection failed, an answer or a byte went
// missing): the tool then exits with status 1, so that a smoke run catches it.
bool anyFailed = false;

// Records a failure without stopping, so the remaining sections still run and the table is still
// printed. run() looks at the flag at the end.
void failed(std::string_view what) {
    std::cerr << "FAILED: " << what << "\n";
    anyFailed = true;
}

// Formats with a fixed number of decimals: 12.345 gives "12.3" by default and, with decimals 0,
// "12".
std::string fixed(double value, int decimals = 1) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Shows the figure on stderr as soon as it is known and keeps it for printTable(). Stdout then
// holds just the finished table, which can be redirected on its own.
void addRow(row r) {
    std::cerr << "  " << r.section << ": " << r.figure << " = " << r.value
              << (r.reference.empty() ? "" : "  (" + r.reference + ")")
              << (r.ratio.empty() ? "" : "  ratio " + r.ratio) << "\n";
    table.push_back(std::move(r));
}

void printTable() {
    std::cout << "| section | figure | measured | reference in the same run | ratio | target |\n"
                 "|---|---|---|---|---|---|\n";
    for (const row& r : table) {
        std::cout << "| " << r.section << " | " << r.figure << " | " << r.value << " | "
                  << r.reference << " | " << r.ratio << " | " << r.target << " |\n";
    }
}

// ---- Pinning and process figures ---------------------------------------------------------

std::string selfPath() {
    // Gives callgrindRun() the path for starting this same program again. It relies on Linux's
    // /proc, and a failure yields an empty string, not an exception.
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// ---- The gateway under test --------------------------------------------------------------

std::vector<std::string> underWine(const std::string& program);

// Starts the bare socket program with args and waits until it listens; null if it did not.
std::unique_ptr<toolkit::gatewayProcess> startBare(const options& o,
                                                   const std::vector<std::string>& args) {
    std::vector<std::string> all = underWine(o.bare);
    std::string binary = o.bare;
    if (!all.empty()) {
        binary = all.front();
        all.erase(all.begin());
        all.push_back(o.bare);
    }
    all.insert(all.end(), args.begin(), args.end());
    auto process = toolkit::gatewayProcess::start(all, binary);
    if (!process || !process->waitForOut("bare-net: listening", 30s)) {
        std::cerr << "could not start " << o.bare << "\n";
        return nullptr;
    }
    if (o.cpu >= 0) {
        platform::pinProcessToCPU(process->processID(), o.cpu);
    }
    return process;
}

using toolkit::runningGateway;

// A Windows program runs under Wine: the wrapper for it, or none. Wine starts without
// address randomisation, as in the tests (see cmake/mingw-w64.cmake for why).
std::vector<std::string> underWine(const std::string& program) {
    if (program.ends_with(".exe")) {
        return {"/usr/bin/setarch", "-R", "/usr/bin/wine"};
    }
    return {};
}

// Starts the binary (optionally under a wrapper such as valgrind) with --allow-private,
// since every server the tool runs is on loopback.
std::optional<runningGateway> startGateway(const options& o,
                                           const std::vector<std::string>& wrapper = {},
                                           std::chrono::milliseconds wait = 20s) {
    std::vector<std::string> args{"--allow-private"};
    // Room for every client the tool holds at once, where the gateway has a bound on guests
    // (an older build being measured may not: it is asked first).
    const bool bounded =
        o.gateway.ends_with(".exe") ||
        toolkit::gatewayProcess::run({"--help"}, 20s, o.gateway).out.find("--max-guests") !=
            std::string::npos;
    if (bounded) {
        args.insert(args.end(),
                    {"--max-guests", std::to_string(std::max(o.clients, o.heldGuests) + 16)});
    }
    auto gw = runningGateway::start(args, wrapper.empty() ? underWine(o.gateway) : wrapper,
                                    o.gateway, wait);
    if (!gw) {
        std::cerr << gw.error().text() << "\n";
        return std::nullopt;
    }
    if (o.cpu >= 0) {
        platform::pinProcessToCPU(gw->process->processID(), o.cpu);
    }
    return std::move(*gw);
}

// Asks for an orderly end first and kills the process if it has not stopped within 120 seconds, so
// that no gateway outlives the tool's run.
void stopGateway(runningGateway& gw) {
    if (!gw.stop(120s)) {
        gw.process->kill();
    }
}

// ---- Guest frames ------------------------------------------------------------------------

constexpr std::size_t pingDataBytes = 56;
constexpr std::uint8_t icmpEchoRequest = 8;
constexpr std::uint16_t pingIdentifier = 0x4C44;
// Where the sequence number of an echo reply lies in its frame: Ethernet, IPv4 without
// options, then the ICMP type, code, checksum and identifier.
constexpr std::size_t offICMPSequence = netcore::ethernetHeaderBytes + netcore::ipv4HeaderBytes + 6;

byteVector pingFrame(std::uint16_t sequence) {
    byteVector data(pingDataBytes);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i);
    }
    toolkit::ipv4Fields echo;
    echo.dst = toolkit::gatewayIP;
    echo.proto = toolkit::ipProtoICMP;
    return toolkit::guestFrame(echo,
                               toolkit::icmpEcho(icmpEchoRequest, pingIdentifier, sequence, data));
}

// One ping and its answer: the echo reply from the gateway, or the very frame back from
// the bare server. Other frames that arrive meanwhile are skipped. Nanoseconds, or none
// when no answer came in time.
std::optional<double> pingOnce(wsClient& client, std::uint16_t sequence) {
    const byteVector frame = pingFrame(sequence);  // built whole, so that its checksum is right
    const auto start = clock::now();
    if (client.sendFrame(frame)) {
        return std::nullopt;
    }
    const auto deadline = platform::now() + 10s;
    for (;;) {
        auto answer = client.receiveFrame(deadline);
        if (!answer) {
            return std::nullopt;
        }
        const byteView view(*answer);
        if (view.size() == frame.size() && view.u16(offICMPSequence) == sequence) {
            return std::chrono::duration<double, std::nano>(clock::now() - start).count();
        }
    }
}

platform::result<std::unique_ptr<wsClient>> openGateway(const runningGateway& gw) {
    return wsClient::open(gw.port, gw.token);
}

// ---- Section: ping round trip ------------------------------------------------------------

void sectionPing(const options& o, const runningGateway& gw, std::uint16_t echoPort) {
    std::cerr << "ping: " << o.pings << " round trips each through the gateway and the bare "
              << "echo server, interleaved in blocks\n";
    auto viaGateway = openGateway(gw);
    auto viaEcho = wsClient::connect(echoPort, echoPath);
    if (!viaGateway || !viaEcho) {
        addRow({"ping", "connect", "FAILED", "", "", ""});
        failed("ping: connect");
        return;
    }
    // One counter serves both connections, and as a 16-bit number it wraps from 65535 to 0.
    // Because the number moves on after a lost ping too, an answer that comes too late does not
    // match the next ping.
    std::uint16_t sequence = 0;
    std::size_t lost = 0;
    // Sends count pings one after another. A null into marks the warm-up, whose times are dropped,
    // though its unanswered pings still count as lost.
    auto run = [&](wsClient& client, std::size_t count, samples* into) {
        for (std::size_t i = 0; i < count; ++i) {
            auto ns = pingOnce(client, ++sequence);
            if (!ns) {
                ++lost;
            } else if (into) {
                into->add(*ns);
            }
        }
    };
    run(**viaGateway, o.warmup, nullptr);
    run(**viaEcho, o.warmup, nullptr);
    samples gateway, bare;
    // Interleaving in ten blocks spreads a slow spell of the machine over both paths. The division
    // drops a remainder: 10005 pings give 1000 per block and 10000 in all.
    constexpr std::size_t blocks = 10;
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t count = o.pings / blocks;
        // Alternate which goes first so that neither always follows the other.
        if (b % 2 == 0) {
            run(**viaGateway, count, &gateway);
            run(**viaEcho, count, &bare);
        } else {
            run(**viaEcho, count, &bare);
            run(**viaGateway, count, &gateway);
        }
    }
    const std::string pinned =
        o.cpu >= 0 ? " (pinned to CPU " + std::to_string(o.cpu) + ")" : " (not pinned)";
    // Samples are in nanoseconds, so dividing by 1000 gives microseconds.
    const double gm = gateway.median() / 1000, bm = bare.median() / 1000;
    // The ratio's target is shown for pinned runs alone; with cpu at -1 its cell stays blank.
    addRow({"ping", "round trip median, µs" + pinned, fixed(gm, 2), "bare echo " + fixed(bm, 2),
            fixed(gm / bm, 3), o.cpu >= 0 ? "≤ 1.10" : ""});
    const double g99 = gateway.percentile(99) / 1000, b99 = bare.percentile(99) / 1000;
    addRow({"ping", "round trip p99, µs" + pinned, fixed(g99, 2), "bare echo " + fixed(b99, 2),
            fixed(g99 / b99, 3), ""});
    addRow({"ping", "unanswered", std::to_string(lost), "", "", "0"});
    if (lost != 0) {
        failed("ping: unanswered pings");
    }
}

// ---- Section: TCP throughput -------------------------------------------------------------

constexpr std::uint8_t flagACK = netcore::tcpACK;
constexpr std::uint8_t flagFIN = netcore::tcpFIN;
constexpr std::uint8_t flagPSH = netcore::tcpPSH;
constexpr std::uint8_t flagRST = netcore::tcpRST;
constexpr std::uint8_t flagSYN = netcore::tcpSYN;
constexpr ipv4Address loopback{127, 0, 0, 1};
// Payload of one bare round trip, meant to match a data segment from the gateway. download()
// accepts segments of other sizes, so if the two differ the ratio no longer compares like with
// like.
constexpr std::size_t chunkBytes = 1350;

// The bytes of every transfer: offset modulo a prime, so that a lost, repeated or shifted
// chunk shows. Kept as a table long enough for any window of one write or one segment, so
// that neither the sender nor the checks spend time on it that the bare round trip does
// not spend.
constexpr std::size_t patternPeriod = 251;
// Also the size of the read buffers in loopbackServer and bareCopyRate(). A read larger than this
// could not be checked, since matchesPattern() rejects anything longer than the window.
constexpr std::size_t patternWindow = 64 * 1024;

// Built once on first use; C++ makes that initialisation thread-safe, which matters because server
// threads and the main thread both come here. One extra period lets a full window start at any
// remainder: the latest, 250, ends at 250 + 65536 = 65786 of 65787 bytes.
const std::vector<std::uint8_t>& patternTable() {
    static const std::vector<std::uint8_t> table = [] {
        std::vector<std::uint8_t> t(patternWindow + patternPeriod);
        for (std::size_t i = 0; i < t.size(); ++i) {
            t[i] = static_cast<std::uint8_t>(i % patternPeriod);
        }
        return t;
    }();
    return table;
}

// The pattern from offset on, at most patternWindow bytes.
std::span<const std::uint8_t> pattern(std::size_t offset, std::size_t length) {
    // Offset 1000 starts at 1000 % 251 = 247, so the bytes run 247, 248, 249, 250, 0, 1. The
    // result is a view into the static table, and it is shorter than length when length exceeds
    // the window, so callers must advance by the size returned.
    return std::span(patternTable())
        .subspan(offset % patternPeriod, std::min(length, patternWindow));
}

bool matchesPattern(std::size_t offset, std::span<const std::uint8_t> bytes) {
    const auto expected = pattern(offset, bytes.size());
    // The sizes are compared first because pattern() cuts long requests: without this, an
    // oversized block would be read past the end of expected. An empty block matches.
    return expected.size() == bytes.size() &&
           std::equal(bytes.begin(), bytes.end(), expected.begin());
}

// A loopback server for one connection that either sends a pattern as fast as it can and
// closes, or reads to the end and checks the pattern.
class loopbackServer {
  public:
    enum class mode { send, receive };

    static std::unique_ptr<loopbackServer> start(mode m, std::size_t bytes) {
        auto listener = platform::listenTCP(loopback, 0);
        if (!listener) {
            return nullptr;
        }
        std::unique_ptr<loopbackServer> s(new loopbackServer());
        s->listener_ = std::move(*listener);
        s->thread_ = std::thread([self = s.get(), m, bytes] { self->run(m, bytes); });
        return s;
    }
    ~loopbackServer() {
        listener_->close();
        thread_.join();
    }
    std::uint16_t port() const { return listener_->port(); }

    std::atomic<bool> done{false};
    std::atomic<bool> intact{true};
    std::atomic<std::size_t> received{0};
    clock::time_point lastByte{};

  private:
    loopbackServer() = default;
    void run(mode m, std::size_t bytes) {
        auto conn = listener_->accept();
        if (!conn) {
            done = true;
            return;
        }
        std::vector<std::uint8_t> buffer(patternWindow);
        if (m == mode::send) {
            for (std::size_t sent = 0; sent < bytes;) {
                const auto block = pattern(sent, bytes - sent);
                if ((*conn)->write(block)) {
                    break;
                }
                sent += block.size();
            }
            (void)(*conn)->shutdownWrite();
        } else {
            for (;;) {
                auto got = (*conn)->read(buffer);
                if (!got) {
                    break;
                }
                const std::size_t at = received.load();
                if (!matchesPattern(at, std::span(buffer.data(), *got))) {
                    intact = false;
                }
                lastByte = clock::now();
                received.store(at + *got);
            }
        }
        // Wait for the guest's side to end before closing, so that nothing is reset.
        for (;;) {
            auto got = (*conn)->read(buffer);
            if (!got) {
                break;
            }
        }
        (*conn)->close();
        done = true;
    }

    std::shared_ptr<platform::tcpListener> listener_;
    std::thread thread_;
};

using segmentToGuest = netcore::tcpSegment;

// A TCP segment from the gateway, read with the gateway's own views (the frames here are
// the measurement's, not a test of the gateway's parsing): none for any other frame.
std::optional<segmentToGuest> parseSegment(const byteVector& frame) {
    const std::optional<netcore::packetIP> packet = netcore::parseIPv4(byteView(frame));
    if (!packet || packet->proto != netcore::protoTCP) {
        return std::nullopt;
    }
    return netcore::parseTCP(packet->payload);
}

// The guest's end of one TCP connection through the gateway, kept as lean as the bare
// round trip it is compared with: one thread, frames parsed in place, an ACK straight
// back for every segment.
struct guestFlow {
    // Held by reference, so the client has to outlive the flow.
    wsClient& ws;
    std::uint16_t remotePort;
    std::uint16_t localPort;
    // The initial send sequence number, a fixed one. rcvNext has no meaning until open() has read
    // the server's own number.
    std::uint32_t sndNext = 0x20000000;
    std::uint32_t rcvNext = 0;

    platform::error send(std::uint8_t flags, byteView data = {}) {
        return ws.sendFrame(toolkit::guestTCPFrame(toolkit::guestIP, loopback, localPort,
                                                   remotePort, sndNext, rcvNext, flags,
                                                   data.span()));
    }
    std::optional<segmentToGuest> next(byteVector& holder) {
        for (;;) {
            auto frame = ws.receiveFrame(platform::now() + 10s);
            if (!frame) {
                return std::nullopt;
            }
            holder = std::move(*frame);
            auto s = parseSegment(holder);
            if (s && s->sport == remotePort && s->dport == localPort) {
                return s;
            }
        }
    }
    bool open() {
        if (send(flagSYN)) {
            return false;
        }
        ++sndNext;
        byteVector holder;
        auto s = next(holder);
        if (!s || (s->flags & (flagSYN | flagACK)) != (flagSYN | flagACK)) {
            return false;
        }
        rcvNext = s->seq + 1;
        return !send(flagACK);
    }
    void reset() { (void)send(flagRST | flagACK); }
};

// Server to guest: bytes per second and whether every byte came in order and intact.
struct transfer {
    // False until the very end of a transfer, so each early return counts as a failure without
    // further work.
    bool ok = false;
    double bytesPerSecond = 0;
    std::size_t segments = 0;
    samples gaps;  // between consecutive data segments, ns
};

transfer download(const runningGateway& gw, std::size_t bytes) {
    transfer result;
    auto server = loopbackServer::start(loopbackServer::mode::send, bytes);
    auto ws = openGateway(gw);
    if (!server || !ws) {
        return result;
    }
    guestFlow flow{**ws, server->port(), 40001};
    if (!flow.open()) {
        return result;
    }
    const auto start = clock::now();
    auto previous = start;
    std::size_t received = 0;
    bool intact = true;
    byteVector holder;
    for (;;) {
        auto s = flow.next(holder);
        if (!s) {
            return result;
        }
        if (!s->payload.empty() && s->seq == flow.rcvNext) {
            const auto now = clock::now();
            result.gaps.add(std::chrono::duration<double, std::nano>(now - previous).count());
            previous = now;
            intact &= matchesPattern(received, s->payload.span());
            received += s->payload.size();
            flow.rcvNext += static_cast<std::uint32_t>(s->payload.size());
            ++result.segments;
        }
        const bool fin = (s->flags & flagFIN) && s->seq + s->payload.size() == flow.rcvNext;
        if (fin) {
            flow.rcvNext += 1;
        }
        (void)flow.send(flagACK);
        if (fin) {
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(clock::now() - start).count();
    flow.reset();
    result.ok = intact && received == bytes;
    result.bytesPerSecond = static_cast<double>(received) / seconds;
    return result;
}

transfer upload(const runningGateway& gw, std::size_t bytes) {
    transfer result;
    auto server = loopbackServer::start(loopbackServer::mode::receive, bytes);
    auto ws = openGateway(gw);
    if (!server || !ws) {
        return result;
    }
    guestFlow flow{**ws, server->port(), 40002};
    if (!flow.open()) {
        return result;
    }
    const std::uint32_t base = flow.sndNext;
    std::size_t sent = 0;
    std::size_t acked = 0;
    byteVector holder;
    const auto start = clock::now();
    while (acked < bytes) {
        // Fill the gateway's fixed window with full segments.
        while (sent < bytes && sent - acked + guestSegmentSize <= gatewayWindow) {
            const std::size_t n = std::min(guestSegmentSize, bytes - sent);
            flow.sndNext = base + static_cast<std::uint32_t>(sent);
            if (flow.send(flagPSH | flagACK, byteView(pattern(sent, n)))) {
                return result;
            }
            sent += n;
            ++result.segments;
        }
        auto s = flow.next(holder);
        if (!s) {
            return result;
        }
        if (s->flags & flagACK) {
            const auto ackedNow = static_cast<std::int32_t>(s->ack - base);
            if (ackedNow > 0 && static_cast<std::size_t>(ackedNow) > acked) {
                acked = static_cast<std::size_t>(ackedNow);
            }
        }
    }
    flow.sndNext = base + static_cast<std::uint32_t>(bytes);
    (void)flow.send(flagFIN | flagACK);
    const auto deadline = clock::now() + 10s;
    while (server->received.load() < bytes && clock::now() < deadline) {
        std::this_thread::sleep_for(100us);
    }
    flow.reset();
    const double seconds = std::chrono::duration<double>(server->lastByte - start).count();
    result.ok = server->received.load() == bytes && server->intact.load();
    result.bytesPerSecond = static_cast<double>(server->received.load()) / seconds;
    return result;
}

// The bare limit of a download: one chunk per round trip of a small message up and a
// chunk-sized message down, through the bare server. Bytes per second of chunk data.
double bareChunkRate(std::uint16_t echoPort, std::size_t trips, samples& times) {
    const std::size_t dataFrame = netcore::ethernetHeaderBytes + netcore::ipv4HeaderBytes +
                                  netcore::tcpHeaderBytes + chunkBytes;
    auto ws =
        wsClient::connect(echoPort, std::string(echoPath) + "?size=" + std::to_string(dataFrame));
    if (!ws) {
        return 0;
    }
    const byteVector ack =
        toolkit::guestTCPFrame(toolkit::guestIP, loopback, 40003, 9, 1, 1, flagACK);
    auto trip = [&] {
        if ((*ws)->sendFrame(ack)) {
            return false;
        }
        auto answer = (*ws)->receiveFrame(platform::now() + 10s);
        return answer && answer->size() == dataFrame;
    };
    for (std::size_t i = 0; i < trips / 10; ++i) {
        trip();
    }
    const auto start = clock::now();
    for (std::size_t i = 0; i < trips; ++i) {
        const auto t0 = clock::now();
        if (!trip()) {
            return 0;
        }
        times.add(std::chrono::duration<double, std::nano>(clock::now() - t0).count());
    }
    const double seconds = std::chrono::duration<double>(clock::now() - start).count();
    return static_cast<double>(trips * chunkBytes) / seconds;
}

// Megabytes of 10^6 bytes per second, not megabits: 123456789 gives "123.46".
std::string mbps(double bytesPerSecond) {
    return fixed(bytesPerSecond / 1e6, 2);
}

// The bare limit of moving a stream through a program at all: the loopback server's bytes
// through the bare copy to a reader here. Bytes per second, 0 when it failed.
double bareCopyRate(const options& o, std::size_t bytes) {
    auto server = loopbackServer::start(loopbackServer::mode::send, bytes);
    const std::uint16_t port = toolkit::freeTCPPort();
    auto copy = startBare(o, {"copy", std::to_string(port), std::to_string(server->port())});
    if (!copy) {
        return 0;
    }
    auto conn = platform::connectTCP(loopback, port, 10s);
    if (!conn) {
        return 0;
    }
    std::vector<std::uint8_t> buffer(patternWindow);
    std::size_t received = 0;
    bool intact = true;
    const auto start = clock::now();
    for (;;) {
        auto got = (*conn)->read(buffer);
        if (!got) {
            break;
        }
        intact &= matchesPattern(received, std::span(buffer.data(), *got));
        received += *got;
    }
    const double seconds = std::chrono::duration<double>(clock::now() - start).count();
    (*conn)->close();
    copy->kill();
    return intact && received == bytes ? static_cast<double>(bytes) / seconds : 0;
}

void sectionTCP(const options& o, const runningGateway& gw, std::uint16_t echoPort) {
    std::cerr << "tcp: " << o.tcpBytes << " bytes each way; bare limit from " << o.bareTrips
              << " round trips, half before and half after the download\n";
    samples bareTrips;
    const double limitBefore = bareChunkRate(echoPort, o.bareTrips / 2, bareTrips);
    transfer down = download(gw, o.tcpBytes);
    const double limitAfter = bareChunkRate(echoPort, o.bareTrips / 2, bareTrips);
    const double limit = (limitBefore + limitAfter) / 2;
    addRow({"tcp", "server → guest, MB/s" + std::string(down.ok ? "" : " (FAILED)"),
            mbps(down.bytesPerSecond), "1350 B per bare round trip " + mbps(limit),
            fixed(down.bytesPerSecond / limit, 3), "≥ 0.80 (reads of 8192 cap it near 0.87)"});
    // The same comparison by medians, which a busy machine disturbs far less: the median
    // time per segment against the median bare round trip.
    const double gap = down.gaps.median(), bare = bareTrips.median();
    addRow({"tcp", "server → guest, median µs per segment", fixed(gap / 1000, 2),
            "bare round trip " + fixed(bare / 1000, 2), fixed(bare / gap, 3), "(bare / segment)"});
    if (!down.ok) {
        failed("tcp: the download did not arrive whole");
    }
    const transfer up = upload(gw, o.tcpBytes);
    if (!up.ok) {
        failed("tcp: the upload did not arrive whole");
    }
    if (o.bare.empty()) {
        addRow({"tcp", "guest → server, MB/s" + std::string(up.ok ? "" : " (FAILED)"),
                mbps(up.bytesPerSecond), "", "", ""});
        return;
    }
    const double copy = bareCopyRate(o, o.tcpBytes);
    if (copy == 0) {
        failed("tcp: the bare stream copy did not arrive whole");
    }
    addRow({"tcp", "server → guest, MB/s, against a bare stream copy", mbps(down.bytesPerSecond),
            "bare copy " + mbps(copy), fixed(down.bytesPerSecond / copy, 3), ""});
    addRow({"tcp", "guest → server, MB/s" + std::string(up.ok ? "" : " (FAILED)"),
            mbps(up.bytesPerSecond), "bare copy " + mbps(copy), fixed(up.bytesPerSecond / copy, 3),
            ""});
}

// ---- Section: many concurrent clients ----------------------------------------------------

// Runs body(worker) on o.workers threads and waits for all.
void onWorkers(std::size_t workers, const std::function<void(std::size_t)>& body) {
    // Threads receive copies of body, but the closures passed in capture the caller's locals by
    // reference. Joining all threads before returning is what keeps those locals alive.
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < workers; ++w) {
        threads.emplace_back(body, w);
    }
    for (auto& t : threads) {
        t.join();
    }
}

void sectionClients(const options& o, const runningGateway& gw) {
    const long pid = gw.process->processID();
    std::cerr << "clients: " << o.clients << " held at once, " << o.clientPings
              << " pings each, driven by " << o.workers << " threads\n";
    const auto before = readProcessFigures(pid);
    std::vector<std::unique_ptr<wsClient>> clients(o.clients);
    std::vector<samples> connects(o.workers), trips(o.workers);
    std::atomic<std::size_t> answered{0};
    onWorkers(o.workers, [&](std::size_t w) {
        for (std::size_t i = w; i < o.clients; i += o.workers) {
            const auto start = clock::now();
            auto client = openGateway(gw);
            if (client) {
                connects[w].add(
                    std::chrono::duration<double, std::nano>(clock::now() - start).count());
                clients[i] = std::move(*client);
            }
        }
    });
    std::this_thread::sleep_for(200ms);  // let every session thread settle
    const auto held = readProcessFigures(pid);
    std::size_t connected = 0;
    for (const auto& c : clients) {
        connected += c != nullptr;
    }
    onWorkers(o.workers, [&](std::size_t w) {
        for (std::size_t round = 0; round < o.clientPings; ++round) {
            for (std::size_t i = w; i < o.clients; i += o.workers) {
                if (!clients[i]) {
                    continue;
                }
                auto ns = pingOnce(*clients[i], static_cast<std::uint16_t>(round + 1));
                if (ns) {
                    trips[w].add(*ns);
                    answered.fetch_add(1);
                }
            }
        }
    });
    samples connect, trip;
    for (std::size_t w = 0; w < o.workers; ++w) {
        connect.append(connects[w]);
        trip.append(trips[w]);
    }
    const std::size_t n = o.clients;
    addRow({"clients", "connected (upgrade, hello, ready)",
            std::to_string(connected) + " / " + std::to_string(n), "", "", "all"});
    addRow({"clients", "pings answered",
            std::to_string(answered.load()) + " / " + std::to_string(n * o.clientPings), "", "",
            "all"});
    addRow({"clients", "round trip p50 / p99 / max, µs",
            fixed(trip.median() / 1000) + " / " + fixed(trip.percentile(99) / 1000) + " / " +
                fixed(trip.percentile(100) / 1000),
            std::to_string(o.workers) + " pings in flight", "", ""});
    addRow({"clients", "connect p50 / p99 / max, ms",
            fixed(connect.median() / 1e6, 2) + " / " + fixed(connect.percentile(99) / 1e6, 2) +
                " / " + fixed(connect.percentile(100) / 1e6, 2),
            std::to_string(o.workers) + " connecting at once", "", ""});
    if (before && held && connected > 0) {
        const double rss = (static_cast<double>(held->rssKiB) - before->rssKiB) / connected;
        const double threads = (static_cast<double>(held->threads) - before->threads) / connected;
        addRow({"clients", "gateway resident memory per client, KiB", fixed(rss),
                "total " + fixed(held->rssKiB / 1024.0) + " MiB with " + std::to_string(connected) +
                    " clients, " + fixed(before->rssKiB / 1024.0) + " MiB idle",
                "", ""});
        addRow({"clients", "gateway threads per client", fixed(threads, 2),
                std::to_string(held->threads) + " threads in all", "", ""});
    }
    if (connected != n || answered.load() != n * o.clientPings) {
        failed("clients: not every client connected and had every ping answered");
    }
    for (auto& c : clients) {
        c.reset();
    }
}

// ---- Section: what a guest and a held session cost ----------------------------------------

// Open descriptors of a process, from /proc/PID/fd.
std::optional<std::size_t> descriptorsOf(long pid) {
    std::error_code ec;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", ec);
    if (ec) {
        return std::nullopt;
    }
    std::size_t n = 0;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

// Kernel memory of a process's TCP sockets, bytes: what ss(8) reports as allocated for
// receiving and queued for sending, and reserved ahead (skmem r + w + f), summed.
std::optional<std::uint64_t> socketMemoryOf(long pid) {
    FILE* pipe = ::popen("ss -tmnpH 2>/dev/null", "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    const std::string owner = "pid=" + std::to_string(pid) + ",";
    std::uint64_t total = 0;
    bool ours = false;
    std::array<char, 4096> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), pipe) != nullptr) {
        const std::string_view text(line.data());
        if (const auto at = text.find("skmem:("); at != std::string_view::npos) {
            if (ours) {
                for (const char* field : {"(r", ",w", ",f"}) {
                    const auto f = text.find(field, at);
                    if (f != std::string_view::npos) {
                        total += std::strtoull(text.data() + f + 2, nullptr, 10);
                    }
                }
            }
            ours = false;
        } else {
            ours = text.find(owner) != std::string_view::npos;
        }
    }
    return ::pclose(pipe) == 0 ? std::optional(total) : std::nullopt;
}

// A loopback listener that accepts every connection and holds it open until it goes: idle,
// or sending a pattern on a thread of its own for as long as the connection takes it.
class holdingServer {
  public:
    explicit holdingServer(bool pushes) : pushes_(pushes) {
        if (auto listener = platform::listenTCP(loopback, 0)) {
            listener_ = std::move(*listener);
            thread_ = std::thread([this] {
                while (auto conn = listener_->accept()) {
                    std::lock_guard lock(mu_);
                    std::shared_ptr<platform::tcpStream> held = std::move(*conn);
                    held_.push_back(held);
                    if (pushes_) {
                        pushers_.emplace_back([held] {
                            for (std::size_t sent = 0;; sent += patternWindow) {
                                if (held->write(pattern(sent, patternWindow))) {
                                    return;
                                }
                            }
                        });
                    }
                }
            });
        }
    }
    ~holdingServer() {
        if (listener_) {
            listener_->close();
            thread_.join();
        }
        for (auto& conn : held_) {
            conn->close();
        }
        for (auto& pusher : pushers_) {
            pusher.join();
        }
    }
    std::uint16_t port() const { return listener_ ? listener_->port() : 0; }

  private:
    const bool pushes_;
    std::shared_ptr<platform::tcpListener> listener_;
    std::mutex mu_;
    std::vector<std::shared_ptr<platform::tcpStream>> held_;
    std::vector<std::thread> pushers_;
    std::thread thread_;
};

// The gateway's resident memory, threads, descriptors and socket memory: at rest, with
// guests connected that do nothing, and with each of them holding TCP sessions to a loopback
// server; the differences per guest and per held session. Twice: idle sessions, and
// sessions whose server sends without pause while the guest acknowledges nothing, measured
// 2.5 s in (before the 5 resends that drop them), when the gateway's queue and the socket
// buffers are full: the most a session holds.
void sectionHeld(const options& o, const runningGateway& gw) {
    const long pid = gw.process->processID();
    for (const bool pushes : {false, true}) {
        const std::string kind = pushes ? "filled" : "idle";
        std::cerr << "held: " << o.heldGuests << " guests, then " << o.heldSessions << " " << kind
                  << " TCP sessions held by each\n";
        holdingServer server(pushes);
        if (server.port() == 0) {
            failed("held: no loopback listener");
            return;
        }
        struct figures {
            processFigures process;
            std::size_t descriptors = 0;
            std::uint64_t socketBytes = 0;
        };
        const auto take = [&](std::chrono::milliseconds settle) -> std::optional<figures> {
            std::this_thread::sleep_for(settle);
            auto process = readProcessFigures(pid);
            auto descriptors = descriptorsOf(pid);
            auto socketBytes = socketMemoryOf(pid);
            if (!process || !descriptors || !socketBytes) {
                return std::nullopt;
            }
            return figures{*process, *descriptors, *socketBytes};
        };
        const auto rest = take(500ms);
        std::vector<std::unique_ptr<wsClient>> guests;
        for (std::size_t g = 0; g < o.heldGuests; ++g) {
            auto client = openGateway(gw);
            if (!client) {
                failed("held: guest " + std::to_string(g) + ": " + client.error().text());
                return;
            }
            guests.push_back(std::move(*client));
        }
        const auto connected = take(500ms);
        std::size_t sessions = 0;
        for (auto& guest : guests) {
            for (std::size_t s = 0; s < o.heldSessions; ++s) {
                guestFlow flow{*guest, server.port(), static_cast<std::uint16_t>(42000 + s)};
                if (!flow.open()) {
                    failed("held: a session did not open");
                    return;
                }
                ++sessions;
            }
        }
        // The gateway's segments are read and thrown away, never acknowledged, so that its
        // writes to the link never stall.
        std::atomic<bool> draining{true};
        std::vector<std::thread> drains;
        for (auto& guest : guests) {
            drains.emplace_back([&draining, &guest] {
                while (draining && guest->receiveFrame(platform::now() + 100ms)) {
                }
            });
        }
        const auto holding = take(pushes ? 2500ms : 500ms);
        draining = false;
        for (auto& drain : drains) {
            drain.join();
        }
        if (!rest || !connected || !holding || sessions == 0) {
            failed("held: the gateway's figures could not be read");
            return;
        }
        const auto per = [](double after, double before, std::size_t n) {
            return fixed((after - before) / static_cast<double>(n), 1);
        };
        if (!pushes) {
            addRow({"held", "per guest: resident KiB / threads / descriptors",
                    per(connected->process.rssKiB, rest->process.rssKiB, guests.size()) + " / " +
                        per(connected->process.threads, rest->process.threads, guests.size()) +
                        " / " + per(connected->descriptors, rest->descriptors, guests.size()),
                    "at rest " + fixed(rest->process.rssKiB / 1024.0) + " MiB, " +
                        std::to_string(rest->process.threads) + " threads, " +
                        std::to_string(rest->descriptors) + " descriptors",
                    "", ""});
        }
        addRow(
            {"held",
             "per " + kind + " session: resident KiB / threads / descriptors / socket memory KiB",
             per(holding->process.rssKiB, connected->process.rssKiB, sessions) + " / " +
                 per(holding->process.threads, connected->process.threads, sessions) + " / " +
                 per(holding->descriptors, connected->descriptors, sessions) + " / " +
                 per(holding->socketBytes / 1024.0, connected->socketBytes / 1024.0, sessions),
             std::to_string(sessions) + " sessions: " + fixed(holding->process.rssKiB / 1024.0) +
                 " MiB resident, " + fixed(holding->socketBytes / 1048576.0) + " MiB socket memory",
             "", ""});
    }
}

// ---- Section: connect/hello/close cycles --------------------------------------------------

void sectionCycles(const options& o, const runningGateway& gw) {
    const long pid = gw.process->processID();
    std::cerr << "cycles: " << o.cycles << " connect/hello/close cycles, one after another\n";
    // Let the previous section's sessions end first.
    const auto settle = [&](std::uint64_t threads) {
        const auto deadline = clock::now() + 10s;
        std::optional<processFigures> now = readProcessFigures(pid);
        while (now && now->threads > threads && clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            now = readProcessFigures(pid);
        }
        return now;
    };
    const auto idle = readProcessFigures(pid);
    const auto before = settle(idle ? std::min<std::uint64_t>(idle->threads, 4) : 0);
    samples cycle;
    std::size_t failures = 0;
    const auto start = clock::now();
    for (std::size_t i = 0; i < o.cycles; ++i) {
        const auto t0 = clock::now();
        auto client = openGateway(gw);
        if (!client) {
            ++failures;
            continue;
        }
        (*client)->close();
        cycle.add(std::chrono::duration<double, std::nano>(clock::now() - t0).count());
    }
    const double total = std::chrono::duration<double>(clock::now() - start).count();
    if (failures != 0) {
        failed("cycles: connections failed");
    }
    const auto after = settle(before ? before->threads : 0);
    addRow({"cycles", "connect, hello, ready, close: mean / p50 / p99, µs",
            fixed(cycle.mean() / 1000) + " / " + fixed(cycle.median() / 1000) + " / " +
                fixed(cycle.percentile(99) / 1000),
            fixed(total, 2) + " s for " + std::to_string(o.cycles) + ", " +
                std::to_string(failures) + " failed",
            "", ""});
    if (before && after) {
        addRow({"cycles", "gateway threads before / after; resident memory before / after, MiB",
                std::to_string(before->threads) + " / " + std::to_string(after->threads) + "; " +
                    fixed(before->rssKiB / 1024.0) + " / " + fixed(after->rssKiB / 1024.0),
                "", "", "threads back to the start"});
    }
}

// ---- Section: instructions per echo under callgrind ----------------------------------------

// The WebSocket read and write: the gateway's session and the bare echo server run the
// same code for them, system calls included. How many of those calls block, and so which
// path they take, depends on timing even under valgrind; what runs outside them does not.
constexpr std::array<std::string_view, 2> sharedWebSocketPath{"veskar::bridge::readWS(",
                                                              "veskar::bridge::wsPeer::write("};

struct callgrindCount {
    std::uint64_t total = 0;    // the whole process, every thread
    std::uint64_t outside = 0;  // less what ran inside the shared WebSocket path
};

// Reads a callgrind file: its total, and the inclusive cost of every call into the shared
// path from outside it (a call between two of its functions is already inside).
std::optional<callgrindCount> callgrindRead(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::optional<std::uint64_t> total;
    std::uint64_t inside = 0;
    std::unordered_map<std::string, bool> shared;  // by compressed name id: in the path?
    bool callerShared = false;
    bool calleeShared = false;
    bool callCostNext = false;
    // "fn=(12) name" gives the id (12) its name; later lines say only "fn=(12)".
    auto nameShared = [&](std::string_view spec) {
        std::string_view id = spec;
        std::string_view name = spec;
        if (spec.starts_with('(')) {
            const auto close = spec.find(')');
            id = spec.substr(0, close == std::string_view::npos ? spec.size() : close + 1);
            name = spec.substr(std::min(spec.size(), id.size() + 1));
        }
        const std::string key(id);
        if (!name.empty()) {
            shared[key] = std::any_of(sharedWebSocketPath.begin(), sharedWebSocketPath.end(),
                                      [&](std::string_view p) { return name.starts_with(p); });
        }
        const auto it = shared.find(key);
        return it != shared.end() && it->second;
    };
    while (std::getline(in, line)) {
        const std::string_view text(line);
        if (callCostNext) {
            // The line after "calls=" is the call's position and its inclusive cost.
            callCostNext = false;
            if (calleeShared && !callerShared) {
                const auto space = text.find_last_of(' ');
                if (space != std::string_view::npos) {
                    inside += std::stoull(std::string(text.substr(space + 1)));
                }
            }
        } else if (text.starts_with("fn=")) {
            callerShared = nameShared(text.substr(3));
        } else if (text.starts_with("cfn=")) {
            calleeShared = nameShared(text.substr(4));
        } else if (text.starts_with("calls=")) {
            callCostNext = true;
        } else {
            for (std::string_view label : {"totals: ", "summary: "}) {
                if (text.starts_with(label)) {
                    total = std::stoull(std::string(text.substr(label.size())));
                }
            }
        }
    }
    if (!total || inside > *total) {
        return std::nullopt;
    }
    return callgrindCount{*total, *total - inside};
}

// Instructions executed for a run of n pings.
std::optional<callgrindCount> callgrindRun(const options& o, bool gatewayTarget, std::size_t n) {
    const std::string file = "/tmp/veskar-load-callgrind-" + std::to_string(getpid()) + "-" +
                             (gatewayTarget ? "gateway" : "echo") + "-" + std::to_string(n) +
                             ".out";
    const std::vector<std::string> wrapper{"/usr/bin/valgrind", "--tool=callgrind",
                                           "--callgrind-out-file=" + file};
    std::unique_ptr<toolkit::gatewayProcess> process;
    std::unique_ptr<wsClient> client;
    if (gatewayTarget) {
        auto gw = startGateway(o, wrapper, 120s);
        if (!gw) {
            return std::nullopt;
        }
        auto opened = openGateway(*gw);
        if (!opened) {
            return std::nullopt;
        }
        client = std::move(*opened);
        process = std::move(gw->process);
    } else {
        const std::uint16_t port = toolkit::freeTCPPort();
        std::vector<std::string> args(wrapper.begin() + 1, wrapper.end());
        args.insert(args.end(), {selfPath(), "--serve-echo", std::to_string(port)});
        process = toolkit::gatewayProcess::start(args, wrapper.front());
        if (!process || !process->waitForOut("Listening", 120s)) {
            return std::nullopt;
        }
        auto opened = wsClient::connect(port, echoPath);
        if (!opened) {
            return std::nullopt;
        }
        client = std::move(*opened);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!pingOnce(*client, static_cast<std::uint16_t>(i))) {
            return std::nullopt;
        }
    }
    client->close();
    std::this_thread::sleep_for(200ms);  // the session ends the same way in every run
    process->interrupt();
    if (!process->waitExit(120s)) {
        process->kill();
        return std::nullopt;
    }
    auto counted = callgrindRead(file);
    if (o.keepCallgrind) {
        std::cerr << "  kept " << file << "\n";
    } else {
        std::filesystem::remove(file);
    }
    return counted;
}

void sectionCallgrind(const options& o) {
    std::cerr << "callgrind: " << o.callgrindSmall << " and " << o.callgrindLarge
              << " pings, each through the gateway and the bare echo server under valgrind, "
              << o.callgrindRepeat << " times\n";
    // The whole-process figures vary by a few per cent from run to run with the paths the
    // WebSocket reads take (see sharedWebSocketPath); the gateway's own figure is counted
    // outside that path and does not.
    samples gatewayRuns, bareRuns, gatewayOutside, bareOutside;
    const double pings = static_cast<double>(o.callgrindLarge - o.callgrindSmall);
    auto perPing = [&](std::uint64_t large, std::uint64_t small) {
        return (static_cast<double>(large) - static_cast<double>(small)) / pings;
    };
    for (std::size_t r = 0; r < o.callgrindRepeat; ++r) {
        const auto gSmall = callgrindRun(o, true, o.callgrindSmall);
        const auto gLarge = callgrindRun(o, true, o.callgrindLarge);
        const auto eSmall = callgrindRun(o, false, o.callgrindSmall);
        const auto eLarge = callgrindRun(o, false, o.callgrindLarge);
        if (!gSmall || !gLarge || !eSmall || !eLarge) {
            addRow({"callgrind", "instructions per echo", "FAILED", "", "", ""});
            failed("callgrind: a run did not complete");
            return;
        }
        const double g = perPing(gLarge->total, gSmall->total);
        const double b = perPing(eLarge->total, eSmall->total);
        const double gOut = perPing(gLarge->outside, gSmall->outside);
        const double bOut = perPing(eLarge->outside, eSmall->outside);
        gatewayRuns.add(g);
        bareRuns.add(b);
        gatewayOutside.add(gOut);
        bareOutside.add(bOut);
        std::cerr << "  run " << r + 1 << ": whole process: gateway " << fixed(g, 0) << ", bare "
                  << fixed(b, 0) << "; outside the WebSocket read and write: gateway "
                  << fixed(gOut, 0) << ", bare " << fixed(bOut, 0) << "\n";
    }
    auto spread = [](samples& s) {
        return " (" + fixed(s.percentile(0), 0) + " to " + fixed(s.percentile(100), 0) + ")";
    };
    const double gateway = gatewayRuns.median();
    const double bare = bareRuns.median();
    addRow({"callgrind",
            "instructions per echo, whole gateway process, median" + spread(gatewayRuns),
            fixed(gateway, 0), "bare echo server " + fixed(bare, 0) + spread(bareRuns), "", ""});
    const double own = gatewayOutside.median() - bareOutside.median();
    addRow({"callgrind",
            "the gateway's own instructions per echo (outside the WebSocket read and write), "
            "median" +
                spread(gatewayOutside),
            fixed(own, 0),
            "bare echo server outside them " + fixed(bareOutside.median(), 0) + spread(bareOutside),
            "", "≤ 600"});
}

// ---- Standalone echo server --------------------------------------------------------------

int serveEcho(int port) {
    // Installed before the server starts, so that an interrupt sent right after the "Listening"
    // line ends the wait below and not the process. callgrindRun() needs that orderly exit.
    if (platform::installStopSignals()) {
        return 1;
    }
    auto server = echoServer::start(static_cast<std::uint16_t>(port));
    if (!server) {
        std::cerr << "echo server: " << server.error().text() << "\n";
        return 1;
    }
    // The flush by std::endl matters: a parent reading through a pipe would otherwise wait for a
    // line that is still in the buffer.
    std::cout << "Listening on port " << (*server)->port() << std::endl;
    // The wait needs a deadline, so it is repeated hour by hour until a stop signal comes.
    // Returning then runs the server's destructor.
    while (!platform::waitForStopSignal(platform::now() + 1h)) {
    }
    return 0;
}

int run(int argc, char** argv) {
    const auto o = parseOptions(argc, argv);
    if (!o) {
        return 2;
    }
    if (o->serveEcho >= 0) {
        return serveEcho(o->serveEcho);
    }
    platform::raiseDescriptorLimit();  // the gateway started later inherits it
    if (o->cpu >= 0 && !platform::pinProcessToCPU(platform::currentProcessID(), o->cpu)) {
        std::cerr << "cannot pin to CPU " << o->cpu << "\n";
        return 1;
    }
    auto echo = echoServer::start();
    if (!echo) {
        std::cerr << "echo server: " << echo.error().text() << "\n";
        return 1;
    }
    std::uint16_t echoPort = (*echo)->port();
    std::unique_ptr<toolkit::gatewayProcess> bareEcho;
    if (!o->bare.empty()) {
        echoPort = toolkit::freeTCPPort();
        bareEcho = startBare(*o, {"echo", std::to_string(echoPort)});
        if (!bareEcho) {
            return 1;
        }
    }
    const bool needsGateway = o->sections.contains("ping") || o->sections.contains("tcp") ||
                              o->sections.contains("clients") || o->sections.contains("cycles") ||
                              o->sections.contains("held");
    std::optional<runningGateway> gw;
    if (needsGateway) {
        gw = startGateway(*o);
        if (!gw) {
            return 1;
        }
    }
    if (o->sections.contains("ping")) {
        sectionPing(*o, *gw, echoPort);
    }
    if (o->sections.contains("tcp")) {
        sectionTCP(*o, *gw, echoPort);
    }
    if (o->sections.contains("clients")) {
        sectionClients(*o, *gw);
    }
    if (o->sections.contains("cycles")) {
        sectionCycles(*o, *gw);
    }
    if (o->sections.contains("held")) {
        sectionHeld(*o, *gw);
    }
    if (gw) {
        stopGateway(*gw);
    }
    if (o->sections.contains("callgrind")) {
        sectionCallgrind(*o);
    }
    printTable();
    return anyFailed ? 1 : 0;
}

}  // namespace
}  // namespace veskar::bench

int main(int argc, char** argv) {
    return veskar::bench::run(argc, argv);
}
