// Lasting sessions, as the gateway gives a client that asked for them: idle limits by state,
// resets and ICMP errors that tell the guest what failed, and the bound on the host data all
// of a guest's sessions hold together. Against real loopback servers, with the gateway fed
// in-process and a clock that moves only when told to.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "guest/dials.h"
#include "guest/packets.h"
#include "guest/process.h"
#include "guest/tcp_endpoint.h"
#include "guest/tcp_flags.h"
#include "main/assembly.h"
#include "relay/tcp_relay.h"
#include "relay/udp_relay.h"
#include "relay/windowed_sender.h"
#include "tcp_fixture.h"

namespace veskar::relaytest {
namespace {

using testguest::gatewayLink;
using testguest::guestAddress;
using testguest::tcpEndpoint;
using testguest::tcpToGuest;

using testguest::flagACK;
using testguest::flagFIN;
using testguest::flagPSH;
using testguest::flagRST;
using testguest::flagSYN;

// What a client that asked gets from the gateway, with changes for a test.
relay::tcpOptions lastingTCP(bool windowed = true) {
    return main::tcpOptionsFor(bridge::sessionOptions{windowed, true}, {});
}

class lastingTest : public tcpFixture {
  protected:
    explicit lastingTest(relay::tcpOptions tcp = lastingTCP(), bool allowPrivate = true)
        : tcpFixture(tcp, allowPrivate) {}
    bool filed(const tcpEndpoint& ep) { return session(ep) != nullptr; }
};

// The reset of a connection, every field of its header: the remote end's address and port
// to the guest's, the numbers and flags given, no window, no options, no data, both
// checksums right.
void expectReset(const std::optional<tcpToGuest>& rst, const tcpEndpoint& ep, std::uint8_t flags,
                 std::uint32_t seq, std::uint32_t ack) {
    ASSERT_TRUE(rst) << "no reset came";
    EXPECT_EQ(rst->flags, flags);
    EXPECT_EQ(rst->seq, seq);
    EXPECT_EQ(rst->ack, ack);
    EXPECT_EQ(rst->window, 0);
    EXPECT_EQ(rst->headerLength, 20u);
    EXPECT_TRUE(rst->data.empty());
    EXPECT_EQ(rst->ip.src, ep.remote);
    EXPECT_EQ(rst->ip.dst, guestAddress);
    EXPECT_EQ(rst->sport, ep.remotePort);
    EXPECT_EQ(rst->dport, ep.localPort);
    EXPECT_EQ(rst->ip.transport.size(), 20u);
    EXPECT_TRUE(rst->ip.headerChecksumOk);
    EXPECT_TRUE(rst->ip.transportChecksumOk);
}

// ---- Connection attempts that fail: RST|ACK at 0, acknowledging the SYN ----

class lastingRefusalTest : public lastingTest {
  protected:
    static relay::tcpOptions oneSession() {
        relay::tcpOptions tcp = lastingTCP();
        tcp.sessionLimit = 1;
        return tcp;
    }
    lastingRefusalTest() : lastingTest(oneSession(), false) {}
};

TEST_F(lastingRefusalTest, RefusedAttemptsAreResetAtOnce) {
    tcpServer open;
    // The policy refuses private destinations here (allowPrivate off); loopback is one.
    struct refusalCase {
        const char* what;
        std::function<tcpEndpoint()> make;
    };
    const std::uint16_t closed = testguest::freeTCPPort();
    std::vector<refusalCase> cases = {
        {"the address policy", [&] { return tcpEndpoint(link, loopback, closed, 40100); }},
        {"a private LAN address",
         [&] {
             return tcpEndpoint(link, ipv4Address{192, 168, 1, 1}, 80, 40101);
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        tcpEndpoint ep = c.make();
        ep.send(flagSYN);
        expectReset(ep.next(patience), ep, flagRST | flagACK, 0, ep.sndNext);
        EXPECT_FALSE(filed(ep));
    }
}

class lastingOpenTest : public lastingTest {};

TEST_F(lastingOpenTest, FailedDialAndFullTableAreResetAtOnce) {
    // A closed port: the dial fails, and the guest hears of it within that round trip.
    tcpEndpoint closed = endpoint(40110, testguest::freeTCPPort());
    closed.send(flagSYN);
    expectReset(closed.next(patience), closed, flagRST | flagACK, 0, closed.sndNext);
    ASSERT_TRUE(eventually([&] { return !filed(closed); }));

    // A full table: the limit given, none of its sessions finished.
    {
        std::lock_guard lock(link.gw->link().mutex());
        ASSERT_EQ(link.tcp->options.sessionLimit, relay::tcpLastingSessionLimit);
    }
    std::vector<tcpEndpoint> endpoints;
    std::vector<std::shared_ptr<platform::tcpStream>> conns;
    for (std::uint16_t i = 0; i < relay::tcpLastingSessionLimit; ++i) {
        endpoints.push_back(endpoint(static_cast<std::uint16_t>(41000 + i)));
        conns.push_back(openSession(endpoints.back()));
        ASSERT_TRUE(conns.back()) << i;
    }
    tcpEndpoint extra = endpoint(40111);
    extra.send(flagSYN);
    expectReset(extra.next(patience), extra, flagRST | flagACK, 0, extra.sndNext);
    EXPECT_EQ(server.waiting(), 0u) << "nothing was dialed for it";
    for (auto& ep : endpoints) {
        EXPECT_EQ(ep.link.count([&](byteView f) { return ep.ours(f); }), 0u)
            << "the open sessions heard nothing";
    }
}

// A dial that cannot even start (every dial of the process in progress, no descriptor) is a
// failed dial to a lasting session's guest; any other guest hears nothing and tries again.
TEST(DialNotStarted, ResetsALastingSessionAndLeavesADescribedOneSilent) {
    main::gatewayHooks hooks;
    std::size_t tried = 0;
    hooks.dial = [&tried](const platform::dialRequest&, platform::dialCompletion)
        -> platform::result<std::shared_ptr<platform::pendingDial>> {
        ++tried;
        return platform::fail(platform::errorKind::exhausted, "dial: 1024 dials in progress");
    };
    struct notStartedCase {
        const char* what;
        relay::tcpOptions options;
        bool reset;
    };
    const std::vector<notStartedCase> cases = {
        {"lasting", lastingTCP(), true},
        {"lasting, stop-and-wait", lastingTCP(false), true},
        {"described", relay::tcpOptions{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tried = 0;
        gatewayLink link(true, hooks, c.options);
        tcpEndpoint ep(link, loopback, 80, 40120);
        ep.send(flagSYN);
        EXPECT_EQ(tried, 1u);
        if (c.reset) {
            expectReset(ep.next(patience), ep, flagRST | flagACK, 0, ep.sndNext);
        }
        EXPECT_EQ(ep.link.count([&](byteView f) { return ep.ours(f); }), 0u)
            << (c.reset ? "one reset only" : "a described session heard something");
        std::lock_guard lock(link.gw->link().mutex());
        EXPECT_TRUE(link.tcp->sessions.empty());
    }
}

// ---- Sessions dropped after they opened: RST|ACK at the next number, acknowledging all ----

TEST_F(lastingOpenTest, EveryDropOfAnOpenSessionResetsIt) {
    struct dropCase {
        const char* what;
        // Makes the session go; conn is the destination's side.
        std::function<void(tcpEndpoint&, std::shared_ptr<platform::tcpStream>&)> drop;
    };
    const std::vector<dropCase> cases = {
        {"the idle limit",
         [&](tcpEndpoint&, std::shared_ptr<platform::tcpStream>&) {
             clock.advance(relay::tcpEstablishedIdle + 1s);
             link.gw->sweep();
         }},
        {"resends exhausted",
         [&](tcpEndpoint& ep, std::shared_ptr<platform::tcpStream>& conn) {
             ep.autoAck = false;
             ASSERT_FALSE(conn->write(byteVector{'x'}));
             auto data = ep.next(patience);
             ASSERT_TRUE(data);
             ep.rcvNext += 1;  // the guest took it, but its acknowledgements are lost
             for (std::int64_t i = 0; i <= relay::tcpMaxResends; ++i) {
                 clock.advance(120s);  // past any time-out, backed off or not
                 link.gw->sweep();
                 if (i < relay::tcpMaxResends) {
                     auto again = ep.next(patience);
                     ASSERT_TRUE(again);
                     EXPECT_EQ(again->seq, data->seq) << "a resend";
                 }
             }
         }},
        {"the gateway's close",
         [&](tcpEndpoint&, std::shared_ptr<platform::tcpStream>&) { link.gw->close(); }},
    };
    std::uint16_t port = 42000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tcpEndpoint ep = endpoint(port++);
        auto conn = openSession(ep);
        ASSERT_TRUE(conn);
        ASSERT_FALSE(conn->write(byteVector{'h', 'i'}));
        ASSERT_TRUE(ep.readAtLeast(2, patience));
        c.drop(ep, conn);
        expectReset(ep.next(patience), ep, flagRST | flagACK, ep.rcvNext, ep.sndNext);
        if (link.gw) {
            std::lock_guard lock(link.gw->link().mutex());
            EXPECT_FALSE(link.tcp->sessions.contains(keyOf(ep)));
        }
        EXPECT_EQ(ep.link.count([&](byteView f) { return ep.ours(f); }), 0u) << "one reset only";
    }
}

#if !defined(_WIN32)
TEST_F(lastingOpenTest, DestinationsResetIsPassedOn) {
    rawListener destination;
    tcpEndpoint ep(link, loopback, destination.port, 42100);
    ASSERT_TRUE(ep.open(patience));
    const int conn = destination.acceptOne();
    ASSERT_GE(conn, 0);
    destination.reset(conn);
    expectReset(ep.next(patience), ep, flagRST | flagACK, ep.rcvNext, ep.sndNext);
    EXPECT_FALSE(filed(ep));
}
#endif

TEST_F(lastingOpenTest, SegmentsOfNoSessionAreAnsweredAsByAClosedPort) {
    // A session the gateway no longer has (dropped, or from before a reconnect).
    tcpEndpoint ep = endpoint(42200);
    ep.sendRaw(0x1000, 0x2000, flagACK | flagPSH, byteVector{'a', 'b', 'c'});
    expectReset(ep.next(patience), ep, flagRST, 0x2000, 0);
    ep.sendRaw(0x1000, 0, flagFIN, byteVector{'a', 'b'});
    expectReset(ep.next(patience), ep, flagRST | flagACK, 0, 0x1003);
    // A reset is never answered, and nothing was filed.
    ep.sendRaw(0x1000, 0x2000, flagRST | flagACK);
    EXPECT_EQ(ep.next(100ms), std::nullopt);
    EXPECT_FALSE(filed(ep));

    // Nor is the guest's own reset of an open session.
    tcpEndpoint open = endpoint(42201);
    auto conn = openSession(open);
    ASSERT_TRUE(conn);
    open.sendRaw(open.sndNext, open.rcvNext, flagRST | flagACK);
    EXPECT_EQ(open.next(100ms), std::nullopt);
    EXPECT_FALSE(filed(open));
}

TEST(lastingDescribedTest, ADescribedGatewayStaysSilent) {
    // The same failures for a client that did not ask: nothing comes back.
    tcpServer server;
    gatewayLink link(false);
    tcpEndpoint privateEp(link, loopback, server.port, 42300);
    privateEp.send(flagSYN);
    tcpEndpoint stray(link, ipv4Address{93, 184, 216, 34}, 80, 42301);
    stray.sendRaw(0x1000, 0x2000, flagACK);
    EXPECT_EQ(privateEp.next(200ms), std::nullopt);
    EXPECT_EQ(stray.next(0ms), std::nullopt);
}

// ---- Idle limits by state ----

TEST_F(lastingOpenTest, IdleLimitsFollowTheSessionsState) {
    struct stateCase {
        const char* what;
        // Brings a fresh session on ep into the state; false when that failed.
        std::function<bool(tcpEndpoint&, std::shared_ptr<platform::tcpStream>&)> enter;
        std::chrono::seconds limit;
    };
    const std::vector<stateCase> cases = {
        {"established",
         [&](tcpEndpoint& ep, std::shared_ptr<platform::tcpStream>& conn) {
             conn = openSession(ep);
             return conn != nullptr;
         },
         relay::tcpEstablishedIdle},
        {"dialing",
         [&](tcpEndpoint& ep, std::shared_ptr<platform::tcpStream>&) {
             ep.send(flagSYN);
             return eventually([&] { return filed(ep); });
         },
         relay::tcpTransitoryIdle},
        {"handshake: the SYN|ACK not yet answered",
         [&](tcpEndpoint& ep, std::shared_ptr<platform::tcpStream>& conn) {
             ep.send(flagSYN);
             conn = server.accept();
             return ep.next(patience).has_value();
         },
         relay::tcpTransitoryIdle},
        {"half-closed by the guest",
         [&](tcpEndpoint& ep, std::shared_ptr<platform::tcpStream>& conn) {
             conn = openSession(ep);
             return conn && ep.finish(patience);
         },
         relay::tcpTransitoryIdle},
        {"half-closed by the destination",
         [&](tcpEndpoint& ep, std::shared_ptr<platform::tcpStream>& conn) {
             conn = openSession(ep);
             return conn && !conn->shutdownWrite() && ep.readToEnd(patience);
         },
         relay::tcpTransitoryIdle},
        {"finished",
         [&](tcpEndpoint& ep, std::shared_ptr<platform::tcpStream>& conn) {
             conn = openSession(ep);
             return conn && !conn->shutdownWrite() && ep.readToEnd(patience) && ep.finish(patience);
         },
         relay::tcpTransitoryIdle},
    };
    std::uint16_t port = 43000;
    for (const auto& c : cases) {
        for (const bool over : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (over ? ": just over" : ": exactly reached"));
            tcpEndpoint ep =
                c.what == std::string("dialing") ? endpoint(port++, heldPort) : endpoint(port++);
            std::shared_ptr<platform::tcpStream> conn;
            ASSERT_TRUE(c.enter(ep, conn));
            while (ep.next(0ms)) {
            }
            clock.advance(c.limit + (over ? 1ns : 0ns));
            link.gw->sweep();
            EXPECT_EQ(filed(ep), !over);
            // Refresh every other session, so that the next case starts alone.
            clock.advance(relay::tcpEstablishedIdle + 1s);
            link.gw->sweep();
        }
    }
}

// ---- The bound on the host data of all of a guest's sessions ----

class lastingBoundTest : public lastingTest {
  protected:
    static constexpr std::size_t bound = 512 * 1024;
    static relay::tcpOptions bounded() {
        relay::tcpOptions tcp = lastingTCP();
        tcp.guestHoldLimit = bound;
        return tcp;
    }
    lastingBoundTest() : lastingTest(bounded()) {}
};

TEST_F(lastingBoundTest, FloodingSessionsTogetherHoldNoMoreThanTheBound) {
    // 256 destinations, each sending more than its share, and a guest that acknowledges
    // nothing at first: the readers stop at the guest's bound (plus at most the least each
    // session may always hold), not at 256 sessions' own bounds.
    constexpr std::size_t sessionsCount = relay::tcpLastingSessionLimit;
    constexpr std::size_t each = 24 * 1024;
    constexpr std::size_t most = bound + sessionsCount * relay::tcpSessionHoldFloor;
    static_assert(sessionsCount * each > most, "the destinations offer more than the bound");
    std::vector<tcpEndpoint> endpoints;
    std::vector<std::shared_ptr<platform::tcpStream>> conns;
    endpoints.reserve(sessionsCount);
    for (std::size_t i = 0; i < sessionsCount; ++i) {
        endpoints.push_back(endpoint(static_cast<std::uint16_t>(44000 + i)));
        endpoints.back().synOptions = testguest::mssOption(1460);
        conns.push_back(openSession(endpoints.back()));
        ASSERT_TRUE(conns.back()) << i;
        endpoints.back().autoAck = false;
    }
    std::vector<std::thread> writers;
    for (std::size_t i = 0; i < sessionsCount; ++i) {
        writers.emplace_back([&, i] {
            conns[i]->setWriteDeadline(platform::now() + 120s);
            (void)conns[i]->write(pattern(each, static_cast<std::uint8_t>(i)));
            (void)conns[i]->shutdownWrite();
        });
    }
    const auto held = [&] {
        std::lock_guard lock(link.gw->link().mutex());
        return link.tcp->held();
    };
    // The readers go on until the bound stops them; then nothing more comes in.
    std::size_t last = 0;
    for (int stable = 0; stable < 5;) {
        std::this_thread::sleep_for(100ms);
        const std::size_t now = held();
        stable = now == last ? stable + 1 : 0;
        last = now;
    }
    EXPECT_GT(last, bound / 2) << "the readers filled the bound";
    EXPECT_LE(last, most);

    // The guest acknowledges from now on: every session's data arrives whole, none dropped.
    std::size_t peak = last;
    std::size_t ended = 0;
    for (auto& ep : endpoints) {
        ep.autoAck = true;
        ep.ack();
    }
    while (ended < sessionsCount) {
        auto frame = link.take([](byteView) { return true; }, patience);
        ASSERT_TRUE(frame) << "the data stopped with " << ended << " sessions ended";
        auto segment = testguest::parseTCPToGuest(*frame);
        ASSERT_TRUE(segment);
        tcpEndpoint& ep = endpoints.at(segment->dport - 44000);
        const bool before = ep.finReceived;
        ep.handle(*segment);
        ended += (!before && ep.finReceived) ? 1 : 0;
        peak = std::max(peak, held());
    }
    for (auto& w : writers) {
        w.join();
    }
    EXPECT_LE(peak, most);
    for (std::size_t i = 0; i < sessionsCount; ++i) {
        EXPECT_TRUE(endpoints[i].received == pattern(each, static_cast<std::uint8_t>(i))) << i;
    }
}

// ---- UDP: the refusals the host and the policy make, as ICMP errors ----

// The ICMP destination unreachable answering guestFrame: from `from`, with the code given,
// quoting the frame's IPv4 header and the first 8 bytes of its payload exactly.
void expectUnreachable(gatewayLink& link, const byteVector& guestFrame, const ipv4Address& from,
                       std::uint8_t code) {
    auto frame = link.take(
        [](byteView f) {
            auto parsed = testguest::parseFrameToGuest(f);
            return parsed && parsed->proto == 1;
        },
        patience);
    ASSERT_TRUE(frame) << "no ICMP error came";
    auto icmp = testguest::parseFrameToGuest(*frame);
    ASSERT_TRUE(icmp);
    EXPECT_EQ(icmp->src, from);
    EXPECT_EQ(icmp->dst, guestAddress);
    EXPECT_TRUE(icmp->headerChecksumOk);
    const byteVector& m = icmp->transport;
    const byteVector quoted(guestFrame.begin() + 14, guestFrame.begin() + 14 + 20 + 8);
    ASSERT_EQ(m.size(), 8 + quoted.size());
    EXPECT_EQ(m[0], 3) << "destination unreachable";
    EXPECT_EQ(m[1], code);
    EXPECT_TRUE(toolkit::checksumValid(m));
    EXPECT_EQ(byteVector(m.begin() + 4, m.begin() + 8), byteVector(4, 0)) << "unused";
    EXPECT_EQ(byteVector(m.begin() + 8, m.end()), quoted);
}

// A flow's host socket whose host reports every datagram sent as unreachable, once each, as
// a connected socket reports the ICMP error that a closed port's host sends back.
class refusingUDPSocket final : public platform::udpSocket {
  public:
    platform::error send(std::span<const std::uint8_t>) override {
        std::lock_guard lock(mu_);
        ++reports_;
        changed_.notify_all();
        return {};
    }
    platform::result<std::size_t> receive(std::span<std::uint8_t>,
                                          platform::timePoint deadline) override {
        std::unique_lock lock(mu_);
        changed_.wait_until(lock, deadline, [&] { return closed_ || reports_ > 0; });
        if (closed_) {
            return platform::fail(platform::errorKind::closed, "closed");
        }
        if (reports_ == 0) {
            return platform::fail(platform::errorKind::timeout, "nothing");
        }
        --reports_;
        return platform::fail(platform::errorKind::unreachable, "connection refused");
    }
    void close() override {
        std::lock_guard lock(mu_);
        closed_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable changed_;
    int reports_ = 0;
    bool closed_ = false;
};

TEST(lastingUDPTest, RefusalsComeBackAsICMPErrors) {
    const byteVector data{'q', 'u', 'e', 'r', 'y', '!', '?', '.', 'x', 'y'};
    relay::udpOptions lasting = main::udpOptionsFor(bridge::sessionOptions{true, true}, {});
    {
        // The policy: administratively prohibited, from the gateway.
        gatewayLink link(false, {}, lastingTCP(), lasting);
        const byteVector frame =
            testguest::guestUDP(guestAddress, ipv4Address{10, 1, 2, 3}, 5000, 53, data);
        link.transmit(frame);
        expectUnreachable(link, frame, netcore::gatewayIP, 13);
    }
    {
        // The destination's host reports the datagram undeliverable: port unreachable, from
        // the destination.
        main::gatewayHooks hooks;
        hooks.openUDP =
            [](const ipv4Address&,
               std::uint16_t) -> platform::result<std::shared_ptr<platform::udpSocket>> {
            return std::make_shared<refusingUDPSocket>();
        };
        gatewayLink link(true, hooks, lastingTCP(), lasting);
        const byteVector frame = testguest::guestUDP(guestAddress, loopback, 5001, 9999, data);
        link.transmit(frame);
        expectUnreachable(link, frame, loopback, 3);
    }
    {
        // A client that did not ask hears nothing of either.
        gatewayLink link(false);
        link.transmit(testguest::guestUDP(guestAddress, ipv4Address{10, 1, 2, 3}, 5002, 53, data));
        EXPECT_EQ(link.take([](byteView) { return true; }, 200ms), std::nullopt);
    }
}

// ---- What the gateway gives a client from its hello and the operator's choices ----

TEST(lastingOptionsTest, GrantAndOperatorMakeTheRelaysOptions) {
    struct optionsCase {
        const char* what;
        bool lasting;
        main::operatorLimits limits;
        std::chrono::seconds established, transitory, udpIdle;
        std::size_t sessions, flows;
        bool resets;
    };
    const optionsCase cases[] = {
        {"described", false, {}, 120s, 120s, 60s, 16, 24, false},
        {"lasting", true, {}, 7440s, 240s, 300s, 256, 64, true},
        {"lasting, the operator's tables",
         true,
         {{}, {}, 1000, 100},
         7440s,
         240s,
         300s,
         1000,
         100,
         true},
        {"described: the tables are for lasting sessions only",
         false,
         {{}, {}, 1000, 100},
         120s,
         120s,
         60s,
         16,
         24,
         false},
        {"the operator's idle limits hold for every state",
         true,
         {0s, 30s, {}, {}},
         0s,
         0s,
         30s,
         256,
         64,
         true},
        {"and for described sessions", false, {10s, 5s, {}, {}}, 10s, 10s, 5s, 16, 24, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bridge::sessionOptions granted{true, c.lasting};
        const relay::tcpOptions tcp = main::tcpOptionsFor(granted, c.limits);
        const relay::udpOptions udp = main::udpOptionsFor(granted, c.limits);
        EXPECT_EQ(tcp.idle, c.established);
        EXPECT_EQ(tcp.transitoryIdle, c.transitory);
        EXPECT_EQ(tcp.sessionLimit, c.sessions);
        EXPECT_EQ(tcp.resets, c.resets);
        EXPECT_EQ(tcp.guestHoldLimit, c.lasting ? relay::tcpGuestHoldLimit : 0u);
        EXPECT_EQ(udp.idle, c.udpIdle);
        EXPECT_EQ(udp.flowLimit, c.flows);
        EXPECT_EQ(udp.unreachables, c.lasting);
        EXPECT_TRUE(tcp.windowed) << "the two grants are independent";
    }
}

}  // namespace
}  // namespace veskar::relaytest
