// The gateway service: the HTTP handler of the one endpoint and the registry of live
// gateways. handle() upgrades /bridge to a WebSocket, waits for the client's token, creates
// and registers the client's gateway and then feeds it one Ethernet frame per binary
// message until the client goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bridge/extensions.h"
#include "bridge/forwards.h"
#include "bridge/guest_limit.h"
#include "bridge/http_server.h"
#include "bridge/signed_token.h"
#include "bridge/web_policy.h"
#include "bridge/websocket.h"
#include "netcore/gateway.h"
#include "netcore/notice.h"

namespace veskar::bridge {

inline constexpr std::string_view upgradePath = "/bridge";
// With answerHealth: where a load balancer asks whether this gateway takes guests.
inline constexpr std::string_view healthPath = "/healthz";
inline constexpr std::size_t helloLimit = 300;
// The answer to an upgrade while every guest seat is taken (status 503).
inline constexpr std::string_view tooManyGuestsText =
    "VESKAR gateway: as many guests as it serves at once; try again later.";
// The close code and reason sent instead of the ready message to a hello that found the
// last seat taken meanwhile (1013: try again later).
inline constexpr std::uint16_t tryAgainLaterCode = 1013;
inline constexpr std::string_view tooManyGuestsReason = "too many guests";
// A lasting session's link gets a WebSocket ping once the client has sent nothing for this
// long, well inside the 60 s after which common reverse proxies cut a quiet connection...
inline constexpr platform::duration wsPingInterval = std::chrono::seconds(25);
// ...and is closed, its gateway with it, when this many pings in a row found no answer (nor
// any other message) within an interval each.
inline constexpr int wsPingsUnanswered = 3;
// A lasting session's gateway outlives its link by this much, for the client to come back to
// (resumeMember); then it closes, and its sessions with it.
inline constexpr platform::duration lastingResumeGrace = std::chrono::seconds(60);

// The client's first message: {"token": "..."}, perhaps with requests of the extensions
// (extensions.h).
struct helloMessage {
    std::string token;
    // The string of the last top-level member named exactly tcpMember; none when there is
    // no such member or the last one is not a string.
    std::optional<std::string> tcp;
    // The same for sessionsMember, except that a value other than a string counts too, as
    // the empty string: a malformed request, answered with the basic sessions.
    std::optional<std::string> sessions{};
    // The string of the last top-level resumeMember, as for tcp.
    std::optional<std::string> resume{};
    // The entries of the last top-level member named exactly forwardMember, each a string or
    // none (any other JSON value); one such none when the member is not an array.
    std::optional<std::vector<std::optional<std::string>>> forwards{};
};
// None when the text is not a JSON object whose last member named token (in any letter
// case) is a string, or has anything but white space behind the object.
std::optional<helloMessage> parseHello(std::string_view text);

// What a hello is granted, and the answer to it for the ready message (none: the hello did
// not ask, and the ready message is the basic one).
struct grant {
    sessionOptions options;
    std::optional<std::string> tcp;
    std::optional<std::string> sessions;
    std::optional<std::string> resume;  // the gateway asked for, with lasting sessions only
};
grant grantFor(const helloMessage& hello);

// The answer to an accepted hello.
struct readyMessage {
    std::string type = "ready";
    std::string gateway;
    std::string guest;
    std::string mask;
    std::string dns;
    bool allowPrivate = false;
    // Only in answer to a hello that asked (extensions.h): the TCP the session has, and
    // whether its sessions are lasting ones.
    std::optional<std::string> tcp;
    std::optional<std::string> sessions;
    std::optional<std::string> resume;  // the name of a lasting session's gateway
    // Only in answer to a hello that listed forwards: what became of each.
    std::optional<std::vector<forwardOutcome>> forwards;

    static readyMessage forPlan(bool allowPrivate);
    // Compact JSON, members in the order above; tcp, sessions, resume and forwards, when set,
    // under the names tcpMember, sessionsMember, resumeMember and forwardMember, each forward
    // as an object with "forward" (the entry as written, null when not a string) and either
    // "port" (bound) or "refused" (why not).
    std::string json() const;
};

// Makes the gateway of a client whose hello was accepted, with its send callback and what
// its hello was granted. The bridge knows the core only; the program decides what a gateway
// is made of.
using gatewayFactory = std::function<std::shared_ptr<netcore::gateway>(
    netcore::gateway::sendCallback send, bool allowPrivate, const sessionOptions& options)>;

class gatewayService {
  public:
    gatewayService(std::string token, bool allowPrivate, gatewayFactory makeGateway);

    // The HTTP handler for every request. For a WebSocket session it returns only when the
    // session has ended.
    void handle(httpExchange& exchange);
    // Empties the registry and closes every gateway that was in it. Running sessions go on
    // until their clients leave.
    void close();

    const std::string token;
    const bool allowPrivate;
    std::mutex mu;  // guards active
    std::unordered_set<std::shared_ptr<netcore::gateway>> active;

    // The gateways registered at this moment, copied under the registry lock so that the
    // caller can work on them without it (a gateway's own lock must never be taken while
    // the registry lock is held).
    std::vector<std::shared_ptr<netcore::gateway>> registeredGateways();

    // Guests served at once (--max-guests); unbounded unless the program sets it before the
    // first session.
    std::shared_ptr<guestLimit> guests = guestLimit::create(SIZE_MAX);

