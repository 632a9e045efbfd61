// veskar-qemu-link: connects a QEMU guest's network card to the gateway. QEMU's stream
// netdev connects to this program over TCP; the program opens one WebSocket session with
// the gateway, presents the token, waits for the ready message and then relays frames both
// ways, one Ethernet frame per binary message. It serves one QEMU connection and ends with
// it.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "qemu_link.h"
#include "toolkit/ws_client.h"

namespace {

using namespace veskar;
using qemulink::Bytes;

constexpr std::string_view helpText =
    "veskar-qemu-link: connects a QEMU guest's network card to the VESKAR gateway.\n"
    "\n"
    "Usage: veskar-qemu-link --token TOKEN [--listen 127.0.0.1:8766]\n"
    "                        [--gateway ws://127.0.0.1:8765/bridge]\n"
    "\n"
    "  --token TOKEN     the connection token that the gateway printed at start\n"
    "  --listen A:P      where QEMU connects (default 127.0.0.1:8766; port 0 lets the\n"
    "                    system choose, the port in use is printed)\n"
    "  --gateway URL     the gateway's WebSocket URL (numeric IPv4 address)\n"
    "  --help            show this text\n"
    "\n"
    "Start the gateway, then this program, then QEMU with\n"
    "  -netdev stream,id=net0,server=off,addr.type=inet,addr.host=127.0.0.1,addr.port=8766\n"
    "  -device virtio-net-pci,netdev=net0\n"
    "(or, before QEMU 7.2, -netdev socket,id=net0,connect=127.0.0.1:8766).\n"
    "One QEMU connection is served; the program ends when either side closes.\n"
    "Exit status: 0 when QEMU closed the link, 1 on any other end, 2 on a bad command line.\n";

constexpr auto readyTimeout = std::chrono::seconds(15);
// Receives from the gateway wait this long before they are simply started again, so the
// link has no idle limit (a single frame in transit never takes anywhere near this long).
constexpr auto receivePeriod = std::chrono::hours(1);
constexpr std::size_t qemuReadChunk = 65536;

struct options {
    std::string token;
    qemulink::endpoint listen{{127, 0, 0, 1}, 8766};
    qemulink::gatewayUrl gateway{{{127, 0, 0, 1}, 8765}, "/bridge"};
};

void say(std::string_view text) {
    platform::writeStdout(std::string("veskar-qemu-link: ") + std::string(text) + "\n");
}

int usageError(std::string_view text) {
    platform::writeStderr(std::string("veskar-qemu-link: ") + std::string(text) +
                          "\n(see --help)\n");
    return 2;
}

// Parses the command line into out; returns an exit status when the program should end.
std::optional<int> parseOptions(int argc, char** argv, options& out) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    bool haveToken = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view name = args[i];
        std::optional<std::string_view> value;
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "--help" || name == "-h") {
            platform::writeStdout(helpText);
            return 0;
        }
        if (name != "--token" && name != "--listen" && name != "--gateway") {
            return usageError("unknown option " + std::string(name));
        }
        if (!value) {
            if (i + 1 == args.size()) {
                return usageError(std::string(name) + " needs a value");
            }
            value = args[++i];
        }
        if (name == "--token") {
            out.token = std::string(*value);
            haveToken = true;
        } else if (name == "--listen") {
            auto where = qemulink::parseEndpoint(*value, true);
            if (!where) {
                return usageError("--listen: " + where.error().text());
            }
            out.listen = *where;
        } else {
            auto url = qemulink::parseGatewayUrl(*value);
            if (!url) {
                return usageError("--gateway: " + url.error().text());
            }
            out.gateway = *url;
        }
    }
    if (!haveToken || out.token.empty()) {
        return usageError("--token is required");
    }
    return std::nullopt;
}

// How the relay ended, shared by its two directions. The first direction to end closes
// both connections; the other then fails, and that failure is not the cause.
struct relayEnd {
    std::atomic<bool> qemuSideEnded = false;
    std::atomic<bool> gatewayEnded = false;
    qemulink::etherTypeTally toQemu;  // written by the gateway-to-QEMU thread only
};

