// The DNS responder against a resolver that hangs: the lookup deadline, the bound on answers
// in flight, and clients that go while their lookup is still running. Each case keeps a
// bystander whose traffic must come through intact, and ends with this process's threads and
// descriptors back where they were.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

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
        EXPECT_TRUE(answersARPAndPing(link, 1));
        link.transmit(dnsQueryFrame(0x0123, "quick.example", otherPort));
        const auto quick = takeDNSResponse(link, otherPort, 2s);
        ASSERT_TRUE(quick);
        EXPECT_EQ(quick->id, 0x0123);
        EXPECT_EQ(quick->flags, 0x8180);
        EXPECT_EQ(quick->answers.size(), 1u);

        const auto hung = takeDNSResponse(link, hungPort, patience);
        ASSERT_TRUE(hung) << "no answer after the deadline";
        std::printf("figure: DNS answer for a lookup that hangs arrives after %.2f s\n",
                    secondsSince(asked));
        EXPECT_EQ(hung->id, 0x4A4A);
        EXPECT_EQ(hung->flags, 0x8183);
        EXPECT_EQ(hung->ancount, 0);
        EXPECT_TRUE(answersARPAndPing(link, 2));
    }
    EXPECT_TRUE(eventually([] { return services::dns::answersInFlight() == 0; }));
    EXPECT_BACK_TO_BASELINE(baseline);
}

TEST(HangingResolver, FloodOfQueriesHoldsItsBoundsAndEndsWhenTheResolverReturns) {
    gatedResolver resolver;  // hangs until released, deadline or not
    const auto baseline = measure();
    {
        testguest::tcpServer server;
        const std::size_t guests =
            services::dns::maxAnswersInFlight / services::dns::maxAnswersInFlightPerGateway;
        std::vector<std::unique_ptr<watchedLink>> flooders;
        watchedLink bystander(resolver.hooks());
        const auto beforeFlood = measure();
        const auto flood = [&](watchedLink& link, std::size_t queries) {
            for (std::size_t i = 0; i < queries; ++i) {
                link.transmit(dnsQueryFrame(static_cast<std::uint16_t>(i),
                                            "hang-" + std::to_string(i) + ".example", hungPort));
            }
        };

        // One guest flooding holds only its share; the bystander's lookups still run.
        flooders.push_back(std::make_unique<watchedLink>(resolver.hooks()));
        flood(*flooders.back(), 400);
        ASSERT_TRUE(
            resolver.hanging(static_cast<int>(services::dns::maxAnswersInFlightPerGateway)));
        bystander.transmit(dnsQueryFrame(0x0B0B, "quick.example", otherPort));
        const auto quick = takeDNSResponse(bystander, otherPort, 2s);
        ASSERT_TRUE(quick) << "a flooding guest took the bystander's DNS";
        EXPECT_EQ(quick->id, 0x0B0B);
        EXPECT_EQ(quick->answers.size(), 1u);

        // Enough guests flooding fill the bound for the whole process, and no more.
        while (flooders.size() < guests) {
            flooders.push_back(std::make_unique<watchedLink>(resolver.hooks()));
            flood(*flooders.back(), 100);
        }
        ASSERT_TRUE(resolver.hanging(static_cast<int>(services::dns::maxAnswersInFlight)));
        EXPECT_EQ(services::dns::answersInFlight(), services::dns::maxAnswersInFlight);
        if (const auto peak = measure(); peak && beforeFlood) {
            std::printf(
                "figure: %zu guests flooding a hanging resolver: %ld more threads, "
                "%d lookups hang\n",
                guests, peak->threads - beforeFlood->threads, resolver.peak());
            EXPECT_LE(peak->threads - beforeFlood->threads,
                      static_cast<long>(services::dns::maxAnswersInFlight));
        }

        // Every gateway goes on with everything that does not need a lookup.
        EXPECT_TRUE(answersARPAndPing(*flooders.front(), 1));
        EXPECT_TRUE(answersARPAndPing(bystander, 1));

        const auto released = platform::now();
        resolver.release();
        std::size_t answered = 0;
        double lastAnswer = 0;
        for (const auto& flooder : flooders) {
            std::size_t mine = 0;
            while (mine < services::dns::maxAnswersInFlightPerGateway &&
                   takeDNSResponse(*flooder, hungPort, 2s)) {
                ++mine;
                lastAnswer = secondsSince(released);
            }
            EXPECT_EQ(mine, services::dns::maxAnswersInFlightPerGateway);
            answered += mine;
        }
        // The dropped queries stay dropped: nothing beyond the shares comes later.
        for (const auto& flooder : flooders) {
            EXPECT_FALSE(takeDNSResponse(*flooder, hungPort, 100ms));
        }
        std::printf("figure: %zu hung answers delivered within %.2f s of the resolver's return\n",
                    answered, lastAnswer);
        EXPECT_EQ(resolver.peak(), static_cast<int>(services::dns::maxAnswersInFlight));
        EXPECT_TRUE(bystanderRoundTrip(bystander, server, bystanderPort));

        std::vector<std::weak_ptr<netcore::gateway>> gone;
        for (auto& flooder : flooders) {
            flooder->close();
            gone.push_back(flooder->gw);
        }
        flooders.clear();
        EXPECT_TRUE(allReleased(gone));
    }
    EXPECT_EQ(services::dns::answersInFlight(), 0u);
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
            ASSERT_TRUE(leave(*vanishing, closeMessage));
            ASSERT_TRUE(eventually([&] { return rig.registered() == 1; }));
            vanishing.reset();

            EXPECT_TRUE(bystanderRoundTrip(*bystander, server, bystanderPort));
            resolver.release();
            EXPECT_TRUE(eventually([] { return services::dns::answersInFlight() == 0; }));
            // Only the bystander's gateway is still held, by its session.
            EXPECT_TRUE(eventually([&] { return releasedCount(gateways) == 1; }));
            EXPECT_TRUE(bystanderRoundTrip(*bystander, server, bystanderPort + 1));
        }
        EXPECT_TRUE(rig.idle());
        EXPECT_BACK_TO_BASELINE(baseline);
    }
}

}  // namespace
}  // namespace veskar::faulttest
