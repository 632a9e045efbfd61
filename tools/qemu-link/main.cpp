// veskar-qemu-link: connects a QEMU guest's network card to the gateway. QEMU's stream
// netdev connects to this program over TCP; for each QEMU connection the program opens a
// WebSocket session with the gateway, presents the token, waits for the ready message and
// then relays frames both ways, one Ethernet frame per binary message. It keeps serving:
// when QEMU quits it waits for the next QEMU, and when the gateway goes (a restart) it
// dials again with back-off while QEMU stays connected.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/extensions.h"
#include "platform/platform.h"
#include "qemu_link.h"
#include "toolkit/ws_client.h"

namespace {

using namespace veskar;
using qemulink::byteVector;

constexpr std::string_view helpText =
    "veskar-qemu-link: connects a QEMU guest's network card to the VESKAR gateway.\n"
    "\n"
    "Usage: veskar-qemu-link (--token TOKEN | --token-file FILE) [--listen 127.0.0.1:8766]\n"
    "                        [--gateway ws://127.0.0.1:8765/bridge] [--stop-and-wait]\n"
    "                        [--basic-sessions] [--forward tcp:2222-:22 ...]\n"
    "\n"
    "  --token TOKEN     the connection token that the gateway printed at start\n"
    "  --token-file FILE read the token from FILE at every dial: the token alone, or the\n"
    "                    gateway's output with its \"Connection token:\" line, so that a\n"
    "                    restarted gateway's new token is picked up\n"
    "  --listen A:P      where QEMU connects (default 127.0.0.1:8766; port 0 lets the\n"
    "                    system choose, the port in use is printed)\n"
    "  --gateway URL     the gateway's WebSocket URL (numeric IPv4 address)\n"
    "  --stop-and-wait   do not ask for the windowed TCP towards the guest (the link asks\n"
    "                    for it by default; the gateway's answer is printed)\n"
    "  --basic-sessions  do not ask for lasting sessions (long idle limits, resets the guest\n"
    "                    sees, larger tables, pings that keep the link up; asked by default)\n"
    "  --forward SPEC    ask the gateway for a host port that leads to a port of the\n"
    "                    guest, in QEMU's hostfwd spelling: tcp:HOSTPORT-:GUESTPORT or\n"
    "                    udp:HOSTPORT-:GUESTPORT (0: any free port); repeatable. The\n"
    "                    gateway must allow it (--forward-ports) and listens on its own\n"
    "                    address; what was bound is printed, for as long as QEMU is\n"
    "                    connected\n"
    "  --help            show this text\n"
    "\n"
    "Start the gateway, then this program, then QEMU with\n"
    "  -netdev stream,id=net0,server=off,addr.type=inet,addr.host=127.0.0.1,addr.port=8766\n"
    "  -device virtio-net-pci,netdev=net0\n"
    "(or, before QEMU 7.2, -netdev socket,id=net0,connect=127.0.0.1:8766).\n"
    "The link keeps running until Ctrl+C: after QEMU quits it waits for the next QEMU, and\n"
    "when the gateway restarts it dials again (0.5 s, doubling up to 15 s).\n"
    "Exit status: 1 when it cannot start (or the gateway refuses a --token), 2 on a bad\n"
    "command line.\n";

constexpr auto readyTimeout = std::chrono::seconds(15);
// Receives from the gateway wait this long before they are simply started again, so the
// link has no idle limit (a single frame in transit never takes anywhere near this long).
constexpr auto receivePeriod = std::chrono::hours(1);
constexpr std::size_t qemuReadChunk = 65536;
// Frames from QEMU held while no session is up (QEMU's guest starts talking at once), sent
// when one is; beyond this many the oldest are kept and the rest dropped.
constexpr std::size_t heldFramesLimit = 64;
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

struct options {
    std::string token;
    std::string tokenFile;  // read at every dial when given
    qemulink::endpoint listen{{127, 0, 0, 1}, 8766};
    qemulink::gatewayURL gateway{{{127, 0, 0, 1}, 8765}, "/bridge"};
    bool windowedTCP = true;  // ask for the windowed TCP in the hello
    bool lasting = true;      // ask for lasting sessions in the hello
    // --forward as given, and as the hello's entries
    std::vector<std::string> forwardSpecs;
    std::vector<std::string> forwardEntries;
};

void say(std::string_view text) {
    platform::writeStdout(std::string("veskar-qemu-link: ") + std::string(text) + "\n");
}

void complain(std::string_view text) {
    platform::logLine("veskar-qemu-link: " + std::string(text));
}

int usageError(std::string_view text) {
    platform::writeStderr(std::string("veskar-qemu-link: ") + std::string(text) +
                          "\n(see --help)\n");
    return exitUsage;
}

// ---- Command line ----------------------------------------------------------------------

// Stores one option's value; returns an exit status when the value is unusable.
std::optional<int> takeValue(std::string_view name, std::string_view value, options& out) {
    if (name == "--token") {
        if (!qemulink::tokenHasForm(value)) {
            return usageError(
                "--token: a token is 32 lower-case hexadecimal characters, as "
                "the gateway prints it after \"Connection token:\"");
        }
        out.token = std::string(value);
    } else if (name == "--token-file") {
        out.tokenFile = std::string(value);
    } else if (name == "--forward") {
        auto entry = qemulink::forwardEntry(value);
        if (!entry) {
            return usageError(entry.error().text());
        }
        out.forwardSpecs.emplace_back(value);
        out.forwardEntries.push_back(std::move(*entry));
    } else if (name == "--listen") {
        auto where = qemulink::parseEndpoint(value, true);
        if (!where) {
            return usageError("--listen: " + where.error().text());
        }
        out.listen = *where;
    } else {
        auto url = qemulink::parseGatewayURL(value);
        if (!url) {
            return usageError("--gateway: " + url.error().text());
        }
        out.gateway = *url;
    }
    return std::nullopt;
}

// Parses the command line into out; returns an exit status when the program should end.
std::optional<int> parseOptions(int argc, char** argv, options& out) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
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
        if (name == "--stop-and-wait" && !value) {
            out.windowedTCP = false;
            continue;
        }
        if (name == "--basic-sessions" && !value) {
            out.lasting = false;
            continue;
        }
        if (name != "--token" && name != "--token-file" && name != "--listen" &&
            name != "--gateway" && name != "--forward") {
            return usageError("unknown option " + std::string(name));
        }
        if (!value) {
            if (i + 1 == args.size()) {
                return usageError(std::string(name) + " needs a value");
            }
            value = args[++i];
        }
        if (auto status = takeValue(name, *value, out)) {
            return status;
        }
    }
    if (out.token.empty() == out.tokenFile.empty()) {
        return usageError("give either --token or --token-file");
    }
    return std::nullopt;
}

