// Ports forwarded to a guest: the operator's permission, the forwards a client lists in its
// hello, and the host listeners and bound UDP sockets that serve them for as long as the
// client's WebSocket session lasts. Each host connection to such a TCP port goes to the
// client's gateway, which opens a connection to the guest's port for it; each datagram to such
// a UDP port goes to the gateway with its sender, which carries it to the guest's port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netcore/gateway.h"
#include "platform/platform.h"

namespace veskar::bridge {

// A client lists at most this many forwards; the ones after them are refused.
inline constexpr std::size_t forwardLimit = 8;

// What the operator allows (--forward-ports, --forward-bind): host ports first to last on the
// listen address. The gateway's own port is never handed out, even inside the range.
struct forwardPolicy {
    platform::ipv4Address listen{127, 0, 0, 1};
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    std::uint16_t gatewayPort = 0;
};

// "FIRST-LAST" (or one port), 1 to 65535, first at most last; none otherwise.
std::optional<std::pair<std::uint16_t, std::uint16_t>> parsePortRange(std::string_view text);

enum class forwardProtocol { tcp, udp };

// One forward as a client writes it: "tcp:HOST:GUEST" or "udp:HOST:GUEST", HOST 0 for any
// free port of the allowed range, GUEST 1 to 65535.
struct forwardRequest {
    forwardProtocol protocol = forwardProtocol::tcp;
    std::uint16_t host = 0;
    std::uint16_t guest = 0;
};
std::optional<forwardRequest> parseForward(std::string_view text);

// The reasons a forward is refused, as the ready message says them.
inline constexpr std::string_view refusedNotAllowed = "not allowed";
inline constexpr std::string_view refusedInUse = "in use";
inline constexpr std::string_view refusedOutOfRange = "out of range";
inline constexpr std::string_view refusedTooMany = "too many";
inline constexpr std::string_view refusedMalformed = "malformed";

// What became of one listed forward: the host port bound, or why not.
struct forwardOutcome {
    std::optional<std::string> asked;  // the entry as written; none when it was not a string
    std::optional<std::uint16_t> port;
    std::string refused;  // empty when bound

    bool operator==(const forwardOutcome&) const = default;
};

using listenFunction = std::function<platform::result<std::unique_ptr<platform::tcpListener>>(
    const platform::ipv4Address& address, std::uint16_t port)>;
using bindUDPFunction = std::function<platform::result<std::shared_ptr<platform::udpBoundSocket>>(
    const platform::ipv4Address& address, std::uint16_t port)>;

// The forwards of one session. Made before the ready message; close() (or the destructor)
// closes every listener and bound socket at once, which ends their tasks.
class forwardTable {
  public:
    // Binds what the entries ask (an entry that is not a string is none) within the policy;
    // none: the operator allows no forwarding, and every entry is refused as not allowed.
    // TCP ports come from listen, UDP ports from bindUDP: the two protocols' ports are apart,
    // so tcp:N and udp:N may both be bound. Each host connection accepted, and each datagram
    // received, goes to gateway while it lives.
    static std::shared_ptr<forwardTable> open(const std::vector<std::optional<std::string>>& asked,
                                              const std::optional<forwardPolicy>& policy,
                                              const std::weak_ptr<netcore::gateway>& gateway,
                                              const listenFunction& listen = platform::listenTCP,
                                              const bindUDPFunction& bindUDP = platform::bindUDP);
    ~forwardTable();

    const std::vector<forwardOutcome>& outcomes() const { return outcomes_; }
    void close();

  private:
    forwardTable() = default;
    std::vector<forwardOutcome> outcomes_;
    std::mutex mu_;  // guards listeners_ and udpSockets_
    std::vector<std::shared_ptr<platform::tcpListener>> listeners_;
    std::vector<std::shared_ptr<platform::udpBoundSocket>> udpSockets_;
};

}  // namespace veskar::bridge
