// Forwarded ports through the real gateway binary: a client lists its forwards in its hello,
// host clients connect to the bound port (or send datagrams to it), and the test guest on the
// other end of the WebSocket accepts their connections and carries data both ways (or answers
// the datagrams).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "guest/loopback.h"
#include "guest/packets.h"
#include "guest/process.h"
#include "guest/tcp_endpoint.h"
#include "guest/ws_client.h"

namespace veskar::relaytest {
namespace {

using namespace std::chrono_literals;
using testguest::byteVector;
using testguest::loopback;
using testguest::patience;
using testguest::pattern;
using testguest::tcpEndpoint;
using testguest::wsLink;

constexpr std::uint16_t guestPort = 8022;
constexpr std::uint32_t guestISN = 0x70000000;

// A port that nothing listens on at the moment, below the ephemeral range, so that no
// other program's outgoing connection takes it before the gateway binds it.
std::uint16_t freePort() {
    return testguest::freeTCPPort();
}

bool reachable(std::uint16_t port) {
    auto conn = platform::connectTCP(loopback, port, 2s);
    if (conn) {
        (*conn)->close();
    }
    return conn.has_value();
}

TEST(forwardProcessTest, HostClientsReachTheGuestThroughTheBoundPortWhileTheSessionLasts) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    const std::string range = std::to_string(port) + "-" + std::to_string(port);
    auto started = testguest::runningGateway::start({"--forward-ports", range});
    ASSERT_TRUE(started) << started.error().text();
    testguest::runningGateway gateway = std::move(*started);

