// The relays' background tasks against clients that go at the wrong moment: a dial still in
// progress when its client vanishes, dials and lookups racing the gateway's close over many
// rounds with varying delays, and a stop while readers are moving data. Nothing may be sent
// once a gateway is closed, every host connection must end, and no thread may outlive its
// gateway.
#include <gtest/gtest.h>

#include <random>

#include "fault_fixture.h"
#include "guest/loopback.h"
#include "guest/tcp_flags.h"
#include "relay/tcp_relay.h"
#include "services/dns.h"
#include "unit/relay/relay_fixture.h"

namespace veskar::faulttest {
namespace {

using testguest::flagRST;
using testguest::flagSYN;

// Delays of 0 to 2 ms, reproducible, so that many rounds land on both sides of each race.
class delays {
  public:
    explicit delays(std::uint32_t seed) : random_(seed) {}
    std::chrono::microseconds next() {
        return std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(random_));
    }

  private:
    std::mt19937 random_;
};

constexpr int raceRounds = 200;

// The frames sent after their gateway's close over every round.
long lateSendsOf(const std::vector<std::shared_ptr<const watchedLink::watch>>& watches) {
    long late = 0;
    for (const auto& watch : watches) {
        late += watch->lateSends.load();
    }
    return late;
}

#if !defined(_WIN32)
std::size_t sessionsOf(bridgeRig& rig, const std::shared_ptr<netcore::gateway>& gw) {
    const main::assembledGateway parts = rig.partsOf(gw);
    std::lock_guard lock(gw->link().mutex());
    return parts.tcp->sessions.size();
}

// A client that goes while its gateway is still dialing: the dial hangs on a listener with a
// full accept queue. The dial ends with the gateway, its socket closed, so that when room is
// made it never gets in, and nothing is left of the session.
TEST(VanishingClient, DuringADial) {
    for (const bool closeMessage : {true, false}) {
        SCOPED_TRACE(closeMessage ? "close message" : "connection dropped");
        gatedResolver resolver;
        bridgeRig rig(resolver.hooks());
        const auto baseline = measure();
        {
            testguest::tcpServer server;
            relaytest::rawListener stalled(true);
            auto bystander = rig.connect();
            auto vanishing = rig.connect();
            ASSERT_TRUE(bystander && vanishing);
            auto before = rig.gateways();
            std::vector<std::weak_ptr<netcore::gateway>> gateways(before.begin(), before.end());

            testguest::tcpEndpoint ep(*vanishing, loopback, stalled.port, 43000);
            ep.send(flagSYN);
            ASSERT_TRUE(eventually([&] {
                for (const auto& gw : before) {
                    if (sessionsOf(rig, gw) == 1) {
                        return true;
                    }
                }
                return false;
            }));
            const auto vanishedAt = platform::now();
            ASSERT_TRUE(leave(*vanishing, closeMessage));
            ASSERT_TRUE(eventually([&] { return rig.registered() == 1; }));
            for (const auto& gw : before) {
                EXPECT_EQ(sessionsOf(rig, gw), 0u) << "the dialing session went with its gateway";
            }

            EXPECT_TRUE(eventually([] { return platform::dialsInFlight() == 0; }));
            std::printf("figure: the dial of a client that went ended %.3f s after the client\n",
                        secondsSince(vanishedAt));
            EXPECT_TRUE(bystanderRoundTrip(*bystander, server, 44000));
            ASSERT_GE(stalled.acceptOne(), 0);  // the filler, making room for a SYN sent again
            // A live dial's SYN would be sent again about a second after the first and get in.
            EXPECT_LT(stalled.acceptOne(2500ms), 0) << "the dial outlived its client";
            vanishing.reset();
            before.clear();
            EXPECT_TRUE(eventually([&] { return releasedCount(gateways) == 1; }));
            EXPECT_TRUE(bystanderRoundTrip(*bystander, server, 44001));
        }
        EXPECT_TRUE(rig.idle());
        EXPECT_BACK_TO_BASELINE(baseline);
    }
}
#endif

// Many rounds of a query whose lookup takes a varying moment, against a close after another
// varying moment: whichever comes first, no answer leaves after close() has returned, and
// every answering thread lets go of its gateway.
TEST(RaceWithClose, Lookup) {
    const auto baseline = measure();
    auto lookupDelays = std::make_shared<delays>(7);
    auto delayMu = std::make_shared<std::mutex>();
    main::gatewayHooks hooks;
    hooks.resolve = [lookupDelays, delayMu](
                        const std::string&, platform::timePoint,
                        platform::lookupHold) -> platform::result<std::vector<byteVector>> {
        std::chrono::microseconds wait;
        {
            std::lock_guard lock(*delayMu);
            wait = lookupDelays->next();
        }
        std::this_thread::sleep_for(wait);
        return std::vector<byteVector>{byteVector(answerAddress.begin(), answerAddress.end())};
    };

    delays closeDelays(11);
    std::vector<std::weak_ptr<netcore::gateway>> gateways;
    std::vector<std::shared_ptr<const watchedLink::watch>> watches;
    long answeredBeforeClose = 0;
    for (int round = 0; round < raceRounds; ++round) {
        watchedLink link(hooks);
        gateways.push_back(link.gw);
        watches.push_back(link.counts());
        link.transmit(dnsQueryFrame(static_cast<std::uint16_t>(round), "race.example", 41000));
        std::this_thread::sleep_for(closeDelays.next());
        link.close();
        answeredBeforeClose += link.sends();
    }
    EXPECT_TRUE(eventually([] { return services::dns::answersInFlight() == 0; }));
    EXPECT_TRUE(allReleased(gateways));
    const long lateSends = lateSendsOf(watches);
    EXPECT_EQ(lateSends, 0);
    std::printf(
        "figure: lookup racing close, %d rounds: %ld answered before the close, %ld "
        "dropped, %ld sent after it\n",
        raceRounds, answeredBeforeClose, raceRounds - answeredBeforeClose, lateSends);
    EXPECT_BACK_TO_BASELINE(baseline);
}

// Many rounds of a SYN to a destination that accepts at once, against the end of its
// session after a varying moment: the gateway's close, or the guest's reset followed by the
// close. The dial reaches the destination every time, and every connection it made ends.
TEST(RaceWithClose, Dial) {
    const auto baseline = measure();
    {
        testguest::tcpServer server;
        delays closeDelays(13);
        std::vector<std::weak_ptr<netcore::gateway>> gateways;
        std::vector<std::shared_ptr<const watchedLink::watch>> watches;
        long synAcks = 0;
        long unended = 0;
        for (int round = 0; round < raceRounds; ++round) {
            {
                watchedLink link;
                gateways.push_back(link.gw);
                watches.push_back(link.counts());
                testguest::tcpEndpoint ep(link, loopback, server.port,
                                          static_cast<std::uint16_t>(45000 + round));
                ep.send(flagSYN);
                std::this_thread::sleep_for(closeDelays.next());
                if (round % 2 == 1) {
                    ep.sendRaw(ep.sndNext, 0, flagRST);
                }
                link.close();
                synAcks += link.sends();
            }
            auto conn = server.accept();
            ASSERT_TRUE(conn) << "round " << round << ": the dial never arrived";
            if (!testguest::readToEnd(*conn).ended) {
                ++unended;
            }
            conn->close();
        }
        EXPECT_EQ(unended, 0) << "host connections left open";
        EXPECT_TRUE(allReleased(gateways));
        const long lateSends = lateSendsOf(watches);
        EXPECT_EQ(lateSends, 0);
        std::printf(
            "figure: dial racing close, %d rounds: %ld answered before the close, %ld "
            "sent after it, %ld host connections left open\n",
            raceRounds, synAcks, lateSends, unended);
    }
    EXPECT_BACK_TO_BASELINE(baseline);
}

}  // namespace
}  // namespace veskar::faulttest
