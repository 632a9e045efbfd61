// The DNS responder, with a scripted resolver in place of the host's: which queries are
// answered and how, the lookup deadline, and the answering thread's life; the pool that all
// guests share, lookups that outlive their answers, and names from the hosts file.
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
const timePoint fakeNow = timePoint{} + 1000s;

using lookupResult = platform::result<std::vector<byteVector>>;

// A resolver that answers from a script and records how it was asked. It sees the clock
// stand still at fakeNow, so "taking" longer than the deadline allows is a time-out.
struct scriptedResolver {
    struct state {
        std::mutex mu;
        std::vector<std::string> names;
        std::vector<platform::duration> allowed;  // deadline minus the lookup's start
        std::atomic<int> calls{0};
        std::atomic<bool> onClientThread{false};
        std::atomic<bool> underGatewayLock{false};
        std::thread::id clientThread = std::this_thread::get_id();
        gateway* gw = nullptr;
        lookupResult result = std::vector<byteVector>{};
        platform::duration takes{};
        std::shared_future<void> release;  // when valid, each lookup waits for it
    };
    std::shared_ptr<state> s = std::make_shared<state>();

    testing::gatewayHooks hooks() const {
        testing::gatewayHooks hooks;
        hooks.clock = [] { return fakeNow; };
        hooks.resolve = [s = s](const std::string& name, timePoint deadline,
                                platform::lookupHold) -> lookupResult {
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
                return platform::fail(platform::errorKind::timeout, "lookup timed out");
            }
            return s->result;
        };
        return hooks;
    }
};

byteVector ipv4Bytes(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return byteVector{a, b, c, d};
}