    std::string ready;
    auto client = testguest::wsClient::open(
        gateway.port, gateway.token,
        R"("x-veskar-forward":["tcp:0:8022","tcp:0:80","tcp:1:1","tcp:22"])", &ready);
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_TRUE(ready.ends_with(R"(,"x-veskar-forward":[{"forward":"tcp:0:8022","port":)" +
                                std::to_string(port) +
                                R"(},{"forward":"tcp:0:80","refused":"in use"},)"
                                R"({"forward":"tcp:1:1","refused":"out of range"},)"
                                R"({"forward":"tcp:22","refused":"malformed"}]})"))
        << ready;
    {
        wsLink link(std::move(*client));
        // Any admitted frame teaches the gateway the guest's MAC.
        tcpEndpoint(link, loopback, 9, 1).sendRaw(0, 0, testguest::flagRST);

        // Eight host clients at once: half the table of a basic session.
        constexpr std::size_t count = 8;
        constexpr std::size_t each = 64 * 1024;
        std::vector<std::shared_ptr<platform::tcpStream>> hosts;
        std::map<std::uint16_t, tcpEndpoint> guests;  // by the remote end's port
        for (std::size_t i = 0; i < count; ++i) {
            auto conn = platform::connectTCP(loopback, port, patience);
            ASSERT_TRUE(conn) << i;
            hosts.push_back(*conn);
            auto frame = link.take(
                [](netcore::byteView f) {
                    auto seg = testguest::parseTCPToGuest(f);
                    return seg && seg->dport == guestPort && seg->flags == testguest::flagSYN;
                },
                patience);
            ASSERT_TRUE(frame) << "no SYN for host client " << i;
            auto syn = testguest::parseTCPToGuest(*frame);
            EXPECT_EQ(syn->ip.src, netcore::gatewayIP) << "a loopback client is the gateway";
            auto [at, fresh] =
                guests.try_emplace(syn->sport, link, syn->ip.src, syn->sport, guestPort, guestISN);
            ASSERT_TRUE(fresh) << "each host client has a port of its own";
            tcpEndpoint& ep = at->second;
            ep.rcvNext = syn->seq + 1;
            ep.sendRaw(guestISN, ep.rcvNext, testguest::flagSYN | testguest::flagACK);
            ep.sndNext = ep.sndUna = guestISN + 1;
        }
        // Every connection both ways, intact, with all of them open.
        std::size_t i = 0;
        for (auto& [sport, ep] : guests) {
            SCOPED_TRACE(i);
            ASSERT_FALSE(hosts[i]->write(pattern(each, static_cast<std::uint32_t>(i))));
            ASSERT_TRUE(ep.readAtLeast(each, patience));
            ++i;
        }
        // The guest's port numbers are handed out in order, as the host clients connected.
        i = 0;
        for (auto& [sport, ep] : guests) {
            SCOPED_TRACE(i);
            EXPECT_EQ(ep.received, pattern(each, static_cast<std::uint32_t>(i)));
            ASSERT_TRUE(ep.write(pattern(each, static_cast<std::uint32_t>(i + 100)), patience));
            EXPECT_EQ(testguest::readExactly(*hosts[i], each),
                      pattern(each, static_cast<std::uint32_t>(i + 100)));
            ASSERT_TRUE(ep.finish(patience));
            EXPECT_TRUE(testguest::readToEnd(*hosts[i]).ended);
            ++i;
        }
        EXPECT_TRUE(reachable(port));
    }
    // The link is gone, and the port with it.
    EXPECT_TRUE(testguest::eventually([&] { return !reachable(port); }));
    EXPECT_EQ(gateway.stop(), 0);
}

// The host port of the first forward a ready message reports bound; 0 when none.
std::uint16_t boundPort(const std::string& ready) {
    constexpr std::string_view key = R"("port":)";
    const auto at = ready.find(key);
    return at == std::string::npos
               ? 0
               : static_cast<std::uint16_t>(std::stoul(ready.substr(at + key.size())));
}

TEST(forwardProcessTest, EachGuestsPortLeadsToThatGuestOnly) {
    // Two neighbouring ports that nothing listens on, held at once to be sure of both, below
    // the ephemeral range like every free port the tests take.
    std::uint16_t first = 0;
    for (int attempt = 0; attempt < 20 && first == 0; ++attempt) {
        const std::uint16_t candidate = freePort();
        if (candidate == 0 || candidate == 65535) {
            continue;
        }
        if (auto one = platform::listenTCP(loopback, candidate)) {
            if (auto two =
                    platform::listenTCP(loopback, static_cast<std::uint16_t>(candidate + 1))) {
                first = candidate;
            }
        }
    }
    ASSERT_NE(first, 0);
    const std::string range = std::to_string(first) + "-" + std::to_string(first + 1);
    auto started = testguest::runningGateway::start({"--forward-ports", range});
    ASSERT_TRUE(started) << started.error().text();
    testguest::runningGateway gateway = std::move(*started);
    struct guest {
        std::unique_ptr<wsLink> link;
        std::uint16_t port = 0;
    };
    std::vector<guest> guests(2);
    for (guest& g : guests) {
        std::string ready;
        auto client = testguest::wsClient::open(gateway.port, gateway.token,
                                                R"("x-veskar-forward":["tcp:0:8022"])", &ready);
        ASSERT_TRUE(client) << client.error().text();
        g.port = boundPort(ready);
        ASSERT_NE(g.port, 0) << ready;
        g.link = std::make_unique<wsLink>(std::move(*client));
        tcpEndpoint(*g.link, loopback, 9, 1).sendRaw(0, 0, testguest::flagRST);
    }
    EXPECT_NE(guests[0].port, guests[1].port);
    // A SYN to the guest's forwarded port, other than one already seen (a resend of it).
    auto synOtherThan = [](std::optional<std::uint32_t> seen) {
        return [seen](netcore::byteView f) {
            auto seg = testguest::parseTCPToGuest(f);
            return seg && seg->dport == guestPort && seg->flags == testguest::flagSYN &&
                   seg->seq != seen;
        };
    };
    std::optional<std::uint32_t> seen[2];
    for (std::size_t i = 0; i < guests.size(); ++i) {
        SCOPED_TRACE(i);
        auto conn = platform::connectTCP(loopback, guests[i].port, patience);
        ASSERT_TRUE(conn);
        auto syn = guests[i].link->take(synOtherThan(std::nullopt), patience);
        ASSERT_TRUE(syn) << "the SYN goes to its own guest";
        seen[i] = testguest::parseTCPToGuest(*syn)->seq;
        EXPECT_FALSE(guests[1 - i].link->take(synOtherThan(seen[1 - i]), 300ms))
            << "and not to the other";
        (*conn)->close();
    }
    // One guest leaves: its port closes, the other's stays.
    guests[0].link.reset();
    EXPECT_TRUE(testguest::eventually([&] { return !reachable(guests[0].port); }));
    EXPECT_TRUE(reachable(guests[1].port));
    guests[1].link.reset();
    EXPECT_EQ(gateway.stop(), 0);
}

// A port free for TCP and UDP at once; 0 when none was found.
std::uint16_t freeForBoth() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::uint16_t port = freePort();
        if (port != 0 && platform::bindUDP(loopback, port)) {
            return port;
        }
    }
    return 0;
}

