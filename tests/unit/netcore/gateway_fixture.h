// A gateway wired to a capturing send callback, for the unit tests of the network core and
// the services. Tests look at the gateway through its parts' link (gw->link()); they run
// single-threaded unless they say otherwise, so they may read it without the lock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "guest/loopback.h"
#include "guest/packets.h"
#include "main/assembly.h"
#include "netcore/gateway.h"
#include "netcore/part.h"
#include "netcore/types.h"
#include "netcore/wire.h"

namespace veskar::netcore::testing {

using main::gatewayHooks;

// A resolver for tests that must never reach the real one.
inline platform::result<std::vector<byteVector>> refuseLookup(const std::string&, timePoint,
                                                              platform::lookupHold) {
    ADD_FAILURE() << "unexpected name lookup";
    return platform::fail(platform::errorKind::failed, "no resolver in this test");
}

inline gatewayHooks quietHooks() {
    gatewayHooks hooks;
    hooks.resolve = refuseLookup;
    return hooks;
}

struct gatewayUnderTest {
    explicit gatewayUnderTest(gatewayHooks hooks = quietHooks(), bool allowPrivate = false)
        : parts(main::assembleGateway(
              [capture = link.callback()](byteView frame) { return capture(frame.span()); },
              allowPrivate, std::move(hooks))),
          gw(parts.gw) {}

    void deliver(const byteVector& frame) { gw->frame(byteView(frame)); }

    // Teaches the gateway the guest's MAC (by ARP) and forgets the answer.
    void learnMAC() {
        deliver(testguest::arpFrame({}));
        link.clear();
    }

    std::vector<byteVector> sent() const { return link.frames(); }

    // Takes identifications without sending until the last one taken is id.
    void advanceIdentificationTo(std::uint16_t id) {
        partLink& parts = gw->link();
        std::lock_guard lock(parts.mutex());
        while (parts.lastID() != id) {
            (void)parts.startReply(gatewayIP, guestIP, protoUDP, 0);
        }
    }

    testguest::frameCapture link;
    main::assembledGateway parts;
    std::shared_ptr<gateway> gw;
};

// Waits, boundedly, for what another thread brings about.
using testguest::eventually;

}  // namespace veskar::netcore::testing