byteVector mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return byteVector{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

byteVector queryFrame(const byteVector& query) {
    return testguest::guestUDP({10, 87, 0, 10}, {10, 87, 0, 1}, guestPort, 53, query);
}

void waitForAnswers() {
    // Answers are sent from other threads, so tests wait here before they read the sent frames;
    // otherwise a test that expects silence could pass too early. The count covers the whole
    // process, not one gateway. A failed ASSERT ends only this helper, and the calling test goes
    // on.
    ASSERT_TRUE(eventually([] { return dns::answersInFlight() == 0; }));
}

// The one response the guest received, checked as a UDP datagram from the gateway's port 53.
std::optional<testguest::dnsResponse> responseIn(const std::vector<byteVector>& sent) {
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
    EXPECT_EQ(ip->src, (testguest::ipv4Address{10, 87, 0, 1}));
    EXPECT_EQ(ip->dst, (testguest::ipv4Address{10, 87, 0, 10}));
    EXPECT_EQ(udp->sport, 53);
    EXPECT_EQ(udp->dport, guestPort);
    EXPECT_TRUE(udp->checksumOk);
    auto response = testguest::parseDNSResponse(udp->payload);
    EXPECT_TRUE(response) << "malformed response";
    return response;
}

TEST(Dns, AnswersAnAQueryWithTheFirstFourIPv4Addresses) {
    scriptedResolver resolver;
    resolver.s->result = std::vector<byteVector>{
        byteVector{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},  // no IPv4 form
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
    const byteVector query =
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
    EXPECT_EQ(response->question, byteVector(query.begin() + 12, query.end()));
    const byteVector expected[] = {ipv4Bytes(93, 184, 216, 34), ipv4Bytes(1, 2, 3, 4),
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
    EXPECT_EQ(resolver.s->allowed, std::vector<platform::duration>{4s});
    EXPECT_FALSE(resolver.s->onClientThread);
    EXPECT_FALSE(resolver.s->underGatewayLock);
}

byteVector labelsOf(std::size_t count, std::size_t length) {
    return testguest::dnsName(std::vector<std::string>(count, std::string(length, 'a')));
}

// A name of four labels whose text is `characters` long (3 dots plus the labels).
byteVector nameOfLength(std::size_t characters) {
    const std::size_t last = characters - 3 - 3 * 63;
    return testguest::dnsName(std::vector<std::string>{
        std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(last, 'd')});
}

TEST(Dns, DecidesByTypeNameAndShape) {
    const byteVector host = testguest::dnsName("host.example");
    byteVector qd0 = testguest::dnsQuery(7, host, 1, 1, 0x0100, 0);
    byteVector qd2 = testguest::dnsQuery(7, host, 1, 1, 0x0100, 2);
    const byteVector second = testguest::dnsName("other.example");
    qd2.insert(qd2.end(), second.begin(), second.end());
    qd2.insert(qd2.end(), {0, 1, 0, 1});
    const byteVector root17 = testguest::dnsQuery(7, testguest::dnsName(""), 1);
    byteVector rootA = root17;
    rootA.push_back(0);
    byteVector rootAAAA = testguest::dnsQuery(7, testguest::dnsName(""), 28);
    rootAAAA.push_back(0);
    const byteVector pointer{0xC0, 0x0C};
    byteVector labelPastEnd = testguest::dnsQuery(7, byteVector{}, 1);  // header only, name follows
    labelPastEnd.resize(12);
    labelPastEnd.insert(labelPastEnd.end(), {9, 'a', 'b', 'c', 'd', 'e', 'f'});
    byteVector noTerminator = testguest::dnsQuery(7, byteVector{}, 1);
    noTerminator.resize(12);
    noTerminator.insert(noTerminator.end(), {6, 'a', 'b', 'c', 'd', 'e', 'f'});
    byteVector classCut = testguest::dnsQuery(7, host, 1);
    classCut.pop_back();
    const byteVector zeroInLabel =
        testguest::dnsName(std::vector<std::string>{std::string("localhost\0x", 11), "example"});

    struct decisionCase {
        const char* name;
        byteVector query;
        lookupResult result;
        platform::duration takes;
        std::optional<std::uint16_t> flags;  // none: no response at all
        std::size_t answers;
        int lookups;
        std::size_t echoBytes;  // of the question, from byte 12
    };
    const auto one = std::vector<byteVector>{ipv4Bytes(8, 8, 4, 4)};
    const auto failure = platform::fail(platform::errorKind::failed, "no such host");
    const std::size_t hostEcho = host.size() + 4;
    const decisionCase cases[] = {
        {"A, resolved", testguest::dnsQuery(7, host, 1), one, 0s, 0x8180, 1, 1, hostEcho},
        {"A, no addresses", testguest::dnsQuery(7, host, 1), std::vector<byteVector>{}, 0s, 0x8180,
         0, 1, hostEcho},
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
        EXPECT_EQ(response->question,
                  byteVector(c.query.begin() + 12,
                             c.query.begin() + 12 + static_cast<long>(c.echoBytes)));
    }
}

TEST(Dns, ALookupStillRunningWhenTheGatewayClosesSendsNothing) {
    std::promise<void> release;
    scriptedResolver resolver;
    resolver.s->result = std::vector<byteVector>{ipv4Bytes(8, 8, 4, 4)};
    resolver.s->release = release.get_future().share();
    auto t = std::make_unique<gatewayUnderTest>(resolver.hooks());
    const std::weak_ptr<gateway> watched = t->gw;
    const testguest::frameCapture link = t->link;

    byteVector frame = queryFrame(testguest::dnsQuery(9, testguest::dnsName("slow.example"), 1));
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
    resolver.s->result = std::vector<byteVector>{ipv4Bytes(8, 8, 4, 4)};
    resolver.s->release = release.get_future().share();
    gatewayUnderTest t(resolver.hooks());

    const byteVector query = testguest::dnsQuery(9, testguest::dnsName("copy.example"), 1);
    auto frame = std::make_unique<byteVector>(queryFrame(query));
    t.deliver(*frame);
    std::fill(frame->begin(), frame->end(), 0xEE);
    frame.reset();
    release.set_value();
    waitForAnswers();
    const auto response = responseIn(t.sent());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->question, byteVector(query.begin() + 12, query.end()));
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
    EXPECT_EQ(first.parts.dns->answersInFlight(), 0u);
}

}  // namespace
}  // namespace veskar::netcore

