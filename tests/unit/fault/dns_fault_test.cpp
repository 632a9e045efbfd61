// The DNS responder against a resolver that hangs: the lookup deadline, the bound on answers
// in flight, and clients that go while their lookup is still running. Each case keeps a
// bystander whose traffic must come through intact, and ends with this process's threads and
// descriptors back where they were.
#include <gtest/gtest.h>

#include "fault_fixture.h"
#include "services/dns.h"

namespace veskar::faulttest {
namespace {

constexpr std::uint16_t hungPort = 41000;
constexpr std::uint16_t otherPort = 41001;
constexpr std::uint16_t bystanderPort = 42000;

TEST(HangingResolver, LookupPastItsDeadlineIsANameErrorWhileTheGatewayServesOn) {
    gatedResolver resolver(/*honoursDeadline=*/true);
    const auto baseline = measure();
    {
        watchedLink link(resolver.hooks());
        const auto asked = platform::now();
        link.transmit(dnsQueryFrame(0x4A4A, "hang.example", hungPort));
        ASSERT_TRUE(resolver.hanging(1));

        // Meanwhile ARP, ping and other names are answered at once.
        EXPECT_TRUE(answersArpAndPing(link, 1));
        link.transmit(dnsQueryFrame(0x0123, "quick.example", otherPort));
        const auto quick = takeDnsResponse(link, otherPort, 2s);
        ASSERT_TRUE(quick);
        EXPECT_EQ(quick->id, 0x0123);
        EXPECT_EQ(quick->flags, 0x8180);
        EXPECT_EQ(quick->answers.size(), 1u);

        const auto hung = takeDnsResponse(link, hungPort, patience);
        ASSERT_TRUE(hung) << "no answer after the deadline";
        std::printf("figure: DNS answer for a lookup that hangs arrives after %.2f s\n",
                    secondsSince(asked));
        EXPECT_EQ(hung->id, 0x4A4A);
        EXPECT_EQ(hung->flags, 0x8183);
        EXPECT_EQ(hung->ancount, 0);
        EXPECT_TRUE(answersArpAndPing(link, 2));
    }
    EXPECT_TRUE(eventually([] { return netcore::dns::answersInFlight() == 0; }));
    EXPECT_BACK_TO_BASELINE(baseline);
}

TEST(HangingResolver, FloodOfQueriesHoldsItsBoundAndEndsWhenTheResolverReturns) {
    gatedResolver resolver;  // hangs until released, deadline or not
    const auto baseline = measure();
    {
        testguest::tcpServer server;
        watchedLink flooder(resolver.hooks());
        watchedLink bystander(resolver.hooks());
        std::weak_ptr<netcore::gateway> flooderGateway = flooder.gw;
        const auto beforeFlood = measure();

        const std::size_t flood = netcore::dns::maxAnswersInFlight + 144;
        for (std::size_t i = 0; i < flood; ++i) {
            flooder.transmit(dnsQueryFrame(static_cast<std::uint16_t>(i),
                                           "hang-" + std::to_string(i) + ".example", hungPort));
        }
        ASSERT_TRUE(resolver.hanging(static_cast<int>(netcore::dns::maxAnswersInFlight)));
        EXPECT_EQ(netcore::dns::answersInFlight(), netcore::dns::maxAnswersInFlight);
        if (const auto peak = measure(); peak && beforeFlood) {
            std::printf(
                "figure: %zu queries to a hanging resolver: %ld more threads, "
                "%d lookups hang\n",
                flood, peak->threads - beforeFlood->threads, resolver.peak());
            EXPECT_LE(peak->threads - beforeFlood->threads,
                      static_cast<long>(netcore::dns::maxAnswersInFlight));
        }

        // Both gateways go on with everything that does not need a lookup.
        EXPECT_TRUE(answersArpAndPing(flooder, 1));
        EXPECT_TRUE(answersArpAndPing(bystander, 1));

        const auto released = platform::now();
        resolver.release();
        std::size_t answered = 0;
        double lastAnswer = 0;
        while (takeDnsResponse(flooder, hungPort, 2s)) {
            ++answered;
            lastAnswer = secondsSince(released);
        }
        std::printf("figure: %zu hung answers delivered within %.2f s of the resolver's return\n",
                    answered, lastAnswer);
        EXPECT_EQ(answered, netcore::dns::maxAnswersInFlight);
        EXPECT_EQ(resolver.peak(), static_cast<int>(netcore::dns::maxAnswersInFlight));
        EXPECT_TRUE(bystanderRoundTrip(bystander, server, bystanderPort));

        flooder.close();
        flooder.gw.reset();
        EXPECT_TRUE(eventually([&] { return flooderGateway.expired(); }));
    }
    EXPECT_EQ(netcore::dns::answersInFlight(), 0u);
    EXPECT_BACK_TO_BASELINE(baseline);
}

// A client that goes while its lookup hangs: by a close message, or by simply dropping its
// connection. The answer that comes later finds its gateway closed and sends nothing.
TEST(VanishingClient, DuringALookup) {
    for (const bool closeMessage : {true, false}) {
        SCOPED_TRACE(closeMessage ? "close message" : "connection dropped");
        gatedResolver resolver;
        bridgeRig rig(resolver.hooks());
        const auto baseline = measure();
        {
            // Declared first so that it goes last, with the connections it accepted.
            testguest::tcpServer server;
            auto bystander = rig.connect();
            auto vanishing = rig.connect();
            ASSERT_TRUE(bystander && vanishing);
            ASSERT_EQ(rig.registered(), 2u);
            std::vector<std::weak_ptr<netcore::gateway>> gateways;
            for (const auto& gw : rig.gateways()) {
                gateways.push_back(gw);
            }

            vanishing->transmit(dnsQueryFrame(0x5151, "hang.example", hungPort));
            ASSERT_TRUE(resolver.hanging(1));
            if (closeMessage) {
                ASSERT_FALSE(vanishing->client->send(0x8, {}));
            } else {
                vanishing->client->close();
            }
            ASSERT_TRUE(eventually([&] { return rig.registered() == 1; }));
            vanishing.reset();

            EXPECT_TRUE(bystanderRoundTrip(*bystander, server, bystanderPort));
            resolver.release();
            EXPECT_TRUE(eventually([] { return netcore::dns::answersInFlight() == 0; }));
            // Only the bystander's gateway is still held, by its session.
            EXPECT_TRUE(eventually([&] {
                return std::count_if(gateways.begin(), gateways.end(),
                                     [](const auto& w) { return w.expired(); }) == 1;
            }));
            EXPECT_TRUE(bystanderRoundTrip(*bystander, server, bystanderPort + 1));
        }
        EXPECT_TRUE(rig.idle());
        EXPECT_BACK_TO_BASELINE(baseline);
    }
}

}  // namespace
}  // namespace veskar::faulttest