// ---- The gateway side ------------------------------------------------------------------

// The token to present now: the fixed one, or the current content of the token file.
platform::result<std::string> currentToken(const options& opt) {
    if (opt.tokenFile.empty()) {
        return opt.token;
    }
    std::ifstream file(opt.tokenFile, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    std::string token = qemulink::tokenFromText(text.str());
    if (token.empty()) {
        return platform::fail(
            platform::errorKind::failed,
            "no connection token in " + opt.tokenFile + (file ? " (yet)" : " (cannot read it)"));
    }
    return token;
}

// Why a session could not be opened: the gateway is not there (try again later), or it
// refused the hello (a wrong or outdated token).
enum class dialFailure { unreachable, refused };

struct dialResult {
    std::shared_ptr<toolkit::wsClient> session;  // null on failure
    dialFailure failure = dialFailure::unreachable;
    std::string why;
};

void reportGrant(const options& opt, std::string_view ready) {
    say("Gateway ready: " + std::string(ready));
    // A gateway that does not know the request answers without the member, and so gives
    // the basic stop-and-wait TCP.
    const std::string granted = qemulink::grantedTCP(ready);
    if (!opt.windowedTCP) {
        say("TCP towards the guest: stop-and-wait (not asked for the windowed TCP)");
    } else if (granted == bridge::tcpWindowed) {
        say("TCP towards the guest: windowed (granted)");
    } else {
        say("TCP towards the guest: stop-and-wait (asked for windowed; the gateway answered " +
            (granted.empty() ? std::string("without the member: it does not know the request")
                             : "\"" + granted + "\"") +
            ")");
    }
    for (const std::string& line : qemulink::forwardReport(ready, opt.forwardSpecs)) {
        say("forward " + line);
    }
}

// Opens one session: the upgrade, the hello and the ready message. resume, when given, names
// the gateway of this guest's last lasting session, for the gateway to give it back (its
// connections with it); it is set to the name of the gateway the session has.
dialResult openSession(const options& opt, std::string* resume = nullptr) {
    const std::string where = formatEndpoint(opt.gateway.where) + opt.gateway.path;
    auto token = currentToken(opt);
    if (!token) {
        return {nullptr, dialFailure::unreachable, token.error().text()};
    }
    auto gateway = toolkit::wsClient::connect(opt.gateway.where.address, opt.gateway.where.port,
                                              opt.gateway.path);
    if (!gateway) {
        return {nullptr, dialFailure::unreachable,
                "cannot open the WebSocket at " + where + ": " + gateway.error().text()};
    }
    std::string request;
    const auto ask = [&](std::string_view member, std::string_view value) {
        request.append(request.empty() ? "\"" : ",\"").append(member).append("\":\"");
        request.append(value).append("\"");
    };
    if (opt.windowedTCP) {
        ask(bridge::tcpMember, bridge::tcpWindowed);
    }
    if (opt.lasting) {
        ask(bridge::sessionsMember, bridge::sessionsLasting);
        if (resume && !resume->empty()) {
            ask(bridge::resumeMember, *resume);
        }
    }
    if (!opt.forwardEntries.empty()) {
        request.append(request.empty() ? "\"" : ",\"").append(bridge::forwardMember).append("\":[");
        for (std::size_t i = 0; i < opt.forwardEntries.size(); ++i) {
            request.append(i == 0 ? "\"" : ",\"").append(opt.forwardEntries[i]).append("\"");
        }
        request.append("]");
    }
    if (auto err =
            request.empty() ? (*gateway)->hello(*token) : (*gateway)->hello(*token, request)) {
        return {nullptr, dialFailure::unreachable, "sending the hello failed: " + err.text()};
    }
    auto ready = (*gateway)->waitReady(platform::now() + readyTimeout);
    if (!ready) {
        return {nullptr, dialFailure::refused,
                "the gateway at " + where + " refused the hello (" + ready.error().text() +
                    "): the token is wrong, or the gateway has been restarted and has a new "
                    "one"};
    }
    reportGrant(opt, *ready);
    if (resume) {
        *resume = qemulink::readyString(*ready, bridge::resumeMember);
    }
    return {std::shared_ptr<toolkit::wsClient>(std::move(*gateway)), {}, {}};
}

// At start: a token that the gateway refuses ends the link at once, before QEMU boots a
// guest for nothing. A gateway that is not there yet is no reason to stop.
bool checkGatewayAtStart(const options& opt) {
    // Without the forwards: the probe's ports would still be closing when QEMU's session
    // asks for them again.
    options probing = opt;
    probing.forwardSpecs.clear();
    probing.forwardEntries.clear();
    dialResult probe = openSession(probing);
    if (probe.session) {
        probe.session->close();
        return true;
    }
    if (probe.failure == dialFailure::refused && opt.tokenFile.empty()) {
        complain(probe.why);
        return false;
    }
    say("the gateway is not ready yet (" + probe.why + "); the link dials it for each QEMU");
    return true;
}

// ---- One QEMU connection ---------------------------------------------------------------

// What the two directions of one QEMU connection share. The gateway side owns the session
// and replaces it after a drop; the QEMU side sends through whichever session is current.
class qemuConnection {
  public:
    qemuConnection(const options& opt, platform::tcpStream& qemu) : opt_(opt), qemu_(qemu) {}

    // Gateway to QEMU, on a thread of its own: dials, relays until the session drops, dials
    // again, until QEMU is gone. Returns false when the gateway refused a fixed token.
    bool keepGatewaySession();
    // QEMU to gateway, on the calling thread, until QEMU closes its side or breaks the
    // framing; then ends the gateway side too.
    platform::error relayFromQEMU();
    void printSummary() const;

  private:
    // Until the session drops (true) or QEMU can no longer be written to (false).
    bool relayToQEMU(toolkit::wsClient& session);
    void sendToGateway(const byteVector& frame);
    // Waits for the delay unless QEMU goes first; true when QEMU is still there.
    bool pause(platform::duration delay);
    bool qemuGone();

    const options& opt_;
    platform::tcpStream& qemu_;
    std::mutex mu_;  // guards session_, held_ and qemuGone_
    std::condition_variable wake_;
    std::shared_ptr<toolkit::wsClient> session_;
    std::vector<byteVector> held_;
    bool qemuGone_ = false;
    qemulink::etherTypeTally toQEMU_;     // the gateway side's thread only
    std::size_t writesToQEMU_ = 0;        // the same
    qemulink::etherTypeTally toGateway_;  // the QEMU side's thread only
    std::size_t droppedOffline_ = 0;      // from QEMU while no session was up
    std::size_t droppedLong_ = 0;
    // The name of this guest's gateway for coming back to it after a drop (lasting
    // sessions); the gateway side's thread only.
    std::string resume_;
};

bool qemuConnection::qemuGone() {
    std::lock_guard lock(mu_);
    return qemuGone_;
}

bool qemuConnection::pause(platform::duration delay) {
    std::unique_lock lock(mu_);
    return !wake_.wait_for(lock, delay, [&] { return qemuGone_; });
}

bool qemuConnection::keepGatewaySession() {
    qemulink::redialSchedule schedule;
    while (!qemuGone()) {
        dialResult dialled = openSession(opt_, &resume_);
        if (!dialled.session) {
            if (dialled.failure == dialFailure::refused && opt_.tokenFile.empty()) {
                complain(dialled.why + "; start the link with the current token");
                qemu_.close();
                return false;
            }
            const auto delay = schedule.next();
            complain(dialled.why + "; trying again in " +
                     std::to_string(
                         std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()) +
                     " ms");
            if (!pause(delay)) {
                break;
            }
            continue;
        }
        schedule.reset();
        {
            std::lock_guard lock(mu_);
            if (qemuGone_) {
                dialled.session->close();
                break;
            }
            // Under the lock, so that nothing QEMU sends meanwhile overtakes them.
            for (const byteVector& frame : held_) {
                (void)dialled.session->sendFrame(frame);
            }
            held_.clear();
            session_ = dialled.session;
        }
        const bool sessionDropped = relayToQEMU(*dialled.session);
        {
            std::lock_guard lock(mu_);
            session_.reset();
        }
        dialled.session->close();
        if (!sessionDropped) {
            break;
        }
        if (!qemuGone()) {
            say("the gateway ended the session; dialling it again");
        }
    }
    return true;
}

bool qemuConnection::relayToQEMU(toolkit::wsClient& session) {
    const qemulink::frameSource source{
        [&]() -> platform::result<byteVector> {
            for (;;) {
                auto frame = session.receiveFrame(platform::now() + receivePeriod);
                if (frame || frame.error().kind() != platform::errorKind::timeout) {
                    return frame;
                }
            }
        },
        [&] { return session.takeBufferedFrame(); }};
    if (qemulink::relayToQEMU(
            source, qemu_, [&](qemulink::byteView frame) { toQEMU_.count(frame); },
            writesToQEMU_) == qemulink::relayEnd::writeFailed) {
        // QEMU is gone: its reading side ends on the closed stream.
        qemu_.close();
        return false;
    }
    return true;
}

void qemuConnection::sendToGateway(const byteVector& frame) {
    toGateway_.count(frame);
    std::shared_ptr<toolkit::wsClient> session;
    {
        std::lock_guard lock(mu_);
        session = session_;
        if (!session) {
            if (held_.size() < heldFramesLimit) {
                held_.push_back(frame);
            } else {
                ++droppedOffline_;
            }
            return;
        }
    }
    if (session->sendFrame(frame)) {
        // A broken session: closing it ends the gateway side's receive, which dials again.
        session->close();
    }
}

platform::error qemuConnection::relayFromQEMU() {
    qemulink::streamDecoder decoder([&](const byteVector& frame) { sendToGateway(frame); });
    std::vector<std::uint8_t> chunk(qemuReadChunk);
    platform::error ended;
    for (;;) {
        auto got = qemu_.read(chunk);
        if (!got) {
            ended = got.error();
            break;
        }
        if (auto err = decoder.feed(qemulink::byteView(std::span(chunk.data(), *got)))) {
            ended = err;
            break;
        }
    }
    droppedLong_ = decoder.dropped();
    std::shared_ptr<toolkit::wsClient> session;
    {
        std::lock_guard lock(mu_);
        qemuGone_ = true;
        session = session_;
    }
    wake_.notify_all();
    if (session) {
        session->close();
    }
    qemu_.close();
    return ended;
}

void qemuConnection::printSummary() const {
    say("From QEMU to the gateway: " + toGateway_.summary());
    say("From the gateway to QEMU: " + toQEMU_.summary() + " in " + std::to_string(writesToQEMU_) +
        " writes");
    if (droppedOffline_ != 0) {
        say(std::to_string(droppedOffline_) +
            " frame(s) from QEMU were dropped while the gateway was not connected");
    }
    if (droppedLong_ != 0) {
        say(std::to_string(droppedLong_) + " frame(s) longer than " +
            std::to_string(qemulink::longestRelayedFrame) + " bytes were dropped");
    }
}

// Serves one QEMU connection to its end; false when the link must stop.
bool serveQEMU(const options& opt, platform::tcpStream& qemu) {
    qemuConnection connection(opt, qemu);
    std::atomic<bool> keepGoing = true;
    std::thread gatewaySide([&] { keepGoing = connection.keepGatewaySession(); });
    const platform::error ended = connection.relayFromQEMU();
    gatewaySide.join();
    connection.printSummary();
    if (ended.kind() == platform::errorKind::endOfStream) {
        say("QEMU closed the link");
    } else if (keepGoing) {
        complain("QEMU connection ended: " + ended.text());
    }
    return keepGoing;
}

// ---- The process -----------------------------------------------------------------------

int run(const options& opt) {
    auto listener = platform::listenTCP(opt.listen.address, opt.listen.port);
    if (!listener) {
        complain("cannot listen on " + formatEndpoint(opt.listen) + ": " + listener.error().text());
        return exitFailed;
    }
    if (!checkGatewayAtStart(opt)) {
        return exitFailed;
    }
    qemulink::endpoint bound = opt.listen;
    bound.port = (*listener)->port();
    for (;;) {
        say("Waiting for QEMU on " + formatEndpoint(bound));
        auto qemu = (*listener)->accept();
        if (!qemu) {
            complain("accept failed: " + qemu.error().text());
            return exitFailed;
        }
        say("QEMU connected");
        if (!serveQEMU(opt, **qemu)) {
            return exitFailed;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    options opt;
    if (auto status = parseOptions(argc, argv, opt)) {
        return *status;
    }
    return run(opt);
}
