// What the two relays share about their tables of sessions, which both key by sessionKey.
#pragma once

#include <memory>
#include <unordered_map>

#include "netcore/types.h"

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

}  // namespace veskar::relay
