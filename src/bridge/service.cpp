// The upgrade endpoint, the WebSocket session of one client and the registry of live
// gateways.
#include "bridge/service.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "netcore/text.h"

namespace veskar::bridge {
namespace {

constexpr std::string_view notFoundText = "VESKAR gateway: WebSocket transport only.";
constexpr std::string_view invalidKeyText = "Invalid key";
constexpr std::string_view noUpgradeText = "No WebSocket upgrade support";
constexpr std::string_view originRefusedText = "VESKAR gateway: origin not allowed.";
constexpr std::string_view notTakingGuestsText = "VESKAR gateway: not taking guests.";
constexpr std::string_view takingGuestsText = "ok\n";

// Whether a member name is "token" without regard to letter case. Besides the ASCII
// letters, Unicode case folding maps one more character onto a letter of the name: the
// Kelvin sign U+212A folds to k.
bool isTokenName(std::string_view name) {
    constexpr std::string_view wanted = "token";
    constexpr std::string_view kelvinSign = "\xE2\x84\xAA";
    std::size_t at = 0;
    for (char letter : wanted) {
        if (at < name.size() && netcore::asciiLower(name[at]) == letter) {
            ++at;
        } else if (letter == 'k' && name.substr(at, kelvinSign.size()) == kelvinSign) {
            at += kelvinSign.size();
        } else {
            return false;
        }
    }
    return at == name.size();
}

// Walks the hello in document order, so that the last member named token wins even when
// duplicates differ in letter case.
class helloReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    std::optional<std::string> token;
    std::optional<std::string> tcp;
    std::optional<std::string> sessions;
    std::optional<std::string> resume;
    std::optional<std::vector<std::optional<std::string>>> forwards;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t& value) override {
        if (depth_ == 0) {
            return false;
        }
        if (depth_ == 1 && tokenNext_) {
            token = value;
        }
        if (depth_ == 1 && tcpNext_) {
            tcp = value;
        }
        if (depth_ == 1 && sessionsNext_) {
            sessions = value;
        }
        if (depth_ == 1 && resumeNext_) {
            resume = value;
        }
        if (depth_ == 1 && forwardNext_) {
            forwards.emplace(1);  // not an array: one malformed entry
        }
        if (depth_ == 2 && forwardList_) {
            forwards->push_back(value);
        }
        tokenNext_ = false;
        tcpNext_ = false;
        sessionsNext_ = false;
        resumeNext_ = false;
        forwardNext_ = false;
        return true;
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& name) override {
        if (depth_ == 1) {
            tokenNext_ = isTokenName(name);
            tcpNext_ = name == tcpMember;
            sessionsNext_ = name == sessionsMember;
            resumeNext_ = name == resumeMember;
            forwardNext_ = name == forwardMember;
        }
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    // A value other than a string: fine for other members, wrong for the token and for the
    // whole document.
    bool scalar() {
        if (depth_ == 0 || (depth_ == 1 && tokenNext_)) {
            return false;
        }
        forwardEntry();
        notRequest();
        return true;
    }
    bool open(bool object) {
        if ((depth_ == 0 && !object) || (depth_ == 1 && tokenNext_)) {
            return false;
        }
        if (depth_ == 1 && forwardNext_ && !object) {
            forwards.emplace();
            forwardList_ = true;
            forwardNext_ = false;
        }
        forwardEntry();
        notRequest();
        tokenNext_ = false;
        ++depth_;
        return true;
    }
    // A value other than a string under the request's name: like any unknown member, it
    // asks for nothing, and it cancels an earlier one (the last member counts).
    // The sessions request counts even so, as a malformed one.
    void notRequest() {
        if (depth_ == 1 && tcpNext_) {
            tcp.reset();
        }
        if (depth_ == 1 && sessionsNext_) {
            sessions = std::string();
        }
        if (depth_ == 1 && resumeNext_) {
            resume.reset();
        }
        if (depth_ == 1 && forwardNext_) {
            forwards.emplace(1);
        }
        tcpNext_ = false;
        sessionsNext_ = false;
        resumeNext_ = false;
        forwardNext_ = false;
    }
    // A value other than a string inside the forward list: one malformed entry.
    void forwardEntry() {
        if (depth_ == 2 && forwardList_) {
            forwards->emplace_back();
        }
    }
    bool close() {
        --depth_;
        if (depth_ == 1) {
            forwardList_ = false;
        }
        return true;
    }

    int depth_ = 0;
    bool tokenNext_ = false;     // the member being read at the top level is named token
    bool tcpNext_ = false;       // ... is named tcpMember
    bool sessionsNext_ = false;  // ... is named sessionsMember
    bool resumeNext_ = false;    // ... is named resumeMember
    bool forwardNext_ = false;   // ... is named forwardMember
    bool forwardList_ = false;   // the array of that member is being read
};

std::string clientText(const std::string& client) {
    return client.empty() ? std::string() : " from " + client;
}

bool isBridgeUpgrade(const httpRequest& request) {
    if (request.path != upgradePath) {
        return false;
    }
    const auto upgrade = request.header("Upgrade");
    if (!upgrade || netcore::asciiLower(*upgrade) != "websocket") {
        return false;
    }
    const auto connection = request.header("Connection");
    if (!connection || netcore::asciiLower(*connection).find("upgrade") == std::string::npos) {
        return false;
    }
    const auto key = request.header("Sec-WebSocket-Key");
    if (!key || key->empty()) {
        return false;
    }
    return request.method == "GET";
}

}  // namespace

