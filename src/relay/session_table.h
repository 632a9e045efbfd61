// What the two relays share about their tables of sessions, which both key by sessionKey.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "netcore/bytes.h"
#include "netcore/policy.h"
#include "netcore/types.h"
#include "platform/platform.h"

namespace veskar::relay {

template <class Session>
using sessionTable =
    std::unordered_map<netcore::sessionKey, std::shared_ptr<Session>, netcore::sessionKeyHash>;

// Whether the table still maps the key to this very record. A background task acts on its
// session only then: the session may have been dropped while the task waited without the
// lock, and even replaced by a newer one under the same key.
template <class Session>
bool stillFiled(const sessionTable<Session>& table, const netcore::sessionKey& key,
                const std::shared_ptr<Session>& session) {
    auto found = table.find(key);
    return found != table.end() && found->second == session;
}

// The key under which a connection or flow into the guest (a forwarded port) is filed: what the
// guest's answers will carry. The remote end is the host peer itself when its address is
// public and no session of the guest's own holds that key already; otherwise the gateway's
// address, which the guest always routes to, with the next of the gateway's own ports from
// firstPort up that no session holds (next: where the search goes on the next time). None when
// every one of those ports is taken.
template <class Session>
std::optional<netcore::sessionKey> forwardKey(const sessionTable<Session>& table,
                                              const platform::tcpEndpoint& peer,
                                              std::uint16_t guestPort, std::uint16_t firstPort,
                                              std::uint16_t& next) {
    if (!netcore::isPrivate(netcore::byteView(peer.address)) && peer.port != 0) {
        const netcore::sessionKey own{netcore::guestIP, guestPort, peer.address, peer.port};
        if (!table.contains(own)) {
            return own;
        }
    }
    const std::size_t portCount = 65536 - std::size_t{firstPort};
    for (std::size_t tried = 0; tried < portCount; ++tried) {
        const std::uint16_t port = next;
        next = port == 65535 ? firstPort : static_cast<std::uint16_t>(port + 1);
        const netcore::sessionKey key{netcore::guestIP, guestPort, netcore::gatewayIP, port};
        if (!table.contains(key)) {
            return key;
        }
    }
    return std::nullopt;
}

}  // namespace veskar::relay
