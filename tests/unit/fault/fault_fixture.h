// What the fault tests share: a count of this process's threads and descriptors with a
// bounded wait for their return to a baseline, a resolver that hangs on demand, the real
// bridge served over loopback with injected hooks, a link to an in-process gateway that
// notices any frame sent after the gateway was closed, and the bystander's round trip
// whose data must come through intact whatever the faulty client does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bridge/http_server.h"
#include "bridge/service.h"
#include "guest/loopback.h"
#include "guest/packets.h"
#include "guest/tcp_endpoint.h"
#include "guest/ws_client.h"
#include "main/assembly.h"
#include "netcore/gateway.h"
#include "platform/platform.h"

namespace veskar::faulttest {

using namespace std::chrono_literals;
using netcore::byteVector;
using netcore::byteView;
using platform::ipv4Address;
using testguest::eventually;
using testguest::loopback;
using testguest::patience;

// ---- Resources ------------------------------------------------------------------------

// This process's threads and open descriptors; none where /proc is missing (the Windows
// build, run under Wine).
struct resources {
    long threads = 0;
    long descriptors = 0;
};

inline std::optional<resources> measure() {
#if defined(__linux__)
    // A sanitizer's runtime may start a helper thread of its own with the process's first
    // thread (ThreadSanitizer does); one thread started and joined before the first count
    // keeps it out of the difference.
    static const bool helpersStarted = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)helpersStarted;
    std::error_code error;
    auto count = [&](const char* path) {
        long n = 0;
        for (std::filesystem::directory_iterator it(path, error), end; !error && it != end;
             it.increment(error)) {
            ++n;
        }
        return n;
    };
    resources now{count("/proc/self/task"), count("/proc/self/fd")};
    if (error) {
        return std::nullopt;
    }
    return now;
#else
    return std::nullopt;
#endif
}