std::optional<helloMessage> parseHello(std::string_view text) {
    helloReader reader;
    bool parsed = false;
    try {
        // Strict: anything but white space behind the object is an error.
        parsed =
            nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
    } catch (...) {
        parsed = false;
    }
    if (!parsed || !reader.token) {
        return std::nullopt;
    }
    return helloMessage{std::move(*reader.token), std::move(reader.tcp), std::move(reader.sessions),
                        std::move(reader.resume), std::move(reader.forwards)};
}

grant grantFor(const helloMessage& hello) {
    grant out;
    if (hello.tcp) {
        out.options.windowedTCP = *hello.tcp == tcpWindowed;
        out.tcp = std::string(out.options.windowedTCP ? tcpWindowed : tcpStopAndWait);
    }
    if (hello.sessions) {
        out.options.lasting = *hello.sessions == sessionsLasting;
        out.sessions = std::string(out.options.lasting ? sessionsLasting : sessionsBasic);
        if (out.options.lasting) {
            out.resume = hello.resume;
        }
    }
    return out;
}

readyMessage readyMessage::forPlan(bool allowPrivate) {
    readyMessage ready;
    ready.gateway = netcore::dotted(netcore::gatewayIP);
    ready.guest = netcore::dotted(netcore::guestIP);
    ready.mask = netcore::dotted(netcore::guestMask);
    ready.dns = netcore::dotted(netcore::dnsServerIP);
    ready.allowPrivate = allowPrivate;
    return ready;
}

std::string readyMessage::json() const {
    nlohmann::ordered_json out;
    out["type"] = type;
    out["gateway"] = gateway;
    out["guest"] = guest;
    out["mask"] = mask;
    out["dns"] = dns;
    out["allowPrivate"] = allowPrivate;
    if (tcp) {
        out[std::string(tcpMember)] = *tcp;
    }
    if (sessions) {
        out[std::string(sessionsMember)] = *sessions;
    }
    if (resume) {
        out[std::string(resumeMember)] = *resume;
    }
    if (forwards) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const forwardOutcome& outcome : *forwards) {
            nlohmann::ordered_json entry;
            entry["forward"] = outcome.asked ? nlohmann::ordered_json(*outcome.asked) : nullptr;
            if (outcome.port) {
                entry["port"] = *outcome.port;
            } else {
                entry["refused"] = outcome.refused;
            }
            list.push_back(std::move(entry));
        }
        out[std::string(forwardMember)] = std::move(list);
    }
    return out.dump();
}

gatewayService::gatewayService(std::string token, bool allowPrivate, gatewayFactory makeGateway)
    : token(std::move(token)), allowPrivate(allowPrivate), makeGateway_(std::move(makeGateway)) {}

void gatewayService::answerHealthCheck(httpExchange& exchange) {
    // A balancer sends the next visitor elsewhere while every seat is taken, as the upgrade
    // itself would be refused here.
    const bool taking = !stopping_ && !guests->full();
    if (!taking) {
        exchange.respondError(statusServiceUnavailable, notTakingGuestsText);
        return;
    }
    const httpHeader headers[] = {{"Content-Type", "text/plain; charset=utf-8"},
                                  {"Cache-Control", "no-store"}};
    if (!exchange.respond(statusOK, headers, takingGuestsText.size())) {
        (void)exchange.body(netcore::asBytes(takingGuestsText));
    }
}

