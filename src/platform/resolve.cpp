// Name lookups with a deadline. The system's lookup cannot be cancelled, so it runs on a
// small thread of its own; the caller waits until the deadline and then gives up, leaving
// the thread to finish into state that it shares with nobody else. A resolver that hangs
// would pile such threads up, so their number is bounded: beyond the bound a lookup fails
// at once, as it would if its thread could not be started.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/lookup.h"
#include "platform/platform.h"

namespace veskar::platform {
namespace {

// Lookups whose thread is still running, answered or not.
constexpr int maxLookupsInFlight = 256;
std::atomic<int> lookupsInFlight{0};

// The resolver stack (NSS, DNS client) needs more room than the gateway's own threads.
constexpr std::size_t lookupStackBytes = 512 * 1024;

// The state of one lookup, shared by the waiting caller and the lookup thread; whoever
// finishes last frees it.
struct lookupState {
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
    Result<std::vector<std::vector<std::uint8_t>>> result = fail(ErrorKind::failed, "no result");
};

}  // namespace

Result<std::vector<std::vector<std::uint8_t>>> resolveIPv4(const std::string& name,
                                                           TimePoint deadline) {
    // The system's lookup takes a C string: a name with a zero byte in it would be cut
    // short and answered for a name that nobody asked about.
    if (name.find('\0') != std::string::npos) {
        return fail(ErrorKind::failed, "lookup: name contains a zero byte");
    }
    if (lookupsInFlight.fetch_add(1) >= maxLookupsInFlight) {
        lookupsInFlight.fetch_sub(1);
        return fail(ErrorKind::failed, "lookup " + name + ": too many lookups in progress");
    }
    auto state = std::make_shared<lookupState>();
    Error started = startThread(
        [state, name] {
            auto result = detail::blockingLookupIPv4(name);
            {
                std::lock_guard lock(state->mu);
                state->result = std::move(result);
                state->finished = true;
                state->done.notify_all();
            }
            lookupsInFlight.fetch_sub(1);
        },
        lookupStackBytes);
    if (started) {
        lookupsInFlight.fetch_sub(1);
        return std::unexpected(started);
    }
    std::unique_lock lock(state->mu);
    if (!state->done.wait_until(lock, deadline, [&] { return state->finished; })) {
        return fail(ErrorKind::timeout, "lookup " + name + ": i/o timeout");
    }
    return std::move(state->result);
}

}  // namespace veskar::platform