bool udpHeld(std::uint16_t port) {
    return !platform::bindUDP(loopback, port).has_value();
}

// One datagram that a bound socket receives within the wait, with its sender.
struct received {
    byteVector data;
    platform::udpEndpoint from;
};
std::optional<received> receiveOne(platform::udpBoundSocket& socket,
                                   std::chrono::milliseconds wait = patience) {
    byteVector buffer(2048);
    platform::udpEndpoint from;
    auto got = socket.receiveFrom(buffer, from, platform::now() + wait);
    if (!got) {
        return std::nullopt;
    }
    buffer.resize(*got);
    return received{std::move(buffer), from};
}

// The guest's next datagram to its forwarded UDP port, if one comes within the wait.
std::optional<testguest::udpToGuest> nextToGuest(wsLink& link, std::uint16_t port,
                                                 std::chrono::milliseconds wait = patience) {
    auto frame = link.take(
        [port](netcore::byteView f) {
            auto datagram = testguest::parseUDPToGuest(f);
            return datagram && datagram->dport == port;
        },
        wait);
    if (!frame) {
        return std::nullopt;
    }
    return testguest::parseUDPToGuest(*frame);
}

// Teaches the gateway the guest's MAC, and waits until it has learnt it: a datagram to the
// guest is lost before that, and a sender would not send again.
void teachMAC(wsLink& link) {
    testguest::ipv4Fields echo;
    echo.src = netcore::guestIP;
    echo.dst = netcore::gatewayIP;
    echo.proto = netcore::protoICMP;
    const byteVector data{'m', 'a', 'c'};
    link.transmit(testguest::guestFrame(echo, testguest::icmpEcho(8, 0x4d41, 1, data)));
    EXPECT_TRUE(link.take(
        [](netcore::byteView f) {
            auto frame = testguest::parseFrameToGuest(f);
            return frame && frame->proto == netcore::protoICMP;
        },
        patience))
        << "no echo reply";
}