// Gateway to QEMU: every binary message becomes one length-prefixed frame on the QEMU
// connection. Runs until either side fails; then closes both so that the other direction
// ends too.
void relayToQemu(toolkit::wsClient& gateway, platform::TcpStream& qemu, relayEnd& end) {
    for (;;) {
        auto frame = gateway.receiveFrame(platform::now() + receivePeriod);
        if (!frame) {
            if (frame.error().kind() == platform::ErrorKind::timeout) {
                continue;
            }
            if (!end.qemuSideEnded) {
                end.gatewayEnded = true;
            }
            break;
        }
        end.toQemu.count(*frame);
        const auto prefix = qemulink::lengthPrefix(frame->size());
        if (qemu.write(prefix, *frame)) {
            break;
        }
    }
    qemu.close();
    gateway.close();
}

int run(const options& opt) {
    auto listener = platform::listenTcp(opt.listen.address, opt.listen.port);
    if (!listener) {
        platform::logLine("veskar-qemu-link: cannot listen on " + formatEndpoint(opt.listen) +
                          ": " + listener.error().text());
        return 1;
    }
    qemulink::endpoint bound = opt.listen;
    bound.port = (*listener)->port();
    say("Waiting for QEMU on " + formatEndpoint(bound));
    auto qemu = (*listener)->accept();
    (*listener)->close();
    if (!qemu) {
        platform::logLine("veskar-qemu-link: accept failed: " + qemu.error().text());
        return 1;
    }
    say("QEMU connected");

    auto gateway = toolkit::wsClient::connect(opt.gateway.where.address, opt.gateway.where.port,
                                              opt.gateway.path);
    if (!gateway) {
        platform::logLine("veskar-qemu-link: cannot open the WebSocket at " +
                          formatEndpoint(opt.gateway.where) + opt.gateway.path + ": " +
                          gateway.error().text());
        return 1;
    }
    if (auto err = (*gateway)->hello(opt.token)) {
        platform::logLine("veskar-qemu-link: sending the hello failed: " + err.text());
        return 1;
    }
    auto ready = (*gateway)->waitReady(platform::now() + readyTimeout);
    if (!ready) {
        platform::logLine("veskar-qemu-link: no ready message from the gateway (wrong token?): " +
                          ready.error().text());
        return 1;
    }
    say("Gateway ready: " + *ready);

    relayEnd end;
    std::thread toQemu(relayToQemu, std::ref(**gateway), std::ref(**qemu), std::ref(end));

    // QEMU to gateway, on this thread.
    platform::Error sendError;
    qemulink::etherTypeTally toGateway;
    qemulink::streamDecoder decoder([&](const Bytes& frame) {
        toGateway.count(frame);
        if (!sendError) {
            sendError = (*gateway)->sendFrame(frame);
        }
    });
    std::vector<std::uint8_t> chunk(qemuReadChunk);
    platform::Error qemuError;
    for (;;) {
        auto got = (*qemu)->read(chunk);
        if (!got) {
            qemuError = got.error();
            break;
        }
        if (auto err = decoder.feed(qemulink::ByteView(std::span(chunk.data(), *got)))) {
            qemuError = err;
            break;
        }
        if (sendError) {
            break;
        }
    }
    if (!end.gatewayEnded) {
        end.qemuSideEnded = true;
    }
    (*gateway)->close();
    (*qemu)->close();
    toQemu.join();

    say("From QEMU to the gateway: " + toGateway.summary());
    say("From the gateway to QEMU: " + end.toQemu.summary());
    if (decoder.dropped() != 0) {
        say(std::to_string(decoder.dropped()) + " frame(s) longer than " +
            std::to_string(qemulink::longestRelayedFrame) + " bytes were dropped");
    }
    if (end.gatewayEnded || sendError) {
        platform::logLine("veskar-qemu-link: the gateway ended the session" +
                          (sendError ? ": " + sendError.text() : std::string()));
        return 1;
    }
    if (qemuError.kind() == platform::ErrorKind::endOfStream) {
        say("QEMU closed the link");
        return 0;
    }
    platform::logLine("veskar-qemu-link: QEMU connection failed: " + qemuError.text());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    options opt;
    if (auto status = parseOptions(argc, argv, opt)) {
        return *status;
    }
    return run(opt);
}