void gatewayService::handle(httpExchange& exchange) {
    const httpRequest& request = exchange.request();
    if (answerHealth && request.path == healthPath &&
        (request.method == "GET" || request.method == "HEAD")) {
        answerHealthCheck(exchange);
        return;
    }
    if (!isBridgeUpgrade(request)) {
        exchange.respondError(statusNotFound, notFoundText);
        return;
    }
    const std::string key(*request.header("Sec-WebSocket-Key"));
    if (!validKey(key)) {
        exchange.respondError(statusBadRequest, invalidKeyText);
        return;
    }
    if (allowedOrigins && !allowedOrigins->allows(request.header("Origin"))) {
        exchange.respondError(statusForbidden, originRefusedText);
        return;
    }
    // Refused before the handshake, so that a client can tell it from a wrong token.
    if (guests->full()) {
        if (notice) {
            notice(netcore::noticeKind::rejectedHello,
                   "upgrade refused: " + std::to_string(guests->most()) +
                       " guests are served already (--max-guests)");
        }
        exchange.respondError(statusServiceUnavailable, tooManyGuestsText);
        return;
    }
    if (!exchange.canTakeOver()) {
        exchange.respondError(statusServerError, noUpgradeText);
        return;
    }
    auto taken = exchange.takeover();
    if (!taken) {
        return;
    }
    taken->writer->write(switchingProtocols(key));
    if (taken->writer->flush()) {
        taken->conn->close();
        return;
    }
    taken->slot.progress();  // the upgrade is a step towards a session
    taken->client = request.client;
    runSession(std::move(*taken));
}

namespace {

// Reads the next message that is not a ping or a pong, answering pings on the way; false
// when the session must end (a read error, a refused frame, a close message). heard, when
// given, counts every message read.
bool nextMessage(bufferedReader& reader, wsPeer& peer, wsFrame& frame,
                 std::atomic<std::uint64_t>* heard = nullptr) {
    for (;;) {
        if (readWS(reader, frame) || frame.opcode == wsClose) {
            return false;
        }
        if (heard) {
            heard->fetch_add(1, std::memory_order_relaxed);
        }
        if (frame.opcode == wsPing) {
            // A pong that cannot be written is not an error of its own: a broken connection
            // shows at the next read, which ends the session.
            (void)peer.write(wsPong, frame.payload);
            continue;
        }
        if (frame.opcode != wsPong) {
            return true;
        }
    }
}

}  // namespace

void gatewayService::rejectHello(std::string_view why) const {
    if (notice) {
        notice(netcore::noticeKind::rejectedHello, "hello rejected: " + std::string(why));
    }
}

std::shared_ptr<netcore::gateway> gatewayService::awaitHello(
    takenConnection& taken, const std::shared_ptr<wsPeer>& peer, wsFrame& frame, grant& granted,
    std::string& id, std::optional<guestSeat>& seat, std::optional<helloMessage>& hello,
    std::string& name) {
    // One deadline for everything up to the accepted hello; pings do not extend it.
    const platform::timePoint deadline = platform::now() + helloTimeLimit;
    taken.conn->setReadDeadline(deadline);
    if (!nextMessage(*taken.reader, *peer, frame)) {
        if (platform::now() >= deadline) {
            rejectHello(
                "none within " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(helloTimeLimit).count()) +
                " s of the handshake");
        } else {
            rejectHello("the connection ended, or broke the WebSocket framing, before it");
        }
        return nullptr;
    }
    // The first message must be the hello: one short text message carrying the token.
    if (frame.opcode != wsText) {
        rejectHello(
            "the first message is not text; a client sends the hello before any "
            "frame (v86's own relay_url does not: attach it with bridge.js)");
        return nullptr;
    }
    if (frame.payload.size() > helloLimit) {
        rejectHello("longer than " + std::to_string(helloLimit) + " bytes");
        return nullptr;
    }
    const std::string_view text = netcore::asText(frame.payload);
    hello = parseHello(text);
    if (!hello) {
        rejectHello("not a JSON object with a string member \"token\"");
        return nullptr;
    }
    if (!accepts(hello->token, id)) {
        // The client is told nothing, and the log says the same whatever was wrong with it.
        rejectHello(signedHellos
                        ? "wrong token; a token must be signed with the secret of "
                          "--token-secret and not yet expired"
                        : "wrong token; the gateway makes a new one at every start: copy it "
                          "from the latest \"Connection token:\" line");
        return nullptr;
    }
    seat = guests->take();
    if (!seat) {
        rejectHello("the last of " + std::to_string(guests->most()) +
                    " guest seats was taken since the upgrade (--max-guests)");
        std::string close{static_cast<char>(tryAgainLaterCode >> 8),
                          static_cast<char>(tryAgainLaterCode & 0xFF)};
        close += tooManyGuestsReason;
        (void)peer->write(wsClose, byteView(netcore::asBytes(close)));
        return nullptr;
    }
    // Authenticated: from here on the connection is a guest's session and no longer
    // counts against the bound on connections still to prove themselves.
    taken.slot.release();
    granted = grantFor(*hello);
    if (granted.options.lasting) {
        return lastingGateway(peer, *hello, id, granted, name);
    }
    return makeGateway_([peer](byteView ethernet) { return peer->write(wsBinary, ethernet); },
                        allowPrivate, granted.options);
}

