// Forwarded ports: the hello's list, what each entry gets within the operator's range (TCP and
// UDP each in their own ports), the ready message's answer, and host ports that live exactly
// as long as their session.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "bridge/forwards.h"
#include "bridge/service.h"
#include "guest/process.h"
#include "guest/ws_client.h"
#include "main/assembly.h"

namespace veskar::bridge {
namespace {

using namespace std::chrono_literals;
using testguest::wsClient;

// The fixture's service is built with this token and the clients below open with it, so these
// sessions turn on the forwards and not on the token.
const std::string goodToken = "0123456789abcdef0123456789abcdef";
using entries = std::vector<std::optional<std::string>>;

// An absent member and an empty list must stay apart: no member gives no list at all (nullopt),
// while [] gives a list without entries.
TEST(ForwardHello, ListsEntriesOfTheLastMemberAndMarksWhatIsNotAString) {
    const struct {
        std::string_view hello;
        // The outer optional is empty when the hello has no such member; an inner one is empty
        // when the entry in that place is not a string.
        std::optional<entries> forwards;
    } cases[] = {
        {R"({"token":"t"})", std::nullopt},
        {R"({"token":"t","x-veskar-forward":[]})", entries{}},
        {R"({"token":"t","x-veskar-forward":["tcp:2222:22","udp:0:53"]})",
         entries{"tcp:2222:22", "udp:0:53"}},
        // Entries of other JSON types are kept in their place, as none.
        {R"({"token":"t","x-veskar-forward":[22,"tcp:0:80",{"a":"tcp:1:1"},["x"],null]})",
         entries{std::nullopt, "tcp:0:80", std::nullopt, std::nullopt, std::nullopt}},
        // A value that is not an array is one malformed entry.
        {R"({"token":"t","x-veskar-forward":"tcp:2222:22"})", entries{std::nullopt}},
        {R"({"token":"t","x-veskar-forward":{"tcp":22}})", entries{std::nullopt}},
        {R"({"token":"t","x-veskar-forward":5})", entries{std::nullopt}},
        // The last member counts; a member of that name deeper down is another's.
        {R"({"token":"t","x-veskar-forward":["tcp:1:1"],"x-veskar-forward":["tcp:2:2"]})",
         entries{"tcp:2:2"}},
        {R"({"token":"t","x":{"x-veskar-forward":["tcp:1:1"]}})", std::nullopt},
        {R"({"x-veskar-forward":["tcp:1:1"],"token":"t"})", entries{"tcp:1:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hello));
        auto hello = parseHello(c.hello);
        // A malformed forward list does not cost the client its hello: each case must still parse
        // and keep its token, and the bad entry is answered later as malformed.
        ASSERT_TRUE(hello);
        EXPECT_EQ(hello->token, "t");
        EXPECT_EQ(hello->forwards, c.forwards);
    }
}

// An entry is protocol:host:guest. Host port 0 is accepted and asks for any free port, but guest
// port 0 is refused, since there would be nothing to forward to.
TEST(ForwardSpelling, EntriesAndRangesParseOrAreRefused) {
    EXPECT_TRUE(parseForward("tcp:2222:22"));
    const auto any = parseForward("udp:0:53");
    ASSERT_TRUE(any);
    EXPECT_EQ(any->protocol, forwardProtocol::udp);
    EXPECT_EQ(any->host, 0);
    EXPECT_EQ(any->guest, 53);
    // The spelling is strict: lower-case protocol, exactly three fields, plain digits. A sign
    // ("+2", "-1"), a blank (" 1"), an empty field or a port above 65535 (65536) makes the whole
    // entry malformed.
    for (std::string_view bad :
         {"", "tcp", "tcp:22", "TCP:1:2", "sctp:1:2", "tcp:1:0", "tcp:1:65536", "tcp:-1:2",
          "tcp:1:2:3", "tcp: 1:2", "tcp:1:+2", "tcp::22"}) {
        EXPECT_FALSE(parseForward(bad)) << bad;
    }
    // Both ends belong to the range, so a single number such as 8080 is a range of one port.
    EXPECT_EQ(parsePortRange("2000-2999"), (std::pair<std::uint16_t, std::uint16_t>{2000, 2999}));
    EXPECT_EQ(parsePortRange("8080"), (std::pair<std::uint16_t, std::uint16_t>{8080, 8080}));
    // Unlike an entry's host port, a range may not begin at 0, and it may not run backwards
    // (10-5).
    for (std::string_view bad : {"", "0-10", "10-5", "1-65536", "a-b", "1-", "-5", "1-2-3"}) {
        EXPECT_FALSE(parsePortRange(bad)) << bad;
    }
}

// Until close(): what the fakes below wait for, whichever thread waits.
class closeGate {
  public:
    // The predicate is checked before sleeping, so a wait that begins after close() returns at
    // once and no wake-up can be missed.
    void wait() {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return closed_; });
    }
    // Notifying under the lock keeps a woken waiter inside wait() until notify_all has returned. A
    // second close() changes nothing.
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable changed_;
    // Guarded by mu_; it goes from false to true once and is not reset, so a closed gate stays
    // open to later waiters.
    bool closed_ = false;
};

// A listener that accepts nothing until it is closed.
class idleListener final : public platform::tcpListener {
  public:
    explicit idleListener(std::uint16_t port) : port_(port) {}
    // Blocks its caller until close() is called from another thread, then fails with closed, as
    // each later call does.
    platform::result<std::shared_ptr<platform::tcpStream>> accept() override {
        gate_.wait();
        return platform::fail(platform::errorKind::closed, "closed");
    }
    void close() override { gate_.close(); }
    std::uint16_t port() const override { return port_; }

