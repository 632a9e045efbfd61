// The DNS responder, with a scripted resolver in place of the host's: which queries are
// answered and how, the lookup deadline, and the answering thread's life.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "services/dns.h"
#include "unit/netcore/gateway_fixture.h"

namespace veskar::netcore {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::gatewayUnderTest;
namespace dns = services::dns;

constexpr std::uint16_t guestPort = 40000;
const TimePoint fakeNow = TimePoint{} + 1000s;

using lookupResult = platform::Result<std::vector<Bytes>>;

// A resolver that answers from a script and records how it was asked. It sees the clock
// stand still at fakeNow, so "taking" longer than the deadline allows is a time-out.
struct scriptedResolver {
    struct state {
        std::mutex mu;
        std::vector<std::string> names;
        std::vector<platform::Duration> allowed;  // deadline minus the lookup's start
        std::atomic<int> calls{0};
        std::atomic<bool> onClientThread{false};
        std::atomic<bool> underGatewayLock{false};
        std::thread::id clientThread = std::this_thread::get_id();
        gateway* gw = nullptr;
        lookupResult result = std::vector<Bytes>{};
        platform::Duration takes{};
        std::shared_future<void> release;  // when valid, each lookup waits for it
    };
    std::shared_ptr<state> s = std::make_shared<state>();

    testing::gatewayHooks hooks() const {
        testing::gatewayHooks hooks;
        hooks.clock = [] { return fakeNow; };
        hooks.resolve = [s = s](const std::string& name, TimePoint deadline) -> lookupResult {
            const bool onClientThread = std::this_thread::get_id() == s->clientThread;
            s->onClientThread = s->onClientThread || onClientThread;
            {
                std::lock_guard lock(s->mu);
                s->names.push_back(name);
                s->allowed.push_back(deadline - fakeNow);
            }
            ++s->calls;
            if (s->release.valid() && !onClientThread) {
                s->release.wait();
            }
            // Only once the test has let the lookup go on (the frame that started it has
            // returned by then) is a gateway lock still held a lock held for the lookup.
            if (!onClientThread && s->gw != nullptr) {
                if (s->gw->link().mutex().try_lock()) {
                    s->gw->link().mutex().unlock();
                } else {
                    s->underGatewayLock = true;
                }
            }
            if (fakeNow + s->takes > deadline) {
                return platform::fail(platform::ErrorKind::timeout, "lookup timed out");
            }
            return s->result;
        };
        return hooks;
    }
};

Bytes ipv4Bytes(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return Bytes{a, b, c, d};
}

Bytes mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

Bytes queryFrame(const Bytes& query) {
    return testguest::guestUDP({10, 87, 0, 10}, {10, 87, 0, 1}, guestPort, 53, query);
}

void waitForAnswers() {
    ASSERT_TRUE(eventually([] { return dns::answersInFlight() == 0; }));
}

// The one response the guest received, checked as a UDP datagram from the gateway's port 53.
std::optional<testguest::dnsResponse> responseIn(const std::vector<Bytes>& sent) {
    if (sent.size() != 1) {
        return std::nullopt;
    }
    const auto ip = testguest::parseIPv4Frame(sent[0]);
    EXPECT_TRUE(ip && ip->headerChecksumOk);
    const auto udp = ip ? testguest::parseUDP(*ip) : std::nullopt;
    if (!udp) {
        ADD_FAILURE() << "not a UDP datagram";
        return std::nullopt;
    }
    EXPECT_EQ(ip->src, (testguest::Ip{10, 87, 0, 1}));
    EXPECT_EQ(ip->dst, (testguest::Ip{10, 87, 0, 10}));
    EXPECT_EQ(udp->sport, 53);
    EXPECT_EQ(udp->dport, guestPort);
    EXPECT_TRUE(udp->checksumOk);
    auto response = testguest::parseDNSResponse(udp->payload);
    EXPECT_TRUE(response) << "malformed response";
    return response;
}

TEST(Dns, AnswersAnAQueryWithTheFirstFourIPv4Addresses) {
    scriptedResolver resolver;
    resolver.s->result = std::vector<Bytes>{
        Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},  // no IPv4 form
        ipv4Bytes(93, 184, 216, 34),
        mapped(1, 2, 3, 4),
        ipv4Bytes(5, 6, 7, 8),
        ipv4Bytes(9, 10, 11, 12),
        ipv4Bytes(13, 14, 15, 16),
        ipv4Bytes(17, 18, 19, 20),
    };
    std::promise<void> frameReturned;
    resolver.s->release = frameReturned.get_future().share();
    gatewayUnderTest t(resolver.hooks());
    resolver.s->gw = t.gw.get();
    // RD clear: the response says RD all the same.
    const Bytes query =
        testguest::dnsQuery(0xBEEF, testguest::dnsName("www.Example.com"), 1, 1, 0x0000);
    t.deliver(queryFrame(query));
    frameReturned.set_value();
    waitForAnswers();

