// Forwarded ports through the real gateway binary: a client lists its forwards in its hello,
// host clients connect to the bound port, and the test guest on the other end of the
// WebSocket accepts their connections and carries data both ways.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "guest/loopback.h"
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

// A port that nothing listens on at the moment.
std::uint16_t freePort() {
    auto probe = platform::listenTCP(loopback, 0);
    return probe ? (*probe)->port() : 0;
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
    // Two neighbouring ports that nothing listens on, held at once to be sure of both.
    std::uint16_t first = 0;
    for (int attempt = 0; attempt < 20 && first == 0; ++attempt) {
        auto one = platform::listenTCP(loopback, 0);
        if (one && (*one)->port() < 65535) {
            if (auto two =
                    platform::listenTCP(loopback, static_cast<std::uint16_t>((*one)->port() + 1))) {
                first = (*one)->port();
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

}  // namespace
}  // namespace veskar::relaytest
