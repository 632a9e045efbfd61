// The gateway of the TCP relay tests: fed in-process through the test guest's link, its
// clock moved only by the test, and every dial to heldPort held until the test lets go and
// then failed, so that a session stays dialing for as long as a test needs, on every system.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "guest/dials.h"
#include "guest/process.h"
#include "guest/tcp_endpoint.h"
#include "relay/tcp_relay.h"
#include "relay_fixture.h"

namespace veskar::relaytest {

class tcpFixture : public ::testing::Test {
  protected:
    static constexpr std::uint16_t heldPort = 9;

    tcpFixture(relay::tcpOptions tcp, bool allowPrivate) : link(allowPrivate, hooks(), tcp) {}
    // Every task of the test's gateway ends before the test does, so that none is still
    // running when the next test starts or the process exits. Its letting go of the gateway
    // is not its end: the last one to let go still destroys the gateway after that, and every
    // one still releases what it held.
    ~tcpFixture() override {
        releaseHeld();
        if (link.gw) {
            link.gw->close();
            link.gw.reset();
            (void)platform::awaitThreads(platform::now() + patience);
        }
    }

    main::gatewayHooks hooks() {
        main::gatewayHooks h;
        h.clock = clock.function();
        const auto heldDial = testguest::threadedDial(
            [held = held](
                const ipv4Address&, std::uint16_t,
                platform::duration) -> platform::result<std::shared_ptr<platform::tcpStream>> {
                std::unique_lock lock(held->mu);
                held->changed.wait(lock, [&] { return held->released; });
                return platform::fail(platform::errorKind::failed, "held");
            });
        h.dial = [heldDial](const platform::dialRequest& request, platform::dialCompletion done) {
            if (request.port == heldPort) {
                return heldDial(request, std::move(done));
            }
            return platform::startDial(request, std::move(done));
        };
        return h;
    }
    // Lets every held dial fail, and every later one at once.
    void releaseHeld() {
        std::lock_guard lock(held->mu);
        held->released = true;
        held->changed.notify_all();
    }

    // The guest's end of a connection from localPort to the server (or to port on loopback).
    testguest::tcpEndpoint endpoint(std::uint16_t localPort, std::uint16_t port = 0) {
        return testguest::tcpEndpoint(link, loopback, port == 0 ? server.port : port, localPort);
    }
    netcore::sessionKey keyOf(const testguest::tcpEndpoint& ep) {
        return {testguest::guestAddress, ep.localPort, ep.remote, ep.remotePort};
    }
    // The gateway's session of the connection, or none.
    std::shared_ptr<relay::tcpSession> session(const testguest::tcpEndpoint& ep) {
        std::lock_guard lock(link.gw->link().mutex());
        auto found = link.tcp->sessions.find(keyOf(ep));
        return found == link.tcp->sessions.end() ? nullptr : found->second;
    }
    // A session whose handshake is complete, and the destination's side of it.
    std::shared_ptr<platform::tcpStream> openSession(testguest::tcpEndpoint& ep) {
        if (!ep.open(patience)) {
            ADD_FAILURE() << "no SYN|ACK";
            return nullptr;
        }
        return server.accept();
    }

    struct heldState {
        std::mutex mu;
        std::condition_variable changed;
        bool released = false;
    };
    manualClock clock;
    tcpServer server;
    std::shared_ptr<heldState> held = std::make_shared<heldState>();
    testguest::gatewayLink link;
};

}  // namespace veskar::relaytest