    const auto response = responseIn(t.sent());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->id, 0xBEEF);
    EXPECT_EQ(response->flags, 0x8180);
    EXPECT_EQ(response->qdcount, 1);
    EXPECT_EQ(response->ancount, 4);
    EXPECT_EQ(response->nscount, 0);
    EXPECT_EQ(response->arcount, 0);
    EXPECT_EQ(response->question, Bytes(query.begin() + 12, query.end()));
    const Bytes expected[] = {ipv4Bytes(93, 184, 216, 34), ipv4Bytes(1, 2, 3, 4),
                              ipv4Bytes(5, 6, 7, 8), ipv4Bytes(9, 10, 11, 12)};
    ASSERT_EQ(response->answers.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& answer = response->answers[i];
        EXPECT_EQ(answer.namePointer, 0xC00C);
        EXPECT_EQ(answer.type, 1);
        EXPECT_EQ(answer.klass, 1);
        EXPECT_EQ(answer.ttl, 60u);
        EXPECT_EQ(answer.data, expected[i]);
    }

    EXPECT_EQ(resolver.s->names, std::vector<std::string>{"www.Example.com"});
    EXPECT_EQ(resolver.s->allowed, std::vector<platform::Duration>{4s});
    EXPECT_FALSE(resolver.s->onClientThread);
    EXPECT_FALSE(resolver.s->underGatewayLock);
}

Bytes labelsOf(std::size_t count, std::size_t length) {
    return testguest::dnsName(std::vector<std::string>(count, std::string(length, 'a')));
}

// A name of four labels whose text is `characters` long (3 dots plus the labels).
Bytes nameOfLength(std::size_t characters) {
    const std::size_t last = characters - 3 - 3 * 63;
    return testguest::dnsName(std::vector<std::string>{
        std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(last, 'd')});
}

