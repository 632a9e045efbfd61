// The forwards of one session: parsing what the client asks, binding what the operator
// allows, the accept task of each bound TCP port and the receive task of each UDP one.
#include "bridge/forwards.h"

#include <charconv>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "netcore/bytes.h"

namespace veskar::bridge {
namespace {

// A decimal number of 1 to 5 digits, nothing else; none beyond 65535.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// An accept that fails for want of descriptors or memory is tried again after this, instead
// of at once in a loop.
constexpr std::chrono::milliseconds acceptBackoff{100};

// Hands every connection the listener accepts to the gateway, until the listener closes or
// the gateway is gone.
void acceptTask(const std::shared_ptr<platform::tcpListener>& listener,
                const std::weak_ptr<netcore::gateway>& gateway, std::uint16_t guestPort) {
    for (;;) {
        auto conn = listener->accept();
        if (!conn) {
            if (conn.error().kind() == platform::errorKind::closed) {
                return;
            }
            std::this_thread::sleep_for(acceptBackoff);
            continue;
        }
        const auto owner = gateway.lock();
        if (!owner) {
            (*conn)->close();
            return;
        }
        const platform::tcpEndpoint client = (*conn)->remote().value_or(platform::tcpEndpoint{});
        if (!owner->forwardTCP(*conn, client, guestPort)) {
            (*conn)->close();
        }
    }
}

// Larger than any datagram that fits the guest's 1500-byte packets, so that a longer one
// arrives as such (and the gateway drops it) instead of cut down to a size that would pass.
constexpr std::size_t datagramBuffer = 2048;

// Hands every datagram the bound socket receives to the gateway with its sender, until the
// socket closes or the gateway is gone. One task per forwarded UDP port, whatever the number
// of senders: the gateway takes each datagram at once, and what the task cannot take in time
// the system drops from the socket's buffer.
void receiveTask(const std::shared_ptr<platform::udpBoundSocket>& socket,
                 const std::weak_ptr<netcore::gateway>& gateway, std::uint16_t guestPort) {
    std::vector<std::uint8_t> buffer(datagramBuffer);
    for (;;) {
        platform::udpEndpoint sender;
        auto got = socket->receiveFrom(buffer, sender, std::nullopt);
        if (!got) {
            const platform::errorKind kind = got.error().kind();
            if (kind == platform::errorKind::closed) {
                return;
            }
            // A report about an earlier answer to some sender says nothing about the socket;
            // any other failure is waited out rather than retried at once in a loop.
            if (kind != platform::errorKind::unreachable) {
                std::this_thread::sleep_for(acceptBackoff);
            }
            continue;
        }
        const auto owner = gateway.lock();
        if (!owner) {
            return;
        }
        owner->forwardUDP(socket, sender, guestPort, netcore::byteView(buffer).sub(0, *got));
    }
}

// Binds a port asked for by number, or the first free one of the range; none when every
// port it may take is in use (the gateway's own port is never taken).
template <class Bound, class Bind>
std::shared_ptr<Bound> bindFirst(const forwardPolicy& policy, std::uint16_t asked,
                                 const Bind& bind) {
    const unsigned from = asked != 0 ? asked : policy.first;
    const unsigned to = asked != 0 ? asked : policy.last;
    for (unsigned port = from; port <= to; ++port) {
        if (port == policy.gatewayPort) {
            continue;
        }
        if (auto bound = bind(policy.listen, static_cast<std::uint16_t>(port))) {
            return std::move(*bound);
        }
    }
    return nullptr;
}

}  // namespace

std::optional<std::pair<std::uint16_t, std::uint16_t>> parsePortRange(std::string_view text) {
    const auto dash = text.find('-');
    const auto first = parsePort(text.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : parsePort(text.substr(dash + 1));
    if (!first || !last || *first == 0 || *first > *last) {
        return std::nullopt;
    }
    return std::pair{*first, *last};
}

std::optional<forwardRequest> parseForward(std::string_view text) {
    forwardRequest out;
    if (text.starts_with("tcp:")) {
        out.protocol = forwardProtocol::tcp;
    } else if (text.starts_with("udp:")) {
        out.protocol = forwardProtocol::udp;
    } else {
        return std::nullopt;
    }
    text.remove_prefix(4);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto host = parsePort(text.substr(0, colon));
    const auto guest = parsePort(text.substr(colon + 1));
    if (!host || !guest || *guest == 0) {
        return std::nullopt;
    }
    out.host = *host;
    out.guest = *guest;
    return out;
}

std::shared_ptr<forwardTable> forwardTable::open(
    const std::vector<std::optional<std::string>>& asked,
    const std::optional<forwardPolicy>& policy, const std::weak_ptr<netcore::gateway>& gateway,
    const listenFunction& listen, const bindUDPFunction& bindUDP) {
    std::shared_ptr<forwardTable> table(new forwardTable());
    for (std::size_t i = 0; i < asked.size(); ++i) {
        forwardOutcome outcome{asked[i], std::nullopt, ""};
        const auto request = asked[i] ? parseForward(*asked[i]) : std::nullopt;
        auto refuse = [&](std::string_view why) {
            outcome.refused = std::string(why);
            table->outcomes_.push_back(outcome);
        };
        if (!request) {
            refuse(refusedMalformed);
            continue;
        }
        if (!policy) {
            refuse(refusedNotAllowed);
            continue;
        }
        if (i >= forwardLimit) {
            refuse(refusedTooMany);
            continue;
        }
        if (request->host != 0 && (request->host < policy->first || request->host > policy->last)) {
            refuse(refusedOutOfRange);
            continue;
        }
        // Serves the bound port with its task and keeps it in the table's list, or refuses.
        auto serve = [&](auto bound, auto& list, auto task) {
            if (!bound) {
                refuse(refusedInUse);
                return;
            }
            const std::uint16_t guestPort = request->guest;
            if (platform::startThread(
                    [bound, gateway, guestPort, task] { task(bound, gateway, guestPort); })) {
                bound->close();
                refuse(refusedTooMany);  // no thread to serve it
                return;
            }
            outcome.port = bound->port();
            table->outcomes_.push_back(outcome);
            std::lock_guard lock(table->mu_);
            list.push_back(std::move(bound));
        };
        if (request->protocol == forwardProtocol::udp) {
            serve(bindFirst<platform::udpBoundSocket>(*policy, request->host, bindUDP),
                  table->udpSockets_, receiveTask);
        } else {
            serve(bindFirst<platform::tcpListener>(*policy, request->host, listen),
                  table->listeners_, acceptTask);
        }
    }
    return table;
}

forwardTable::~forwardTable() {
    close();
}

void forwardTable::close() {
    std::vector<std::shared_ptr<platform::tcpListener>> closing;
    std::vector<std::shared_ptr<platform::udpBoundSocket>> closingUDP;
    {
        std::lock_guard lock(mu_);
        closing.swap(listeners_);
        closingUDP.swap(udpSockets_);
    }
    for (const auto& listener : closing) {
        listener->close();
    }
    for (const auto& socket : closingUDP) {
        socket->close();
    }
}

}  // namespace veskar::bridge