namespace veskar::netcore {
namespace {

// ---- The shared pool, lookups that outlive their answer, and the hosts file ------------

// Alone, a guest takes at most its share; once more guests hold places or wait for one than
// the pool has full shares for, each may hold only its part, so that places that come back
// go to a guest that was refused rather than back to one that holds its part. Places that
// are held are never taken away, so the parts take effect as places come back; a refused
// guest counts as waiting only for a while, as its resolver asks again soon if it still
// wants an answer.
TEST(DnsPool, PartsShrinkForGuestsThatHoldOrWaitAndPlacesComeBackOnlyWhenLetGo) {
    dns::lookupPool pool(12, 6);
    const timePoint start = platform::now();
    std::vector<dns::lookupPool::guestToken> guests;
    for (int i = 0; i < 5; ++i) {
        guests.push_back(std::make_shared<const int>(i));
    }
    std::vector<std::vector<dns::lookupPool::place>> held(guests.size());
    struct step {
        int at;  // seconds
        std::size_t guest;
        std::size_t givesBack;  // of its places, before it asks for as many as it can get
        std::size_t granted;
        std::size_t used;  // in the whole pool afterwards
    };
    for (const step s : {
             step{0, 0, 0, 6, 6},  // alone: its share of 6
             {0, 1, 0, 6, 12},     // a second guest fills the pool
             {0, 2, 0, 0, 12},     // the pool is full: the third waits
             {1, 0, 4, 2, 10},     // three guests hold or wait: parts of 12 / 3 = 4
             {1, 2, 0, 2, 12},     // the waiting one gets what is left
             {1, 3, 0, 0, 12},     // full again: a fourth waits
             {2, 1, 6, 3, 9},      // four guests: 12 / 4 = 3
             {2, 3, 0, 3, 12},     // the fourth gets its part
             {3, 4, 0, 0, 12},     // a fifth waits ...
             {10, 1, 3, 3, 12},    // ... but no longer asked: four guests, parts of 3
         }) {
        SCOPED_TRACE(::testing::Message() << "at " << s.at << " s, guest " << s.guest);
        auto& mine = held[s.guest];
        mine.resize(mine.size() - s.givesBack);
        std::size_t granted = 0;
        while (auto place = pool.take(guests[s.guest], start + std::chrono::seconds(s.at))) {
            mine.push_back(std::move(place));
            ++granted;
        }
        EXPECT_EQ(granted, s.granted);
        EXPECT_EQ(pool.used(), s.used);
        EXPECT_EQ(pool.heldBy(guests[s.guest]), mine.size());
    }
    // A place comes back when its last holder lets go of it, not before.
    auto copy = held[3].front();
    held[3].clear();
    EXPECT_EQ(pool.heldBy(guests[3]), 1u);
    copy.reset();
    EXPECT_EQ(pool.heldBy(guests[3]), 0u);
    EXPECT_EQ(pool.used(), 9u);
}

// What the guest hears when the resolver could not be asked at all, said no, or did not
// answer by the deadline.
TEST(Dns, ANameErrorOnlyWhenTheResolverSaidSoOrItsDeadlinePassed) {
    struct outcomeCase {
        const char* what;
        platform::errorKind kind;
        platform::duration takes;
        std::optional<std::uint16_t> flags;  // none: no answer at all
    };
    for (const outcomeCase c : {
             outcomeCase{"no such name", platform::errorKind::failed, 0s, 0x8183},
             {"past the deadline", platform::errorKind::none, 5s, 0x8183},
             {"not tried: pool, thread or descriptors used up", platform::errorKind::exhausted, 0s,
              std::nullopt},
         }) {
        SCOPED_TRACE(c.what);
        scriptedResolver resolver;
        if (c.kind != platform::errorKind::none) {
            resolver.s->result = platform::fail(c.kind, c.what);
        }
        resolver.s->takes = c.takes;
        gatewayUnderTest t(resolver.hooks());
        t.deliver(queryFrame(testguest::dnsQuery(7, testguest::dnsName("some.example"), 1)));
        waitForAnswers();
        EXPECT_EQ(resolver.s->calls.load(), 1);
        if (!c.flags) {
            EXPECT_TRUE(t.sent().empty()) << "the guest would take it as the answer";
            continue;
        }
        const auto response = responseIn(t.sent());
        ASSERT_TRUE(response);
        EXPECT_EQ(response->flags, *c.flags);
        EXPECT_TRUE(response->answers.empty());
    }
}

// A resolver whose lookups give up at their deadline (the clock stands still past it) but
// go on behind it, as the host's do: each keeps its hold until the test ends it.
struct lingeringResolver {
    struct state {
        std::mutex mu;
        std::vector<platform::lookupHold> lingering;
        std::atomic<int> calls{0};
    };
    std::shared_ptr<state> s = std::make_shared<state>();