  private:
    closeGate gate_;
    const std::uint16_t port_;
};

// A bound UDP socket that receives nothing until it is closed.
class idleUDPSocket final : public platform::udpBoundSocket {
  public:
    explicit idleUDPSocket(std::uint16_t port) : port_(port) {}
    // Drops the datagram and reports success; a default platform::error means no error.
    platform::error sendTo(std::span<const std::uint8_t>, const platform::udpEndpoint&) override {
        return {};
    }
    // The deadline is ignored, so a caller gets control back through close() alone.
    platform::result<std::size_t> receiveFrom(std::span<std::uint8_t>, platform::udpEndpoint&,
                                              std::optional<platform::timePoint>) override {
        gate_.wait();
        return platform::fail(platform::errorKind::closed, "closed");
    }
    void close() override { gate_.close(); }
    std::uint16_t port() const override { return port_; }

  private:
    closeGate gate_;
    const std::uint16_t port_;
};

// The range 2000 to 2010 has eleven ports. 2000 and 2005 are taken and 2001 is the gateway's own,
// which leaves eight to give out: 2002, 2003, 2004 and 2006 to 2010. The expected ports below
// follow from searching these upwards from the start of the range.
TEST(ForwardTable, EachEntryIsBoundOrRefusedWithItsReason) {
    forwardPolicy policy;
    policy.first = 2000;
    policy.last = 2010;
    // It lies inside the range on purpose: it must be refused as in use when asked for by number,
    // for UDP as well as TCP, and be skipped when any port will do.
    policy.gatewayPort = 2001;
    // Ports some other program holds.
    const std::set<std::uint16_t> taken{2000, 2005};
    // Stands in for the platform's listen call: it fails for the taken ports and checks that the
    // table binds on the policy's address.
    auto listen =
        [&](const platform::ipv4Address& address,
            std::uint16_t port) -> platform::result<std::unique_ptr<platform::tcpListener>> {
        EXPECT_EQ(address, policy.listen);
        if (taken.contains(port)) {
            return platform::fail(platform::errorKind::failed, "address in use");
        }
        return std::make_unique<idleListener>(port);
    };
    // An outcome holds either a port and an empty reason, or no port and a reason; these two
    // helpers build the two forms.
    auto bound = [](const char* asked, std::uint16_t port) {
        return forwardOutcome{asked, port, ""};
    };
    auto refused = [](std::optional<std::string> asked, std::string_view why) {
        return forwardOutcome{std::move(asked), std::nullopt, std::string(why)};
    };
    // A case with no outcomes stands for the exhausted range, which takes a path of its own in the
    // loop below.
    const struct {
        const char* what;
        entries asked;
        std::vector<forwardOutcome> outcomes;
    } cases[] = {
        {"allowed and any free port",
         {"tcp:2003:22", "tcp:0:80", "tcp:0:81"},
         // Port 0 skips the taken port and the gateway's own.
         {bound("tcp:2003:22", 2003), bound("tcp:0:80", 2002), bound("tcp:0:81", 2004)}},
        {"refused",
         {"tcp:1999:22", "tcp:2011:22", "tcp:2005:22", "tcp:2001:22", "tcp:99999:1", std::nullopt,
          "ssh"},
         {refused("tcp:1999:22", refusedOutOfRange), refused("tcp:2011:22", refusedOutOfRange),
          refused("tcp:2005:22", refusedInUse), refused("tcp:2001:22", refusedInUse),
          refused("tcp:99999:1", refusedMalformed), refused(std::nullopt, refusedMalformed),
          refused("ssh", refusedMalformed)}},
        {"udp as tcp: allowed, any free port, refused",
         {"udp:2003:53", "udp:0:53", "udp:2005:53", "udp:2001:53", "udp:1999:53", "udp:1:0"},
         {bound("udp:2003:53", 2003), bound("udp:0:53", 2002), refused("udp:2005:53", refusedInUse),
          refused("udp:2001:53", refusedInUse), refused("udp:1999:53", refusedOutOfRange),
          refused("udp:1:0", refusedMalformed)}},
        {"tcp and udp ports apart: each protocol's own are in use, not the other's",
         {"tcp:2007:22", "udp:2007:53", "udp:2007:54", "tcp:0:80", "udp:0:81", "udp:0:82"},
         {bound("tcp:2007:22", 2007), bound("udp:2007:53", 2007),
          refused("udp:2007:54", refusedInUse), bound("tcp:0:80", 2002), bound("udp:0:81", 2002),
          bound("udp:0:82", 2003)}},
        {"the same port twice: the second finds it in use",
         {"tcp:2007:22", "tcp:2007:23"},
         {bound("tcp:2007:22", 2007), refused("tcp:2007:23", refusedInUse)}},
        {"too many",
         {"tcp:0:1", "tcp:0:2", "tcp:0:3", "tcp:0:4", "tcp:0:5", "tcp:0:6", "tcp:0:7", "tcp:0:8",
          "tcp:0:9"},
         {bound("tcp:0:1", 2002), bound("tcp:0:2", 2003), bound("tcp:0:3", 2004),
          bound("tcp:0:4", 2006), bound("tcp:0:5", 2007), bound("tcp:0:6", 2008),
          bound("tcp:0:7", 2009), bound("tcp:0:8", 2010), refused("tcp:0:9", refusedTooMany)}},
        {"the range runs out",
         {"tcp:0:1", "tcp:0:2", "tcp:0:3", "tcp:0:4", "tcp:0:5", "tcp:0:6", "tcp:0:7", "tcp:0:8"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Ports of this case's listeners and sockets are taken for the next entries of the
        // same case, each protocol's apart.
        std::set<std::uint16_t> live;
        std::set<std::uint16_t> liveUDP;
        // Refuses what this case has bound before, then asks listen. Ports are not removed when a
        // table closes, so a port counts as used until the case ends.
        auto tracking =
            [&](const platform::ipv4Address& address,
                std::uint16_t port) -> platform::result<std::unique_ptr<platform::tcpListener>> {
            if (live.contains(port)) {
                return platform::fail(platform::errorKind::failed, "address in use");
            }
            auto made = listen(address, port);
            // A refused port is not recorded, so live holds just the ports that were really handed
            // out.
            if (made) {
                live.insert(port);
            }
            return made;
        };
        // With the protocols apart, tcp:0:80 records 2002 in live, yet udp:0:81 gets 2002 here as
        // well, because just liveUDP is asked; udp:0:82 then finds 2002 used and gets 2003.
        auto trackingUDP =
            [&](const platform::ipv4Address& address,
                std::uint16_t port) -> platform::result<std::shared_ptr<platform::udpBoundSocket>> {
            EXPECT_EQ(address, policy.listen);
            if (taken.contains(port) || liveUDP.contains(port)) {
                return platform::fail(platform::errorKind::failed, "address in use");
            }
            liveUDP.insert(port);
            return std::make_shared<idleUDPSocket>(port);
        };
        if (c.outcomes.empty()) {
            // Eight bound, then none of the eleven ports is left for another table.
            auto first = forwardTable::open(c.asked, policy, {}, tracking, trackingUDP);
            // The search meets 2000 and 2005 as taken, 2001 as the gateway's and the other eight
            // in live. An any-port entry that finds nothing is refused as in use, like one that
            // names a busy port.
            auto second = forwardTable::open({"tcp:0:9"}, policy, {}, tracking, trackingUDP);
            EXPECT_EQ(second->outcomes(), std::vector{refused("tcp:0:9", refusedInUse)});
            continue;
        }
        auto table = forwardTable::open(c.asked, policy, {}, tracking, trackingUDP);
        EXPECT_EQ(table->outcomes(), c.outcomes);
        table->close();
    }
    // Without the operator's range every well-formed entry is not allowed.
    auto none = forwardTable::open({"tcp:2003:22", "udp:2003:53", "bad"}, std::nullopt, {}, listen);
    // The spelling is judged before the permission, so "bad" is malformed and not "not allowed".
    // No UDP opener is passed here, as nothing gets as far as binding.
    EXPECT_EQ(none->outcomes(), (std::vector{refused("tcp:2003:22", refusedNotAllowed),
                                             refused("udp:2003:53", refusedNotAllowed),
                                             refused("bad", refusedMalformed)}));
}

TEST(ForwardReady, EndsWithTheOutcomesInOrder) {
    // The text is taken before forwards is set, so the comparisons below also show that the rest
    // of the message stays as it was.
    readyMessage ready = readyMessage::forPlan(false);
    const std::string basic = ready.json();
    ready.forwards = std::vector<forwardOutcome>{{"tcp:0:22", 2002, ""},
                                                 {"tcp:1:1", std::nullopt, "out of range"},
                                                 {std::nullopt, std::nullopt, "malformed"}};
    // Cutting the last character removes the closing brace, so that the new member can be joined
    // on before the object is closed again. The entry that asked for port 0 is answered with the
    // real port, 2002.
    EXPECT_EQ(ready.json(), basic.substr(0, basic.size() - 1) +
                                R"(,"x-veskar-forward":[{"forward":"tcp:0:22","port":2002},)"
                                R"({"forward":"tcp:1:1","refused":"out of range"},)"
                                R"({"forward":null,"refused":"malformed"}]})");
    // An empty list is still answered with an empty array; the member is left out just when
    // forwards was not set.
    ready.forwards = std::vector<forwardOutcome>{};
    EXPECT_EQ(ready.json(), basic.substr(0, basic.size() - 1) + R"(,"x-veskar-forward":[]})");
}

// ---- Over loopback: the real listeners of a real session ----

class forwardingBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        service = std::make_shared<gatewayService>(goodToken, false, main::gatewayMaker());
        forwardPolicy policy;
        // A range of one port free for both protocols, found by binding it once.
        for (int tries = 0; tries < 20 && freePort == 0; ++tries) {
            const std::uint16_t candidate = testguest::freeTCPPort();
            ASSERT_NE(candidate, 0);
            // The socket is a temporary and is gone before the body runs, which leaves the port
            // free for the session to bind.
            if (platform::bindUDP(loopbackAddress, candidate)) {
                freePort = candidate;
            }
        }
        ASSERT_NE(freePort, 0);
        // With one port in the range, an entry for port 0 can end in two ways: it gets freePort,
        // or it is refused as in use.
        policy.first = freePort;
        policy.last = freePort;
        // Set before the server's thread starts, so the connection threads find the policy in
        // place.
        service->forwarding = policy;
        auto svc = service;
        server = httpServer::create([svc](httpExchange& exchange) { svc->handle(exchange); }, {});
        auto listening = platform::listenTCP(loopbackAddress, 0);
        ASSERT_TRUE(listening);
        std::shared_ptr<platform::tcpListener> listener = std::move(*listening);
        port = listener->port();
        // startThread returns an error that is true on failure, hence ASSERT_FALSE. The thread
        // holds its own references to the server and the listener, so neither depends on this
        // function's locals.
        ASSERT_FALSE(
            platform::startThread([srv = server, listener] { (void)srv->serve(listener); }));
    }
    void TearDown() override {
        (void)server->shutdown(1s);
        // The server's shutdown leaves connections that were taken over alone, so the sessions are
        // ended here, before their threads are awaited.
        service->close();
        (void)platform::awaitThreads(platform::now() + 10s);
    }
    // For changes made on other threads: tries every 5 ms for about 10 s. The condition is tested
    // before the clock, so it runs at least once.
    static bool eventually(const std::function<bool()>& condition) {
        const auto until = platform::now() + 10s;
        while (!condition()) {
            if (platform::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Success means that something listens on the port; no data is sent, and the probe's
    // connection is closed at once.
    bool reachable() {
        auto conn = platform::connectTCP(loopbackAddress, freePort, 2s);
        if (conn) {
            (*conn)->close();
        }
        return conn.has_value();
    }
    // Whether the session still holds the UDP port: nobody else can bind it.
    bool udpHeld() { return !platform::bindUDP(loopbackAddress, freePort).has_value(); }
    // A datagram to the forwarded UDP port, which gives the session's gateway a flow.
    void sendToForwarded() {
        auto sender = platform::bindUDP(loopbackAddress, 0);
        ASSERT_TRUE(sender);
        const std::uint8_t data[] = {'h', 'i'};
        // Success says that the datagram was sent, not that anyone received it; no answer is
        // awaited.
        ASSERT_FALSE((*sender)->sendTo(data, {loopbackAddress, freePort}));
    }

    static constexpr platform::ipv4Address loopbackAddress{127, 0, 0, 1};
    std::shared_ptr<gatewayService> service;
    std::shared_ptr<httpServer> server;
    std::uint16_t port = 0;
    // Stays 0 until SetUp finds a port, which is also what keeps its search going.
    std::uint16_t freePort = 0;
};

// The rounds share one port, so each round after the first also proves that the session before it
// gave the port back for both protocols.
TEST_F(forwardingBridge, TheHostPortLivesExactlyAsLongAsTheSession) {
    const std::string asked = R"("x-veskar-forward":["tcp:0:22","udp:0:53"])";
    // The three closing characters end the last entry, the list and the whole ready message, in
    // that order.
    const std::string boundAnswer =
        R"("x-veskar-forward":[{"forward":"tcp:0:22","port":)" + std::to_string(freePort) +
        R"(},{"forward":"udp:0:53","port":)" + std::to_string(freePort) + "}]}";
    const struct {
        const char* how;
        bool closeMessage;  // a close message, or the connection just lost
        bool lasting;       // the gateway outlives the link, waiting for its client
    } ends[] = {{"close message", true, false},
                {"lost connection", false, false},
                {"lasting session's lost connection", false, true}};
    for (const auto& end : ends) {
        SCOPED_TRACE(end.how);
        std::string ready;
        auto client = wsClient::open(
            port, goodToken, end.lasting ? asked + R"(,"x-veskar-sessions":"lasting")" : asked,
            &ready);
        ASSERT_TRUE(client) << client.error().text();
        if (end.lasting) {
            // The lasting session's own members follow the forwards' outcomes.
            EXPECT_NE(ready.find(boundAnswer.substr(0, boundAnswer.size() - 1)), std::string::npos)
                << ready;
        } else {
            // Matching at the end checks two things: the forwards come last in the message, and
            // both entries got the single port of the range.
            EXPECT_TRUE(ready.ends_with(boundAnswer)) << ready;
        }
        EXPECT_TRUE(reachable());
        EXPECT_TRUE(udpHeld());
        // The ending is thus tried with a flow open on the UDP port and not just with an idle
        // socket.
        sendToForwarded();
        // Another session asking for the same port finds it in use.
        std::string other;
        // The second session opens all the same: a refused forward is reported in its ready
        // message and does not refuse the session.
        auto second = wsClient::open(port, goodToken, R"("x-veskar-forward":["tcp:0:80"])", &other);
        ASSERT_TRUE(second);
        EXPECT_TRUE(other.ends_with(R"({"forward":"tcp:0:80","refused":"in use"}]})")) << other;
        (*second)->close();
        // After a close message the client keeps its end of the connection until the round is
        // over, so the ports must go because of the message and not because the link went away.
        if (end.closeMessage) {
            ASSERT_FALSE((*client)->send(wsClose, {}));
        } else {
            (*client)->close();
        }
        // The session ends on other threads, so its ports may go a little later. In the lasting
        // round the gateway waits on for its client, but the host ports must go with the link.
        EXPECT_TRUE(eventually([&] { return !reachable(); }));
        // Asked separately, since reachable() tries TCP alone and would not notice a UDP socket
        // left behind.
        EXPECT_TRUE(eventually([&] { return !udpHeld(); })) << "the UDP port outlived the session";
    }
}

}  // namespace
}  // namespace veskar::bridge
