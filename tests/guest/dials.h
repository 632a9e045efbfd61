// A test's blocking dial (a scripted one that returns when the test decides) made into a dial
// of the gateway's kind: it runs on a thread of its own and hands its outcome to the
// completion there. A cancel cannot cut the blocking call short; it is remembered, and once
// the call returns its outcome is closed instead (a connection it made is closed at once).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "platform/platform.h"

namespace veskar::testguest {

using blockingDial = std::function<platform::result<std::shared_ptr<platform::tcpStream>>(
    const platform::ipv4Address& address, std::uint16_t port, platform::duration timeout)>;

using startedDial = platform::result<std::shared_ptr<platform::pendingDial>>;

inline std::function<startedDial(const platform::dialRequest&, platform::dialCompletion)>
threadedDial(blockingDial dial) {
    struct threaded final : platform::pendingDial {
        std::atomic<bool> cancelled = false;
        void cancel() override { cancelled = true; }
    };
    return [dial = std::move(dial)](const platform::dialRequest& request,
                                    platform::dialCompletion done) -> startedDial {
        auto pending = std::make_shared<threaded>();
        if (auto err = platform::startThread([dial, request, pending, done = std::move(done)] {
                auto outcome = dial(request.address, request.port, request.timeout);
                if (pending->cancelled) {
                    if (outcome) {
                        (*outcome)->close();
                    }
                    outcome = platform::fail(platform::errorKind::closed, "cancelled");
                }
                done(std::move(outcome));
            })) {
            return std::unexpected(err);
        }
        return pending;
    };
}

}  // namespace veskar::testguest
