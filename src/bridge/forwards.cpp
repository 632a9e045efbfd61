// The forwards of one session: parsing what the client asks, binding what the operator
// allows, and the accept task of each bound port.
#include "bridge/forwards.h"

#include <charconv>
#include <chrono>
#include <thread>
#include <utility>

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
    const listenFunction& listen) {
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
        if (request->protocol != forwardProtocol::tcp) {
            refuse(refusedUnsupported);
            continue;
        }
        if (request->host != 0 && (request->host < policy->first || request->host > policy->last)) {
            refuse(refusedOutOfRange);
            continue;
        }
        // A port asked for by number, or the first free one of the range.
        std::shared_ptr<platform::tcpListener> bound;
        const unsigned from = request->host != 0 ? request->host : policy->first;
        const unsigned to = request->host != 0 ? request->host : policy->last;
        for (unsigned port = from; port <= to && !bound; ++port) {
            if (port == policy->gatewayPort) {
                continue;
            }
            if (auto listener = listen(policy->listen, static_cast<std::uint16_t>(port))) {
                bound = std::move(*listener);
            }
        }
        if (!bound) {
            refuse(refusedInUse);
            continue;
        }
        const std::uint16_t guestPort = request->guest;
        if (platform::startThread(
                [bound, gateway, guestPort] { acceptTask(bound, gateway, guestPort); })) {
            bound->close();
            refuse(refusedTooMany);  // no thread to serve it
            continue;
        }
        outcome.port = bound->port();
        table->outcomes_.push_back(outcome);
        std::lock_guard lock(table->mu_);
        table->listeners_.push_back(std::move(bound));
    }
    return table;
}

forwardTable::~forwardTable() {
    close();
}

void forwardTable::close() {
    std::vector<std::shared_ptr<platform::tcpListener>> closing;
    {
        std::lock_guard lock(mu_);
        closing.swap(listeners_);
    }
    for (const auto& listener : closing) {
        listener->close();
    }
}

}  // namespace veskar::bridge