platform::error gatewayService::linkSlot::write(byteView frame) {
    std::shared_ptr<wsPeer> peer;
    {
        std::lock_guard lock(mu_);
        peer = peer_;
    }
    if (!peer) {
        return platform::error(platform::errorKind::closed, "the client is away");
    }
    return peer->write(wsBinary, frame);
}

void gatewayService::linkSlot::attach(std::shared_ptr<wsPeer> peer) {
    std::lock_guard lock(mu_);
    peer_ = std::move(peer);
}

std::shared_ptr<netcore::gateway> gatewayService::lastingGateway(
    const std::shared_ptr<wsPeer>& peer, const helloMessage& hello, const std::string& id,
    grant& granted, std::string& name) {
    const std::string identity = signedHellos ? id : hello.token;
    std::shared_ptr<wsPeer> previous;
    std::shared_ptr<netcore::gateway> gateway;
    {
        std::lock_guard lock(mu);
        auto found = granted.resume ? resumable_.find(*granted.resume) : resumable_.end();
        // Every gateway in the table is open: one leaves it before it closes.
        if (found != resumable_.end() && tokensEqual(found->second.identity, identity)) {
            resumable& kept = found->second;
            previous = std::exchange(kept.owner, peer);
            kept.slot->attach(peer);
            kept.seat.reset();  // the coming session holds the guest's seat now
            name = found->first;
            gateway = kept.gateway;
        }
    }
    if (gateway) {
        if (previous) {
            previous->close();  // a link the client left without the gateway noticing
        }
        granted.resume = name;
        return gateway;
    }
    std::array<std::uint8_t, 16> bytes{};
    if (platform::secureRandom(bytes)) {
        // Without an unguessable name the gateway cannot be offered for resuming.
        granted.resume.reset();
        name.clear();
        return makeGateway_([peer](byteView ethernet) { return peer->write(wsBinary, ethernet); },
                            allowPrivate, granted.options);
    }
    name.clear();
    for (const std::uint8_t byte : bytes) {
        constexpr std::string_view hex = "0123456789abcdef";
        name.push_back(hex[byte >> 4]);
        name.push_back(hex[byte & 0x0F]);
    }
    auto slot = std::make_shared<linkSlot>();
    slot->attach(peer);
    gateway = makeGateway_([slot](byteView ethernet) { return slot->write(ethernet); },
                           allowPrivate, granted.options);
    if (gateway) {
        std::lock_guard lock(mu);
        resumable_[name] = resumable{gateway, slot, identity, peer, {}, std::nullopt};
    }
    granted.resume = name;
    return gateway;
}

bool gatewayService::leaveLasting(const std::string& name, const std::shared_ptr<wsPeer>& peer,
                                  std::optional<guestSeat>& seat) {
    std::lock_guard lock(mu);
    auto found = resumable_.find(name);
    if (found == resumable_.end()) {
        return true;  // the service closed meanwhile
    }
    resumable& kept = found->second;
    if (kept.owner != peer) {
        return false;  // another link took the gateway over
    }
    kept.owner.reset();
    kept.slot->attach(nullptr);
    kept.until = platform::now() + resumeGrace;
    kept.seat = std::move(seat);
    return false;
}

bool gatewayService::accepts(std::string_view presented, std::string& id) const {
    if (!signedHellos) {
        return tokensEqual(presented, token);
    }
    tokenCheck checked = signedHellos->check(presented);
    if (checked.verdict != tokenVerdict::good) {
        return false;
    }
    id = std::move(checked.id);
    return true;
}

void gatewayService::pumpFrames(takenConnection& taken, wsPeer& peer, netcore::gateway& gateway,
                                wsFrame& frame, std::atomic<std::uint64_t>* heard) {
    taken.conn->setReadDeadline(std::nullopt);
    // Only Ethernet frames travel after the hello.
    while (nextMessage(*taken.reader, peer, frame, heard) && frame.opcode == wsBinary) {
        // What the gateway sends in answer to one frame (a window of segments that an
        // acknowledgement opens, say) leaves in one write, so that it reaches the guest
        // together instead of a frame at a time.
        peer.gather();
        gateway.frame(frame.payload);
        (void)peer.flush();  // a failed write has closed the connection: the read ends
    }
}