// Polls until threads and descriptors are no more than at the baseline, for at most the
// limit; the figures last seen are left in last.
inline bool settles(const std::optional<resources>& baseline, resources& last,
                    std::chrono::milliseconds limit = patience) {
    if (!baseline) {
        return true;
    }
    const auto until = platform::now() + limit;
    for (;;) {
        const auto now = measure();
        if (!now) {
            return true;
        }
        last = *now;
        if (now->threads <= baseline->threads && now->descriptors <= baseline->descriptors) {
            return true;
        }
        if (platform::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
}

#define EXPECT_BACK_TO_BASELINE(baseline)                                                         \
    do {                                                                                          \
        ::veskar::faulttest::resources last_{};                                                   \
        EXPECT_TRUE(::veskar::faulttest::settles(baseline, last_))                                \
            << "threads " << last_.threads << " (baseline " << (baseline)->threads                \
            << "), descriptors " << last_.descriptors << " (baseline " << (baseline)->descriptors \
            << ")";                                                                               \
    } while (false)

// How many of the gateways every task and session has let go of.
inline std::size_t releasedCount(const std::vector<std::weak_ptr<netcore::gateway>>& gateways) {
    return static_cast<std::size_t>(
        std::count_if(gateways.begin(), gateways.end(), [](const auto& w) { return w.expired(); }));
}

// Waits until all of the gateways have been let go of.
inline bool allReleased(const std::vector<std::weak_ptr<netcore::gateway>>& gateways) {
    return eventually([&] { return releasedCount(gateways) == gateways.size(); });
}

inline double secondsSince(platform::timePoint start) {
    return std::chrono::duration<double>(platform::now() - start).count();
}

// ---- A resolver that hangs on demand -----------------------------------------------------

// Names that begin with "hang" wait until the test opens the gate (or, when the resolver
// honours deadlines, until the lookup's deadline passes, as the host's resolver does);
// every other name resolves at once to answerAddress.
inline constexpr ipv4Address answerAddress{93, 184, 216, 34};

class gatedResolver {
  public:
    explicit gatedResolver(bool honoursDeadline = false) : s_(std::make_shared<state>()) {
        s_->honoursDeadline = honoursDeadline;
    }

    services::resolveFunction function() const {
        return [s = s_](const std::string& name, platform::timePoint deadline,
                        platform::lookupHold) -> platform::result<std::vector<byteVector>> {
            if (name.rfind("hang", 0) == 0) {
                std::unique_lock lock(s->mu);
                ++s->waiting;
                s->peak = std::max(s->peak, s->waiting);
                s->changed.notify_all();
                bool opened = true;
                if (s->honoursDeadline) {
                    opened = s->changed.wait_until(lock, deadline, [&] { return s->open; });
                } else {
                    s->changed.wait(lock, [&] { return s->open; });
                }
                --s->waiting;
                s->changed.notify_all();
                if (!opened) {
                    return platform::fail(platform::errorKind::timeout, "lookup timed out");
                }
            }
            return std::vector<byteVector>{byteVector(answerAddress.begin(), answerAddress.end())};
        };
    }
    main::gatewayHooks hooks() const {
        main::gatewayHooks hooks;
        hooks.resolve = function();
        return hooks;
    }

    // Lets every waiting and later lookup go on.
    void release() {
        std::lock_guard lock(s_->mu);
        s_->open = true;
        s_->changed.notify_all();
    }
    // Waits until exactly n lookups hang.
    bool hanging(int n) {
        std::unique_lock lock(s_->mu);
        return s_->changed.wait_for(lock, patience, [&] { return s_->waiting == n; });
    }
    int peak() {
        std::lock_guard lock(s_->mu);
        return s_->peak;
    }

  private:
    struct state {
        std::mutex mu;
        std::condition_variable changed;
        bool open = false;
        bool honoursDeadline = false;
        int waiting = 0;
        int peak = 0;
    };
    std::shared_ptr<state> s_;
};

// ---- Guest traffic ------------------------------------------------------------------------

inline byteVector dnsQueryFrame(std::uint16_t id, std::string_view name, std::uint16_t guestPort) {
    return testguest::guestUDP(testguest::guestIP, testguest::gatewayIP, guestPort, 53,
                               testguest::dnsQuery(id, testguest::dnsName(name), 1));
}

// The DNS response to the guest's port among the link's frames, parsed.
inline std::optional<testguest::dnsResponse> takeDNSResponse(testguest::guestLink& link,
                                                             std::uint16_t guestPort,
                                                             std::chrono::milliseconds wait) {
    auto frame = link.take(
        [&](byteView f) {
            auto udp = testguest::parseUDPToGuest(f);
            return udp && udp->sport == 53 && udp->dport == guestPort;
        },
        wait);
    if (!frame) {
        return std::nullopt;
    }
    auto udp = testguest::parseUDPToGuest(byteView(*frame));
    if (!udp || !udp->ip.transportChecksumOk) {
        return std::nullopt;
    }
    return testguest::parseDNSResponse(udp->data);
}

inline bool isARPReply(byteView frame) {
    auto eth = testguest::parseEthernet(frame.span());
    return eth && eth->type == testguest::typeARP && eth->payload.size() >= 8 &&
           eth->payload[7] == 2;
}

inline bool isEchoReply(byteView frame, std::uint16_t sequence) {
    auto ip = testguest::parseIPv4Frame(frame.span());
    return ip && ip->proto == 1 && ip->payload.size() >= 8 && ip->payload[0] == 0 &&
           ip->payload[6] == (sequence >> 8) && ip->payload[7] == (sequence & 0xFF);
}

// ARP and ping to the gateway, each answered within the wait.
inline ::testing::AssertionResult answersARPAndPing(testguest::guestLink& link,
                                                    std::uint16_t sequence,
                                                    std::chrono::milliseconds wait = 2s) {
    link.transmit(testguest::arpFrame({}));
    if (!link.take(isARPReply, wait)) {
        return ::testing::AssertionFailure() << "no ARP reply";
    }
    testguest::ipv4Fields ping;
    ping.proto = 1;
    link.transmit(testguest::guestFrame(
        ping, testguest::icmpEcho(8, 0x77, sequence, testguest::pattern(32, sequence))));
    if (!link.take([&](byteView f) { return isEchoReply(f, sequence); }, wait)) {
        return ::testing::AssertionFailure() << "no echo reply";
    }
    return ::testing::AssertionSuccess();
}

// The bystander's business: a name resolved and a TCP connection with data both ways,
// everything checked byte for byte. Its gateway must allow private destinations.
inline ::testing::AssertionResult bystanderRoundTrip(testguest::guestLink& link,
                                                     testguest::tcpServer& server,
                                                     std::uint16_t guestPort) {
    link.transmit(dnsQueryFrame(0xB0B, "bystander.example", guestPort));
    auto answer = takeDNSResponse(link, guestPort, patience);
    if (!answer || answer->id != 0xB0B || answer->flags != 0x8180 || answer->answers.size() != 1 ||
        answer->answers[0].data != byteVector(answerAddress.begin(), answerAddress.end())) {
        return ::testing::AssertionFailure() << "the bystander's DNS answer is missing or wrong";
    }

    testguest::tcpEndpoint ep(link, loopback, server.port, guestPort);
    if (!ep.open(patience)) {
        return ::testing::AssertionFailure() << "the bystander's connection did not open";
    }
    auto host = server.accept();
    if (!host) {
        return ::testing::AssertionFailure() << "the bystander's dial did not arrive";
    }
    const byteVector up = testguest::pattern(20000, guestPort);
    const byteVector down = testguest::pattern(60000, guestPort + 1u);
    if (!ep.write(byteView(up), patience) || testguest::readExactly(*host, up.size()) != up) {
        return ::testing::AssertionFailure() << "the bystander's upload did not arrive intact";
    }
    host->setWriteDeadline(platform::now() + patience);
    if (host->write(down) || !ep.readAtLeast(down.size(), patience) || ep.received != down) {
        return ::testing::AssertionFailure() << "the bystander's download did not arrive intact";
    }
    ep.sendRaw(ep.sndNext, ep.rcvNext, 0x04);  // reset: the session goes at once
    host->close();
    return ::testing::AssertionSuccess();
}

// ---- An in-process gateway that watches its own sends -----------------------------------

// Like the test guest's gatewayLink, but the send callback also notes every frame that is
// sent once close() has returned: with sends and the closed flag both under the gateway's
// lock, there must be none.
class watchedLink : public testguest::guestLink {
  public:
    explicit watchedLink(main::gatewayHooks hooks = {}, bool allowPrivate = true)
        : watch_(std::make_shared<watch>()) {
        parts = main::assembleGateway(
            [deliver = receiver(), w = watch_](byteView frame) {
                if (w->closeReturned.load()) {
                    ++w->lateSends;
                }
                ++w->sends;
                deliver(frame.copy());
                return platform::error();
            },
            allowPrivate, std::move(hooks));
        gw = parts.gw;
    }
    ~watchedLink() override {
        if (gw) {
            close();
        }
    }
    void transmit(byteVector frame) override { gw->frame(byteView(frame)); }

    void close() {
        gw->close();
        watch_->closeReturned = true;
    }
    struct watch {
        std::atomic<bool> closeReturned{false};
        std::atomic<long> lateSends{0};
        std::atomic<long> sends{0};
    };
    // The counts, which outlive the link for as long as its gateway's tasks may send.
    std::shared_ptr<const watch> counts() const { return watch_; }
    long lateSends() const { return watch_->lateSends.load(); }
    long sends() const { return watch_->sends.load(); }

    main::assembledGateway parts;
    std::shared_ptr<netcore::gateway> gw;

  private:
    std::shared_ptr<watch> watch_;
};

// ---- The bridge over loopback -------------------------------------------------------------

inline constexpr std::string_view rigToken = "fault-test-token";

// The real service and HTTP server on 127.0.0.1, with the gateways' hooks injected.
class bridgeRig {
    // The parts of every gateway the service made, by gateway. Declared before the service,
    // whose factory fills it.
    struct madeGateways {
        std::mutex mu;
        std::unordered_map<const netcore::gateway*, main::assembledGateway> parts;
    };
    std::shared_ptr<madeGateways> made_ = std::make_shared<madeGateways>();

  public:
    explicit bridgeRig(main::gatewayHooks hooks, bool allowPrivate = true)
        : service(std::make_shared<bridge::gatewayService>(
              std::string(rigToken), allowPrivate,
              [made = made_, hooks = std::move(hooks)](netcore::gateway::sendCallback send,
                                                       bool allowPrivate,
                                                       const bridge::sessionOptions& options) {
                  main::assembledGateway assembled = main::assembleGateway(
                      std::move(send), allowPrivate, hooks, relay::tcpOptions{options.windowedTCP});
                  std::lock_guard lock(made->mu);
                  made->parts[assembled.gw.get()] = assembled;
                  made->parts[assembled.gw.get()].gw.reset();  // the record must not keep it
                  return assembled.gw;
              })) {
        auto svc = service;
        auto running = handlers;
        server = bridge::httpServer::create([svc, running](bridge::httpExchange& exchange) {
            ++*running;
            svc->handle(exchange);
            --*running;
        });
        auto listening = platform::listenTCP(loopback, 0);
        if (!listening) {
            ADD_FAILURE() << listening.error().text();
            return;
        }
        std::shared_ptr<platform::tcpListener> listener = std::move(*listening);
        port = listener->port();
        // An accept error ends serving early, and the test's connections fail with it.
        if (platform::startThread([srv = server, listener] { (void)srv->serve(listener); })) {
            ADD_FAILURE() << "no serve thread";
        }
    }
    ~bridgeRig() { stop(); }
    bridgeRig(const bridgeRig&) = delete;
    bridgeRig& operator=(const bridgeRig&) = delete;

    // What the program's stop does: the HTTP server first, then every gateway.
    void stop() {
        if (stopped_) {
            return;
        }
        stopped_ = true;
        (void)server->shutdown(1s);  // as the program's stop: running out of time ends nothing
        service->close();
    }
    // Waits until no request handler (and so no session) runs any more.
    bool idle() {
        return eventually([&] { return handlers->load() == 0; });
    }

    std::unique_ptr<testguest::wsLink> connect() {
        auto client = testguest::wsClient::open(port, rigToken);
        if (!client) {
            ADD_FAILURE() << client.error().text();
            return nullptr;
        }
        return std::make_unique<testguest::wsLink>(std::move(*client));
    }
    std::vector<std::shared_ptr<netcore::gateway>> gateways() {
        return service->registeredGateways();
    }
    std::size_t registered() {
        std::lock_guard lock(service->mu);
        return service->active.size();
    }
    // The parts of a gateway that the service made and that is still alive.
    main::assembledGateway partsOf(const std::shared_ptr<netcore::gateway>& gw) {
        std::lock_guard lock(made_->mu);
        main::assembledGateway found = made_->parts.at(gw.get());
        found.gw = gw;
        return found;
    }

    std::shared_ptr<bridge::gatewayService> service;
    std::shared_ptr<bridge::httpServer> server;
    std::shared_ptr<std::atomic<int>> handlers = std::make_shared<std::atomic<int>>(0);
    std::uint16_t port = 0;

  private:
    bool stopped_ = false;
};

// A client going, by a close message or by dropping its connection without one.
inline ::testing::AssertionResult leave(testguest::wsLink& link, bool closeMessage) {
    if (!closeMessage) {
        link.client->close();
    } else if (auto error = link.client->send(0x8, {})) {
        return ::testing::AssertionFailure() << "close message: " << error.text();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace veskar::faulttest