// Two host senders' datagrams to the forwarded UDP port reach the guest, which echoes each,
// and each echo reaches its own sender; the TCP port of the same number is a forward of its
// own; the UDP port closes with the session.
TEST(forwardProcessTest, HostSendersReachTheGuestsUdpPortAndHearItsAnswers) {
    const std::uint16_t port = freeForBoth();
    ASSERT_NE(port, 0);
    const std::string range = std::to_string(port) + "-" + std::to_string(port);
    auto started = testguest::runningGateway::start({"--forward-ports", range});
    ASSERT_TRUE(started) << started.error().text();
    testguest::runningGateway gateway = std::move(*started);
    constexpr std::uint16_t echoPort = 5353;

    std::string ready;
    auto client = testguest::wsClient::open(
        gateway.port, gateway.token,
        R"("x-veskar-forward":["udp:0:5353","udp:0:5354","tcp:0:8022"])", &ready);
    ASSERT_TRUE(client) << client.error().text();
    const std::string at = std::to_string(port);
    EXPECT_TRUE(ready.ends_with(R"(,"x-veskar-forward":[{"forward":"udp:0:5353","port":)" + at +
                                R"(},{"forward":"udp:0:5354","refused":"in use"},)"
                                R"({"forward":"tcp:0:8022","port":)" +
                                at + "}]}"))
        << ready;
    {
        wsLink link(std::move(*client));
        teachMAC(link);
        EXPECT_TRUE(udpHeld(port));
        std::vector<std::shared_ptr<platform::udpBoundSocket>> senders;
        for (int i = 0; i < 2; ++i) {
            auto sender = platform::bindUDP(loopback, 0);
            ASSERT_TRUE(sender);
            senders.push_back(*sender);
        }
        for (int round = 0; round < 3; ++round) {
            for (std::size_t i = 0; i < senders.size(); ++i) {
                SCOPED_TRACE(round * 10 + static_cast<int>(i));
                const byteVector data = pattern(100 + 500 * i, round * 10 + i);
                ASSERT_FALSE(senders[i]->sendTo(data, {loopback, port}));
                auto in = nextToGuest(link, echoPort);
                ASSERT_TRUE(in) << "the datagram did not reach the guest";
                EXPECT_EQ(in->data, data);
                EXPECT_EQ(in->ip.src, netcore::gatewayIP) << "a loopback sender is the gateway";
                testguest::udpEndpoint(link, in->ip.src, in->sport, echoPort).send(in->data);
                auto echo = receiveOne(*senders[i]);
                ASSERT_TRUE(echo) << "the echo did not reach its sender";
                EXPECT_EQ(echo->data, data);
                EXPECT_EQ(echo->from.port, port) << "the echo comes from the forwarded port";
            }
        }
    }
    EXPECT_TRUE(testguest::eventually([&] { return !udpHeld(port); }));
    EXPECT_EQ(gateway.stop(), 0);
}

// A flood of senders takes at most half the guest's table (12 of a basic session's 24 flows):
// the guest hears from no more, and its own flow still finds room and its answer.
TEST(forwardProcessTest, AFloodOfSendersLeavesTheGuestItsOwnFlows) {
    const std::uint16_t port = freeForBoth();
    ASSERT_NE(port, 0);
    const std::string range = std::to_string(port) + "-" + std::to_string(port);
    auto started = testguest::runningGateway::start({"--forward-ports", range, "--allow-private"});
    ASSERT_TRUE(started) << started.error().text();
    testguest::runningGateway gateway = std::move(*started);
    std::string ready;
    auto client = testguest::wsClient::open(gateway.port, gateway.token,
                                            R"("x-veskar-forward":["udp:0:7"])", &ready);
    ASSERT_TRUE(client) << client.error().text();
    ASSERT_NE(ready.find(R"("port":)" + std::to_string(port)), std::string::npos) << ready;
    wsLink link(std::move(*client));
    teachMAC(link);

    constexpr std::size_t flood = 40;
    std::vector<std::shared_ptr<platform::udpBoundSocket>> senders;
    for (std::size_t i = 0; i < flood; ++i) {
        auto sender = platform::bindUDP(loopback, 0);
        ASSERT_TRUE(sender);
        senders.push_back(*sender);
        // One at a time, so that the system's buffer drops none and the share alone decides.
        ASSERT_FALSE(senders.back()->sendTo(byteVector{'x'}, {loopback, port}));
        if (i < 12) {
            ASSERT_TRUE(nextToGuest(link, 7)) << i;
        }
    }
    std::size_t beyond = 0;
    while (nextToGuest(link, 7, 300ms)) {
        ++beyond;
    }
    EXPECT_EQ(beyond, 0u) << "senders beyond their share reached the guest";

    auto server = platform::bindUDP(loopback, 0);
    ASSERT_TRUE(server);
    testguest::udpEndpoint own(link, loopback, (*server)->port(), 6000);
    own.send(byteVector{'o', 'w', 'n'});
    auto got = receiveOne(**server);
    ASSERT_TRUE(got) << "the guest's own flow found no room";
    ASSERT_FALSE((*server)->sendTo(byteVector{'b', 'a', 'c', 'k'}, got->from));
    auto back = own.receive(patience);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data, (byteVector{'b', 'a', 'c', 'k'}));
}

}  // namespace
}  // namespace veskar::relaytest