void gatewayService::runSession(takenConnection taken) {
    auto peer = std::make_shared<wsPeer>(taken.conn);
    wsFrame frame;  // one buffer for every message of the session
    grant granted;
    std::string id;
    std::optional<guestSeat> seat;  // held until the gateway has left the registry
    std::optional<helloMessage> hello;
    std::string name;  // a lasting session's gateway's, when it has one
    std::shared_ptr<netcore::gateway> gateway =
        awaitHello(taken, peer, frame, granted, id, seat, hello, name);
    if (gateway) {
        if (sessionLog && !id.empty()) {
            sessionLog("session " + id + clientText(taken.client) + " began");
        }
        std::shared_ptr<linkWatch> watch;
        if (granted.options.lasting && pingInterval > platform::duration::zero()) {
            watch = std::make_shared<linkWatch>();
            watch->peer = peer;
            watch->quietSince = platform::now();
        }
        {
            std::lock_guard lock(mu);
            active.insert(gateway);
            if (watch) {
                watched_.insert(watch);
            }
        }
        // Registered before the ready message, so a tick in between already sweeps it.
        readyMessage answer = readyMessage::forPlan(allowPrivate);
        answer.tcp = granted.tcp;
        answer.sessions = granted.sessions;
        answer.resume = granted.resume;
        // The forwards live exactly as long as the session: bound before the ready message
        // says what was bound, closed the moment the session ends, however it ends.
        std::shared_ptr<forwardTable> forwards;
        if (hello->forwards) {
            forwards = forwardTable::open(*hello->forwards, forwarding, gateway, forwardListen,
                                          forwardBindUDP);
            answer.forwards = forwards->outcomes();
        }
        const std::string ready = answer.json();
        if (!peer->write(wsText, byteView(netcore::asBytes(ready)))) {
            pumpFrames(taken, *peer, *gateway, frame, watch ? &watch->messages : nullptr);
        }
        if (forwards) {
            forwards->close();
        }
        // A lasting session's gateway waits for its client (it stays registered, and so
        // swept, and keeps the guest's seat); any other closes. Gateway first, registry
        // second (never both locks at once), connection last.
        const bool closing = name.empty() || leaveLasting(name, peer, seat);
        if (closing) {
            gateway->close();
        }
        {
            std::lock_guard lock(mu);
            if (closing) {
                active.erase(gateway);
            }
            if (watch) {
                watched_.erase(watch);
            }
        }
        if (sessionLog && !id.empty()) {
            sessionLog("session " + id + clientText(taken.client) + " ended");
        }
    }
    peer->close();
}

std::vector<std::shared_ptr<netcore::gateway>> gatewayService::registeredGateways() {
    std::lock_guard lock(mu);
    return {active.begin(), active.end()};
}

void gatewayService::pingPass(platform::timePoint now) {
    std::vector<std::shared_ptr<linkWatch>> links;
    std::vector<std::shared_ptr<netcore::gateway>> expired;
    {
        std::lock_guard lock(mu);
        links.assign(watched_.begin(), watched_.end());
        for (auto it = resumable_.begin(); it != resumable_.end();) {
            if (!it->second.owner && now > it->second.until) {
                expired.push_back(it->second.gateway);
                active.erase(it->second.gateway);
                it = resumable_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Outside the registry lock, as everywhere: closing takes the gateway's own.
    for (const auto& gateway : expired) {
        gateway->close();
    }
    for (const auto& link : links) {
        const std::uint64_t messages = link->messages.load(std::memory_order_relaxed);
        if (messages != link->seen) {
            link->seen = messages;
            link->quietSince = now;
            link->pings = 0;
            continue;
        }
        // One ping per quiet interval at most, whatever the client does: nothing it sends
        // makes the gateway ping more often.
        if (now - link->quietSince < pingInterval * (link->pings + 1)) {
            continue;
        }
        if (link->pings >= wsPingsUnanswered) {
            if (notice) {
                notice(netcore::noticeKind::droppedSession, "link closed: no answer to " +
                                                                std::to_string(wsPingsUnanswered) +
                                                                " WebSocket pings");
            }
            link->peer->close();  // the session's read fails, and its gateway closes
            continue;
        }
        ++link->pings;
        (void)link->peer->write(wsPing, {});
    }
}

void gatewayService::close() {
    std::unordered_set<std::shared_ptr<netcore::gateway>> closing;
    std::unordered_map<std::string, resumable> kept;
    {
        std::lock_guard lock(mu);
        closing.swap(active);
        kept.swap(resumable_);  // nothing is resumed any more
    }
    for (const auto& gateway : closing) {
        gateway->close();
    }
}

}  // namespace veskar::bridge
