// The operator's idle limits (--tcp-idle, --udp-idle): every session of the gateway lives by
// them instead of the defaults, measured on a clock that moves only when the test says so.
#include <gtest/gtest.h>

#include <memory>

#include "guest/tcp_endpoint.h"
#include "relay/tcp_relay.h"
#include "relay/udp_relay.h"
#include "relay_fixture.h"

namespace veskar::relaytest {
namespace {

using testguest::gatewayLink;
using testguest::guestAddress;
using testguest::tcpEndpoint;
using testguest::udpEndpoint;

// Each row builds its own gateway, opens one TCP session and one UDP flow, moves the clock once,
// sweeps once and then looks both keys up in the relays' tables.
TEST(idleLimitTest, OperatorsLimitsHoldForEverySession) {
    struct limitCase {
        const char* what;
        std::chrono::seconds tcpIdle;
        std::chrono::seconds udpIdle;
        platform::duration silence;  // of the guest, then one sweep
        bool tcpKept;
        bool udpKept;
    };
    constexpr auto year = std::chrono::hours(24 * 365);
    // A limit is passed only when silence exceeds it: at 7440s of silence a 7440s TCP limit still
    // holds, and one nanosecond more drops the session.
    const limitCase cases[] = {
        {"longer limits: exactly reached", 7440s, 300s, 300s, true, true},
        {"longer limits: TCP just under, UDP just over", 7440s, 300s, 7440s, true, false},
        {"longer limits: just over both", 7440s, 300s, 7440s + 1ns, false, false},
        {"shorter limits: just over", 10s, 1s, 10s + 1ns, false, false},
        {"UDP's least: exactly one second", 10s, 1s, 1s, true, true},
        {"TCP 0 is never: a year of silence", 0s, 1s, year, true, false},
    };
    std::uint16_t port = 41000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        manualClock clock;
        tcpServer server;
        main::gatewayHooks hooks;
        hooks.clock = clock.function();
        // The host side never answers, so the guest's single datagram is the flow's only traffic.
        hooks.openUDP =
            [](const ipv4Address&,
               std::uint16_t) -> platform::result<std::shared_ptr<platform::udpSocket>> {
            return std::make_shared<silentUDPSocket>();
        };
        relay::tcpOptions tcp;
        tcp.idle = c.tcpIdle;
        gatewayLink link(true, hooks, tcp, relay::udpOptions{c.udpIdle});

        tcpEndpoint ep(link, loopback, server.port, port);
        ASSERT_TRUE(ep.open(patience));
        // Holding the accepted connection keeps the host side open, so the session cannot end
        // early from that end.
        auto conn = server.accept();
        ASSERT_TRUE(conn);
        udpEndpoint guest(link, loopback, 53000, port);
        guest.send(byteVector{1});
        const netcore::sessionKey tcpKey{guestAddress, port, loopback, server.port};
        const netcore::sessionKey udpKey{guestAddress, port, loopback, 53000};
        // Moves on only after both keys have taken this row's port.
        ++port;

        clock.advance(c.silence);
        link.gw->sweep();
        {
            // The tables are read under the link's mutex, released before the blocking read and
            // the close below.
            std::lock_guard lock(link.gw->link().mutex());
            EXPECT_EQ(link.tcp->sessions.contains(tcpKey), c.tcpKept);
            EXPECT_EQ(link.udp->flows.contains(udpKey), c.udpKept);
        }
        // A kept session's connection stays open, so reading it to its end would find none.
        if (!c.tcpKept) {
            EXPECT_TRUE(readToEnd(*conn).ended) << "the host connection went with the session";
        }
        // Closing first lets the gateway's threads finish before the next row; the wait is bounded
        // and its result ignored.
        link.gw->close();
        (void)platform::awaitThreads(platform::now() + patience);
    }
}

}  // namespace
}  // namespace veskar::relaytest