TEST(Dns, DecidesByTypeNameAndShape) {
    const Bytes host = testguest::dnsName("host.example");
    Bytes qd0 = testguest::dnsQuery(7, host, 1, 1, 0x0100, 0);
    Bytes qd2 = testguest::dnsQuery(7, host, 1, 1, 0x0100, 2);
    const Bytes second = testguest::dnsName("other.example");
    qd2.insert(qd2.end(), second.begin(), second.end());
    qd2.insert(qd2.end(), {0, 1, 0, 1});
    const Bytes root17 = testguest::dnsQuery(7, testguest::dnsName(""), 1);
    Bytes rootA = root17;
    rootA.push_back(0);
    Bytes rootAAAA = testguest::dnsQuery(7, testguest::dnsName(""), 28);
    rootAAAA.push_back(0);
    const Bytes pointer{0xC0, 0x0C};
    Bytes labelPastEnd = testguest::dnsQuery(7, Bytes{}, 1);  // header only, name follows
    labelPastEnd.resize(12);
    labelPastEnd.insert(labelPastEnd.end(), {9, 'a', 'b', 'c', 'd', 'e', 'f'});
    Bytes noTerminator = testguest::dnsQuery(7, Bytes{}, 1);
    noTerminator.resize(12);
    noTerminator.insert(noTerminator.end(), {6, 'a', 'b', 'c', 'd', 'e', 'f'});
    Bytes classCut = testguest::dnsQuery(7, host, 1);
    classCut.pop_back();
    const Bytes zeroInLabel =
        testguest::dnsName(std::vector<std::string>{std::string("localhost\0x", 11), "example"});

    struct decisionCase {
        const char* name;
        Bytes query;
        lookupResult result;
        platform::Duration takes;
        std::optional<std::uint16_t> flags;  // none: no response at all
        std::size_t answers;
        int lookups;
        std::size_t echoBytes;  // of the question, from byte 12
    };
    const auto one = std::vector<Bytes>{ipv4Bytes(8, 8, 4, 4)};
    const auto failure = platform::fail(platform::ErrorKind::failed, "no such host");
    const std::size_t hostEcho = host.size() + 4;
    const decisionCase cases[] = {
        {"A, resolved", testguest::dnsQuery(7, host, 1), one, 0s, 0x8180, 1, 1, hostEcho},
        {"A, no addresses", testguest::dnsQuery(7, host, 1), std::vector<Bytes>{}, 0s, 0x8180, 0, 1,
         hostEcho},
        {"A, resolver fails", testguest::dnsQuery(7, host, 1), failure, 0s, 0x8183, 0, 1, hostEcho},
        {"A, answer within the deadline", testguest::dnsQuery(7, host, 1), one, 3900ms, 0x8180, 1,
         1, hostEcho},
        {"A, answer past the deadline", testguest::dnsQuery(7, host, 1), one, 5s, 0x8183, 0, 1,
         hostEcho},
        {"AAAA", testguest::dnsQuery(7, host, 28), one, 0s, 0x8180, 0, 0, hostEcho},
        {"MX", testguest::dnsQuery(7, host, 15), one, 0s, 0x8183, 0, 0, hostEcho},
        {"TXT", testguest::dnsQuery(7, host, 16), one, 0s, 0x8183, 0, 0, hostEcho},
        {"ANY", testguest::dnsQuery(7, host, 255), one, 0s, 0x8183, 0, 0, hostEcho},
        {"class CH is answered like IN", testguest::dnsQuery(7, host, 1, 3), one, 0s, 0x8180, 1, 1,
         hostEcho},
        {"QDCOUNT 0", qd0, one, 0s, std::nullopt, 0, 0, 0},
        {"QDCOUNT 2 echoes the first question", qd2, one, 0s, 0x8180, 1, 1, hostEcho},
        {"root name in 17 bytes", root17, one, 0s, std::nullopt, 0, 0, 0},
        {"root name, A, 18 bytes", rootA, one, 0s, 0x8183, 0, 0, 5},
        {"root name, AAAA, 18 bytes", rootAAAA, one, 0s, 0x8180, 0, 0, 5},
        {"63-byte label", testguest::dnsQuery(7, labelsOf(1, 63), 1), one, 0s, 0x8180, 1, 1, 69},
        {"64-byte label", testguest::dnsQuery(7, labelsOf(1, 64), 1), one, 0s, std::nullopt, 0, 0,
         0},
        {"compression pointer", testguest::dnsQuery(7, pointer, 1), one, 0s, std::nullopt, 0, 0, 0},
        {"32 labels", testguest::dnsQuery(7, labelsOf(32, 1), 1), one, 0s, 0x8180, 1, 1, 65 + 4},
        {"33 labels", testguest::dnsQuery(7, labelsOf(33, 1), 1), one, 0s, std::nullopt, 0, 0, 0},
        {"253 characters", testguest::dnsQuery(7, nameOfLength(253), 1), one, 0s, 0x8180, 1, 1,
         255 + 4},
        {"254 characters", testguest::dnsQuery(7, nameOfLength(254), 1), one, 0s, 0x8183, 0, 0,
         256 + 4},
        // Looked up as a C string, it would be answered for "localhost".
        {"zero byte inside a label", testguest::dnsQuery(7, zeroInLabel, 1), one, 0s, 0x8183, 0, 0,
         zeroInLabel.size() + 4},
        {"label running past the end", labelPastEnd, one, 0s, std::nullopt, 0, 0, 0},
        {"name without its zero", noTerminator, one, 0s, std::nullopt, 0, 0, 0},
        {"class cut short", classCut, one, 0s, std::nullopt, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scriptedResolver resolver;
        resolver.s->result = c.result;
        resolver.s->takes = c.takes;
        gatewayUnderTest t(resolver.hooks());
        t.deliver(queryFrame(c.query));
        waitForAnswers();
        EXPECT_EQ(resolver.s->calls.load(), c.lookups);
        if (!c.flags) {
            EXPECT_TRUE(t.sent().empty());
            continue;
        }
        const auto response = responseIn(t.sent());
        ASSERT_TRUE(response);
        EXPECT_EQ(response->id, 7);
        EXPECT_EQ(response->flags, *c.flags);
        EXPECT_EQ(response->qdcount, 1);
        EXPECT_EQ(response->ancount, c.answers);
        EXPECT_EQ(response->answers.size(), c.answers);
        EXPECT_EQ(response->question, Bytes(c.query.begin() + 12,
                                            c.query.begin() + 12 + static_cast<long>(c.echoBytes)));
    }
}

TEST(Dns, ALookupStillRunningWhenTheGatewayClosesSendsNothing) {
    std::promise<void> release;
    scriptedResolver resolver;
    resolver.s->result = std::vector<Bytes>{ipv4Bytes(8, 8, 4, 4)};
    resolver.s->release = release.get_future().share();
    auto t = std::make_unique<gatewayUnderTest>(resolver.hooks());
    const std::weak_ptr<gateway> watched = t->gw;
    const testguest::frameCapture link = t->link;

    Bytes frame = queryFrame(testguest::dnsQuery(9, testguest::dnsName("slow.example"), 1));
    t->deliver(frame);
    ASSERT_TRUE(eventually([&] { return resolver.s->calls.load() == 1; }));
    t->gw->close();
    t.reset();  // the client is gone; only the answering thread holds the gateway
    release.set_value();
    waitForAnswers();
    EXPECT_TRUE(link.frames().empty());
    EXPECT_TRUE(eventually([&] { return watched.expired(); }));
}

TEST(Dns, TheAnswerUsesItsOwnCopyOfTheQuery) {
    std::promise<void> release;
    scriptedResolver resolver;
    resolver.s->result = std::vector<Bytes>{ipv4Bytes(8, 8, 4, 4)};
    resolver.s->release = release.get_future().share();
    gatewayUnderTest t(resolver.hooks());

    const Bytes query = testguest::dnsQuery(9, testguest::dnsName("copy.example"), 1);
    auto frame = std::make_unique<Bytes>(queryFrame(query));
    t.deliver(*frame);
    std::fill(frame->begin(), frame->end(), 0xEE);
    frame.reset();
    release.set_value();
    waitForAnswers();
    const auto response = responseIn(t.sent());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->question, Bytes(query.begin() + 12, query.end()));
    EXPECT_EQ(resolver.s->names, std::vector<std::string>{"copy.example"});
}