    testing::gatewayHooks hooks() const {
        testing::gatewayHooks hooks;
        hooks.clock = [] { return fakeNow; };
        hooks.resolve = [s = s](const std::string&, timePoint,
                                platform::lookupHold hold) -> lookupResult {
            ++s->calls;
            std::lock_guard lock(s->mu);
            s->lingering.push_back(std::move(hold));
            return platform::fail(platform::errorKind::timeout, "lookup timed out");
        };
        hooks.hosts = [](const std::string& name) -> std::optional<std::vector<byteVector>> {
            if (name == "bystander.test") {
                return std::vector<byteVector>{ipv4Bytes(10, 1, 2, 3)};
            }
            return std::nullopt;
        };
        return hooks;
    }
    void end() {
        std::lock_guard lock(s->mu);
        s->lingering.clear();
    }
};

// A lookup counts against its guest until it has really ended, past its answer's deadline
// too; a name from the hosts file is answered at once without a place, however full the
// pool is.
TEST(Dns, LookupsCountUntilTheyEndAndTheHostsFileNeverWaitsForThem) {
    lingeringResolver resolver;
    const std::size_t guests = dns::maxAnswersInFlight / dns::maxAnswersInFlightPerGateway;
    std::vector<std::unique_ptr<gatewayUnderTest>> flooders;
    for (std::size_t g = 0; g < guests; ++g) {
        flooders.push_back(std::make_unique<gatewayUnderTest>(resolver.hooks()));
        for (std::uint16_t i = 0; i < dns::maxAnswersInFlightPerGateway; ++i) {
            flooders.back()->deliver(
                queryFrame(testguest::dnsQuery(i, testguest::dnsName("hang.example"), 1)));
        }
    }
    gatewayUnderTest& first = *flooders.front();
    ASSERT_TRUE(eventually([&] {
        return first.sent().size() == dns::maxAnswersInFlightPerGateway;
    })) << "the answers go out at the deadline";
    EXPECT_EQ(first.parts.dns->answersInFlight(), dns::maxAnswersInFlightPerGateway);
    ASSERT_TRUE(eventually(
        [&] { return resolver.s->calls.load() == static_cast<int>(dns::maxAnswersInFlight); }));
    EXPECT_EQ(dns::answersInFlight(), dns::maxAnswersInFlight);

    // Full: the guest's share and the pool are used up by lookups that outlived their
    // answers, so a further query is not looked up, and gets no false name error.
    const int calls = resolver.s->calls.load();
    first.link.clear();
    first.deliver(queryFrame(testguest::dnsQuery(100, testguest::dnsName("more.example"), 1)));
    gatewayUnderTest bystander(resolver.hooks());
    bystander.deliver(queryFrame(testguest::dnsQuery(101, testguest::dnsName("other.example"), 1)));
    for (std::uint16_t i = 0; i < 3; ++i) {
        bystander.deliver(
            queryFrame(testguest::dnsQuery(200 + i, testguest::dnsName("bystander.test"), 1)));
    }
    const auto sent = bystander.sent();
    ASSERT_EQ(sent.size(), 3u) << "only the hosts file's name is answered";
    for (const byteVector& frame : sent) {
        const auto response = responseIn({frame});
        ASSERT_TRUE(response);
        EXPECT_EQ(response->flags, 0x8180);
        ASSERT_EQ(response->answers.size(), 1u);
        EXPECT_EQ(response->answers[0].data, ipv4Bytes(10, 1, 2, 3));
    }
    EXPECT_TRUE(first.sent().empty());
    EXPECT_EQ(resolver.s->calls.load(), calls);

    // Once the lookups have ended, the places are back.
    resolver.end();
    waitForAnswers();
    first.deliver(queryFrame(testguest::dnsQuery(102, testguest::dnsName("again.example"), 1)));
    EXPECT_TRUE(eventually([&] { return first.sent().size() == 1; }));
    resolver.end();
    waitForAnswers();
}

}  // namespace
}  // namespace veskar::netcore