    // Time from the handshake to the accepted hello; tests shorten it.
    platform::duration helloTimeLimit = std::chrono::seconds(12);

    // Told of every rejected hello, with the reason (--verbose); the client is told nothing
    // either way. Set before the first session.
    netcore::noticeFunction notice;

    // Set before the first session (--token-secret): a hello must carry a token signed with
    // this secret and not yet expired, and token is not accepted.
    std::shared_ptr<const signedTokens> signedHellos;
    // With signedHellos: told when a session with a signed token begins and ends, with the
    // token's identifier and the client's address, so that the operator's log ties a
    // session to the visitor.
    std::function<void(std::string_view line)> sessionLog;
    // Set before the first session (--allowed-origin): an upgrade whose Origin is not listed
    // is refused with 403 before the handshake.
    std::shared_ptr<const originList> allowedOrigins;
    // Set before the first session (--healthz): GET and HEAD of healthPath are answered, 200
    // while the gateway takes guests (it has not begun to stop, and a seat is free) and 503
    // otherwise, instead of 404.
    bool answerHealth = false;
    // The stop has begun: health answers say so from now on.
    void beginStop() { stopping_ = true; }

    // Set before the first session (--forward-ports): the host ports that clients' hellos may
    // forward to their guests; none: every forward is refused as not allowed. The listeners
    // come from forwardListen, the UDP sockets from forwardBindUDP (tests replace them).
    std::optional<forwardPolicy> forwarding;
    listenFunction forwardListen = platform::listenTCP;
    bindUDPFunction forwardBindUDP = platform::bindUDP;

    // The ping interval of lasting sessions' links (--ws-ping); zero: no pings. Set before
    // the first session.
    platform::duration pingInterval = wsPingInterval;
    // One pass over the links of lasting sessions, from the maintenance tick (one pass at a
    // time): pings the quiet ones, closes those that have not answered, and closes the
    // gateways whose links went more than lastingResumeGrace ago.
    void pingPass(platform::timePoint now);
    // How long a lasting session's gateway waits for its client to come back; tests shorten it.
    platform::duration resumeGrace = lastingResumeGrace;

  private:
    // A session: the hello, the ready message, then frames until the client goes.
    void runSession(takenConnection taken);
    // Reads up to the hello and, when it carries the token, makes the client's gateway with
    // what the hello is granted (kept in granted, for the ready message), the token's
    // identifier (id) and the guest's seat; null when the session must end.
    std::shared_ptr<netcore::gateway> awaitHello(takenConnection& taken,
                                                 const std::shared_ptr<wsPeer>& peer,
                                                 wsFrame& frame, grant& granted, std::string& id,
                                                 std::optional<guestSeat>& seat,
                                                 std::optional<helloMessage>& hello,
                                                 std::string& name);
    // Hands every binary message to the gateway until the client goes or breaks the rules.
    void pumpFrames(takenConnection& taken, wsPeer& peer, netcore::gateway& gateway, wsFrame& frame,
                    std::atomic<std::uint64_t>* heard);
    // Whether a presented token opens a session; id is the signed token's identifier.
    bool accepts(std::string_view presented, std::string& id) const;

    void rejectHello(std::string_view why) const;

    void answerHealthCheck(httpExchange& exchange);

    // A lasting session's link as the ping pass sees it. messages is counted by the session's
    // reader; the rest belongs to the pass.
    struct linkWatch {
        std::shared_ptr<wsPeer> peer;
        std::atomic<std::uint64_t> messages{0};  // every message read, pongs included
        std::uint64_t seen = 0;                  // messages at the last pass that saw a change
        platform::timePoint quietSince{};
        int pings = 0;  // sent since the client was last heard
    };
    std::unordered_set<std::shared_ptr<linkWatch>> watched_;  // guarded by mu

    // Where a lasting session's gateway sends its frames: the link it has now, or none while
    // its client is away (the frames are then lost, as on a line that is down).
    class linkSlot {
      public:
        platform::error write(byteView frame);
        void attach(std::shared_ptr<wsPeer> peer);

      private:
        std::mutex mu_;
        std::shared_ptr<wsPeer> peer_;
    };
    // A lasting session's gateway by its name, while a client may still come back to it.
    struct resumable {
        std::shared_ptr<netcore::gateway> gateway;
        std::shared_ptr<linkSlot> slot;
        std::string identity;           // the token, or the signed token's identifier
        std::shared_ptr<wsPeer> owner;  // the link whose session runs it; none while away
        platform::timePoint until{};    // while away: closed after this
        std::optional<guestSeat> seat;  // while away: the guest's seat, still taken
    };
    std::unordered_map<std::string, resumable> resumable_;  // guarded by mu
    // The gateway of a lasting session: the one named by the hello when it may be resumed
    // (its old link, if still there, is closed), otherwise a new one; name is set to its name.
    std::shared_ptr<netcore::gateway> lastingGateway(const std::shared_ptr<wsPeer>& peer,
                                                     const helloMessage& hello,
                                                     const std::string& id, grant& granted,
                                                     std::string& name);
    // After a lasting session's link went: true when the gateway must close now (it could
    // not be kept), false when it waits for its client or another link has taken it over.
    // A gateway that waits keeps the session's seat.
    bool leaveLasting(const std::string& name, const std::shared_ptr<wsPeer>& peer,
                      std::optional<guestSeat>& seat);

    const gatewayFactory makeGateway_;
    std::atomic<bool> stopping_ = false;
};

}  // namespace veskar::bridge