// A guest holds at most its share of the answer threads, and all guests together at most
// the process-wide bound; beyond either, queries are dropped until answers go out.
TEST(Dns, AFloodOfQueriesIsBoundedInFlightPerGuestAndInAll) {
    std::promise<void> release;
    scriptedResolver resolver;
    resolver.s->release = release.get_future().share();
    const std::size_t guests = dns::maxAnswersInFlight / dns::maxAnswersInFlightPerGateway + 1;
    std::vector<std::unique_ptr<gatewayUnderTest>> flooders;
    const auto flood = [&](gatewayUnderTest& t, std::size_t queries) {
        for (std::size_t i = 0; i < queries; ++i) {
            t.deliver(queryFrame(testguest::dnsQuery(static_cast<std::uint16_t>(i),
                                                     testguest::dnsName("flood.example"), 1)));
        }
    };

    // One guest alone: its share, however many it sends.
    flooders.push_back(std::make_unique<gatewayUnderTest>(resolver.hooks()));
    flood(*flooders.back(), dns::maxAnswersInFlightPerGateway * 4);
    EXPECT_EQ(dns::answersInFlight(), dns::maxAnswersInFlightPerGateway);

    // Others still get their places, up to the bound for all.
    while (flooders.size() < guests) {
        flooders.push_back(std::make_unique<gatewayUnderTest>(resolver.hooks()));
        flood(*flooders.back(), dns::maxAnswersInFlightPerGateway * 2);
    }
    EXPECT_EQ(dns::answersInFlight(), dns::maxAnswersInFlight);

    release.set_value();
    waitForAnswers();
    EXPECT_EQ(resolver.s->calls.load(), static_cast<int>(dns::maxAnswersInFlight));
    std::size_t answered = 0;
    for (const auto& t : flooders) {
        EXPECT_LE(t->sent().size(), dns::maxAnswersInFlightPerGateway);
        answered += t->sent().size();
    }
    EXPECT_EQ(answered, dns::maxAnswersInFlight);

    // Once the answers are out, queries are taken again, the first guest's too.
    gatewayUnderTest& first = *flooders.front();
    first.link.clear();
    first.deliver(queryFrame(testguest::dnsQuery(1, testguest::dnsName("after.example"), 1)));
    waitForAnswers();
    EXPECT_EQ(first.sent().size(), 1u);
    std::lock_guard lock(first.gw->link().mutex());
    EXPECT_EQ(first.parts.dns->answersInFlight, 0u);
}

}  // namespace
}  // namespace veskar::netcore
