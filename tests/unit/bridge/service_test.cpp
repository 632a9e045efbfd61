// The gateway service: the hello and ready messages, and handle() driving whole sessions,
// in memory and over loopback sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bridge/service.h"
#include "guest/packets.h"
#include "guest/ws_client.h"
#include "main/assembly.h"
#include "toolkit/guest_frames.h"
#include "unit/bridge/fake_stream.h"

namespace veskar::bridge {
namespace {

using namespace std::chrono_literals;
using testguest::clientFrame;
using testguest::toBytes;
using testguest::toText;
using testguest::wsClient;

// Exactly 32 characters, and several tests count on that: substr(0, 31) is one short, and the
// 300-byte hello is padded around it. The edits made to copies also count on its content. It ends
// in 'f', begins with '0' and has '7' at index 7, so setting those to 'e', '1' and 'x' really
// changes them.
const std::string goodToken = "0123456789abcdef0123456789abcdef";

// When the member appears more than once, the last occurrence decides even if its value is
// unusable: "token":"abc" followed by "Token":true is invalid and does not fall back to "abc".
// Text after the closing brace also invalidates the hello, while surrounding white space does not.
TEST(Hello, MatchesTheTokenMemberInAnyCaseAndTheLastOneWins) {
    const struct {
        std::string_view json;
        std::optional<std::string> token;  // none: the hello is invalid
    } cases[] = {
        {R"({"token":"abc"})", "abc"},
        {R"(  {"token" : "abc"} )"
         "\n\t",
         "abc"},
        {R"({"a":1,"token":"abc","b":[1,{"token":"x"}],"c":null})", "abc"},
        {R"({"TOKEN":"abc"})", "abc"},
        {R"({"Token":"abc"})", "abc"},
        {"{\"to\xE2\x84\xAA"
         "en\":\"abc\"}",
         "abc"},  // Kelvin sign folds to k
        {R"({"token":"a","TOKEN":"b"})", "b"},
        {R"({"TOKEN":"b","token":"a"})", "a"},
        {R"({"token":"a\u0041"})", "aA"},
        {R"({"tokens":"abc"})", std::nullopt},
        {R"({"x":{"token":"abc"}})", std::nullopt},  // only top-level members count
        {R"({"token":5})", std::nullopt},
        {R"({"token":null})", std::nullopt},
        {R"({"token":["abc"]})", std::nullopt},
        {R"({"token":{"v":"abc"}})", std::nullopt},
        {R"({"token":"abc","Token":true})", std::nullopt},
        {R"(["abc"])", std::nullopt},
        {R"("abc")", std::nullopt},
        {R"({"token":"abc"} x)", std::nullopt},
        {R"({"token":"abc"}{})", std::nullopt},
        {R"({"token":"abc")", std::nullopt},
        {"", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto hello = parseHello(c.json);
        // Comparing presence first, and stopping the test on a mismatch, is what allows both
        // optionals to be dereferenced below. The failing JSON is streamed because the cases share
        // this one line.
        ASSERT_EQ(hello.has_value(), c.token.has_value()) << c.json;
        if (hello) {
            EXPECT_EQ(hello->token, *c.token) << c.json;
        }
    }
}

// The edits sit at both ends of the token, so a comparison that stops early or skips an end byte
// fails here. The length cases add and remove one character while the common part stays equal, so
// a prefix match fails too.
TEST(Hello, TokensCompareByLengthAndEveryByte) {
    EXPECT_TRUE(tokensEqual(goodToken, goodToken));
    EXPECT_FALSE(tokensEqual(goodToken.substr(0, 31), goodToken));
    EXPECT_FALSE(tokensEqual(goodToken + "0", goodToken));
    std::string lastDiffers = goodToken;
    // The token ends in 'f', so this copy agrees with it in the first 31 bytes and differs in the
    // last one.
    lastDiffers.back() = 'e';
    EXPECT_FALSE(tokensEqual(lastDiffers, goodToken));
    std::string firstDiffers = goodToken;
    firstDiffers.front() = '1';
    EXPECT_FALSE(tokensEqual(firstDiffers, goodToken));
}

TEST(Ready, IsOneCompactLineWithTheAddressPlan) {
    const std::string blocked = readyMessage::forPlan(false).json();
    EXPECT_EQ(blocked, R"({"type":"ready","gateway":"10.87.0.1","guest":"10.87.0.10",)"
                       R"("mask":"255.255.255.0","dns":"10.87.0.1","allowPrivate":false})");
    // The exact length shows that no spaces or line end creep into the message. The permitted form
    // below is one byte shorter, 120, because "true" has one letter less than "false".
    EXPECT_EQ(blocked.size(), 121u);
    const std::string permitted = readyMessage::forPlan(true).json();
    EXPECT_EQ(permitted.size(), 120u);
    EXPECT_NE(permitted.find(R"("allowPrivate":true})"), std::string::npos);
}

// The token member matches in any letter case, but this one needs its exact name. A value that is
// not a string reads as no request, and the last duplicate decides: "windowed" then null gives
// none, [1] then "windowed" gives "windowed". An unknown string such as "faster" is kept as it
// came, because grantFor() does the judging.
TEST(Hello, AsksForTheWindowedTcpWithAMemberOfItsOwn) {
    const struct {
        std::string_view json;
        std::optional<std::string> tcp;
    } cases[] = {
        {R"({"token":"abc"})", std::nullopt},
        {R"({"token":"abc","x-veskar-tcp":"windowed"})", "windowed"},
        {R"({"x-veskar-tcp":"windowed","token":"abc"})", "windowed"},
        {R"({"token":"abc","x-veskar-tcp":"faster"})", "faster"},
        {R"({"token":"abc","X-Veskar-TCP":"windowed"})", std::nullopt},  // the exact name only
        {R"({"token":"abc","x-veskar-tcp":true})", std::nullopt},
        {R"({"token":"abc","x-veskar-tcp":{"v":"windowed"}})", std::nullopt},
        {R"({"token":"abc","x":{"x-veskar-tcp":"windowed"}})", std::nullopt},  // top level only
        {R"({"token":"abc","x-veskar-tcp":"windowed","x-veskar-tcp":null})", std::nullopt},
        {R"({"token":"abc","x-veskar-tcp":[1],"x-veskar-tcp":"windowed"})", "windowed"},
    };
    for (const auto& c : cases) {
        const auto hello = parseHello(c.json);
        // Every case carries a valid token, so the hello must parse whatever the request member
        // holds. A malformed request may lose the request, but not the session.
        ASSERT_TRUE(hello) << c.json;
        EXPECT_EQ(hello->token, "abc") << c.json;
        EXPECT_EQ(hello->tcp, c.tcp) << c.json;
    }
    // The request does not make an invalid hello valid, nor a valid one invalid.
    EXPECT_FALSE(parseHello(R"({"x-veskar-tcp":"windowed"})"));
    EXPECT_FALSE(parseHello(R"({"token":5,"x-veskar-tcp":"windowed"})"));
}

// A client that asked for nothing must get the basic message byte for byte. One that asked gets a
// further member at the end, naming what was granted: "windowed" if that was the request,
// "stop-and-wait" for a string the gateway does not know. The expected texts drop the closing
// brace of the basic message and append the member with a new brace.
TEST(Ready, AnswersARequestWithATrailingMemberAndNothingElse) {
    const std::string basic = readyMessage::forPlan(false).json();
    const struct {
        std::optional<std::string> asked;
        bool windowed;
        std::string ready;
    } cases[] = {
        {std::nullopt, false, basic},
        {"windowed", true, basic.substr(0, basic.size() - 1) + R"(,"x-veskar-tcp":"windowed"})"},
        {"faster", false,
         basic.substr(0, basic.size() - 1) + R"(,"x-veskar-tcp":"stop-and-wait"})"},
    };
    for (const auto& c : cases) {
        // grantFor() yields two things that must agree: the options the session is built with, and
        // the text that tells the client about them. Without a request granted.tcp stays empty, so
        // json() leaves the member out.
        const grant granted = grantFor(helloMessage{goodToken, c.asked});
        EXPECT_EQ(granted.options.windowedTCP, c.windowed);
        readyMessage ready = readyMessage::forPlan(false);
        ready.tcp = granted.tcp;
        EXPECT_EQ(ready.json(), c.ready);
    }
}

// ---- handle() in memory ------------------------------------------------------------------

class fakeExchange final : public httpExchange {
  public:
    // Public fields let a test set the request and the outcome of a takeover before handle() runs,
    // and read the results from the same object afterwards.
    httpRequest req;
    // Two separate switches, since a takeover can fail at two points. This one drives
    // canTakeOver(), asked before anything is given up, when an error can still be answered.
    // takeOverFails makes takeover() itself fail, after which nothing is answered.
    bool takeOverPossible = true;
    bool takeOverFails = false;
    // Shared with the connection that takeover() hands out, so the writes, the unread chunks, the
    // deadline and the closed flag can still be examined once the session has ended.
    std::shared_ptr<testing::scriptedStream> stream = std::make_shared<testing::scriptedStream>();
    // Stays 0 unless respondError() is called. The tables below use 0 for an exchange that was
    // upgraded or answered in some other way than with an error.
    int status = 0;
    std::string text;

    const httpRequest& request() const override { return req; }
    void respondError(int code, std::string_view body) override {
        status = code;
        text = body;
    }
    bool canTakeOver() const override { return takeOverPossible; }
    platform::result<takenConnection> takeover() override {
        if (takeOverFails) {
            return platform::fail(platform::errorKind::failed, "cannot");
        }
        // The connection, its reader and its writer all share the one scripted stream. Whatever
        // the session reads comes from the script, and whatever it writes is recorded in order in
        // the stream's writes.
        return takenConnection{stream, std::make_unique<bufferedReader>(stream, byteVector{}),
                               std::make_unique<bufferedWriter>(stream)};
    }
};

// The smallest request that the service upgrades: GET on /bridge, the two upgrade headers and a
// key. The key is the sample one from RFC 6455, so the accept value of the answer is a known
// constant, the one ending in "xOo=" expected below. Callers change the result to make their
// variants.
httpRequest upgradeRequest() {
    httpRequest req;
    req.method = "GET";
    req.target = req.path = "/bridge";
    req.headers = {{"Upgrade", "websocket"},
                   {"Connection", "Upgrade"},
                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    return req;
}

// Both halves keep the request valid, so the takeover alone decides the outcome. When the exchange
// says beforehand that it cannot be taken over, the client gets a 500. When the attempt itself
// fails, respondError() is not called and nothing is written to the stream.
TEST(HandleInMemory, AnswersWhenTheConnectionCannotBeTakenOver) {
    gatewayService service(goodToken, false, main::gatewayMaker());
    fakeExchange cannot;
    cannot.req = upgradeRequest();
    cannot.takeOverPossible = false;
    service.handle(cannot);
    EXPECT_EQ(cannot.status, 500);
    EXPECT_EQ(cannot.text, "No WebSocket upgrade support");

    fakeExchange fails;
    fails.req = upgradeRequest();
    fails.takeOverFails = true;
    service.handle(fails);
    EXPECT_EQ(fails.status, 0);  // nothing answered
    EXPECT_TRUE(fails.stream->writes.empty());
}

TEST(HandleInMemory, RegistersTheGatewayBeforeTheReadyMessageAndCleansUpAfter) {
    gatewayService service(goodToken, false, main::gatewayMaker());
    fakeExchange exchange;
    exchange.req = upgradeRequest();
    // The script holds just the hello. Once it has been read the stream has nothing more to give,
    // which ends the session and lets handle() return on this thread.
    exchange.stream->chunks = {clientFrame(wsText, toBytes(R"({"token":")" + goodToken + R"("})"))};
    std::vector<std::size_t> registered;  // registry size at each write
    std::shared_ptr<netcore::gateway> gateway;
    // The hook samples the registry at every write, under service.mu, which guards it. It also
    // keeps a shared reference to the gateway, because the service drops its own at the end and
    // the checks after handle() still need the object.
    exchange.stream->onWrite = [&] {
        std::lock_guard lock(service.mu);
        registered.push_back(service.active.size());
        if (!service.active.empty()) {
            gateway = *service.active.begin();
        }
    };
    service.handle(exchange);  // returns when the script ends

    ASSERT_EQ(exchange.stream->writes.size(), 2u);
    EXPECT_EQ(toText(exchange.stream->writes[0]),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
              "Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    // 0x81 is the final-fragment bit 0x80 together with opcode 1, text: the ready message as one
    // whole frame.
    EXPECT_EQ(exchange.stream->writes[1][0], 0x81);
    // The registry was empty when the 101 answer went out and held one gateway when the ready
    // message did. A client that has seen the ready message can therefore count on its gateway
    // being registered, and the loopback tests rely on it by calling onlyGateway() straight after
    // open().
    EXPECT_EQ(registered, (std::vector<std::size_t>{0, 1}));
    // The hello deadline was cleared once the hello was accepted.
    EXPECT_FALSE(exchange.stream->readDeadline.has_value());

    // The hook sets this pointer when it finds a registered gateway. The test stops here if it
    // never did, before the pointer is used.
    ASSERT_TRUE(gateway);
    EXPECT_TRUE(gateway->link().closed());
    EXPECT_TRUE(service.active.empty());
    EXPECT_TRUE(exchange.stream->closed);
}

// A refused hello closes the connection without telling the client why, so the notice is where the
// reason appears. Each refused session must give exactly one notice, and an accepted one none.
TEST(HandleInMemory, ARejectedHelloIsNoticedWithItsReasonAndAnAcceptedOneIsNot) {
    const auto hello = [](const std::string& text) { return clientFrame(wsText, toBytes(text)); };
    // The over-long hello carries the right token, so its length is the sole ground for refusal:
    // 10 bytes up to the token, 32 of token, 7 up to the padding, 300 of padding and 2 to close
    // make 351. The empty script stands for a client that leaves without a word.
    const struct {
        std::deque<byteVector> script;
        std::string notice;  // empty: none
    } cases[] = {
        {{hello(R"({"token":")" + goodToken + R"("})")}, ""},
        {{hello(R"({"token":"00000000000000000000000000000000"})")}, "wrong token"},
        {{clientFrame(wsBinary, byteVector(60, 0))}, "the first message is not text"},
        {{hello(R"({"token":")" + goodToken + R"(","x":")" + std::string(300, 'x') + "\"}")},
         "longer than 300 bytes"},
        {{hello("token=" + goodToken)}, "not a JSON object"},
        {{}, "the connection ended"},
    };
    for (const auto& c : cases) {
        gatewayService service(goodToken, false, main::gatewayMaker());
        std::vector<std::pair<netcore::noticeKind, std::string>> notices;
        service.notice = [&](netcore::noticeKind kind, std::string_view text) {
            notices.emplace_back(kind, text);
        };
        fakeExchange exchange;
        exchange.req = upgradeRequest();
        exchange.stream->chunks = c.script;
        service.handle(exchange);
        // The row with an empty reason is the accepted hello. It must be handled before the ASSERT
        // below, which demands one notice.
        if (c.notice.empty()) {
            EXPECT_TRUE(notices.empty());
            continue;
        }
        ASSERT_EQ(notices.size(), 1u) << c.notice;
        EXPECT_EQ(notices[0].first, netcore::noticeKind::rejectedHello);
        // The table holds the start of each reason, so the notice may go on with further detail
        // without breaking the test.
        EXPECT_TRUE(notices[0].second.starts_with("hello rejected: " + c.notice))
            << notices[0].second;
    }
    // No hello before the time limit: the limit is named.
    gatewayService service(goodToken, false, main::gatewayMaker());
    // With a limit of zero the time is up at once. The script is empty, as in the last row of the
    // table, yet the notice must name the time limit and not the end of the connection. This also
    // shows that the limit is read when the session runs, not when the service is built.
    service.helloTimeLimit = std::chrono::seconds(0);
    std::string said;
    service.notice = [&](netcore::noticeKind, std::string_view text) { said = text; };
    fakeExchange late;
    late.req = upgradeRequest();
    service.handle(late);
    EXPECT_EQ(said, "hello rejected: none within 0 s of the handshake");
}

// With a token secret only signed tokens open a session, each refusal is told to the log in
// the same words, and an accepted one is logged by its identifier when it begins and ends.
TEST(HandleInMemory, WithATokenSecretOnlySignedTokensOpenASession) {
    // The service is given both this secret and goodToken. The case of the printed token shows
    // that once signed hellos are set, the plain token no longer opens a session.
    const std::vector<std::uint8_t> secret(32, 's');
    // A fixed time, handed to signedTokens as its clock, makes expiry exact. A token expiring at
    // now + 60 is accepted and one expiring at now itself is refused, so the expiry second no
    // longer counts as valid.
    constexpr std::uint64_t now = 1700000000;
    // The identifier signed into the token, visitor-7, is what the session log must print later.
    // Should issuing fail, the token becomes empty and is refused, so the accepted case would fail
    // visibly.
    const auto signedBy = [](std::vector<std::uint8_t> key, std::uint64_t expiry) {
        return issueSignedToken(key, expiry, "visitor-7").value_or("");
    };
    const struct {
        const char* name;
        std::string token;
        bool accepted;
    } cases[] = {
        {"signed and current", signedBy(secret, now + 60), true},
        {"the printed token", goodToken, false},
        {"expired", signedBy(secret, now), false},
        {"another secret", signedBy(std::vector<std::uint8_t>(32, 't'), now + 60), false},
        {"malformed", "v1.x", false},
    };
    // Declared outside the loop on purpose. The first refused case fills it and the later ones
    // must match it word for word, so that a wrong kind, an expired, a foreign and a malformed
    // token cannot be told apart by the notice.
    std::string refusal;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gatewayService service(goodToken, false, main::gatewayMaker());
        service.signedHellos = std::make_shared<const signedTokens>(secret, [] { return now; });
        std::vector<std::string> notices;
        std::vector<std::string> logged;
        service.notice = [&](netcore::noticeKind, std::string_view text) {
            notices.emplace_back(text);
        };
        service.sessionLog = [&](std::string_view line) { logged.emplace_back(line); };
        fakeExchange exchange;
        exchange.req = upgradeRequest();
        exchange.stream->chunks = {
            clientFrame(wsText, toBytes(R"({"token":")" + c.token + R"("})"))};
        service.handle(exchange);
        // The 101 answer, then the ready message only when accepted.
        EXPECT_EQ(exchange.stream->writes.size(), c.accepted ? 2u : 1u);
        if (c.accepted) {
            EXPECT_TRUE(notices.empty());
            // Both lines are present as soon as handle() returns, so the end is logged within the
            // session's own cleanup and not at some later time.
            EXPECT_EQ(logged, (std::vector<std::string>{"session visitor-7 began",
                                                        "session visitor-7 ended"}));
            continue;
        }
        EXPECT_TRUE(logged.empty());
        ASSERT_EQ(notices.size(), 1u);
        if (refusal.empty()) {
            refusal = notices[0];
        }
        EXPECT_EQ(notices[0], refusal);
    }
}

// --allowed-origin: an upgrade naming another origin is refused before the handshake; one
// naming none, or any origin without the option, is upgraded as before.
TEST(HandleInMemory, RefusesAnUpgradeFromAnOriginNotListed) {
    const struct {
        const char* name;
        bool listing;
        std::optional<std::string> origin;
        int status;  // 0: upgraded
    } cases[] = {
        {"listed", true, "https://example.com", 0},
        {"listed, written otherwise", true, "HTTPS://example.com:443", 0},
        {"another origin", true, "https://evil.example", 403},
        {"the opaque origin", true, "null", 403},
        {"no Origin header", true, std::nullopt, 0},
        {"any origin without the option", false, "https://evil.example", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gatewayService service(goodToken, false, main::gatewayMaker());
        // Without the option allowedOrigins is left as the service was built, and the same foreign
        // origin that gets a 403 with a list is then upgraded.
        if (c.listing) {
            service.allowedOrigins =
                std::make_shared<const originList>(std::vector<std::string>{"https://example.com"});
        }
        fakeExchange exchange;
        exchange.req = upgradeRequest();
        if (c.origin) {
            exchange.req.headers.push_back({"Origin", *c.origin});
        }
        // No hello is scripted, so an upgraded session ends right after its 101 answer. That is
        // enough here: the first write shows that the handshake took place.
        service.handle(exchange);
        EXPECT_EQ(exchange.status, c.status);
        if (c.status == 0) {
            ASSERT_FALSE(exchange.stream->writes.empty());
            EXPECT_TRUE(toText(exchange.stream->writes[0]).starts_with("HTTP/1.1 101 "));
        } else {
            // A refusal goes through respondError() on the HTTP exchange. Nothing may appear on
            // the raw stream, because the connection was not taken over.
            EXPECT_EQ(exchange.text, "VESKAR gateway: origin not allowed.");
            EXPECT_TRUE(exchange.stream->writes.empty());
        }
    }
}

// --healthz: the health path says whether guests are taken; without the option it is a path
// like any other.
TEST(HandleInMemory, AnswersTheHealthPathOnlyWhenAsked) {
    // GET and HEAD are answered, while any other method falls through to the ordinary 404, just as
    // the path does when the option is off. A full house and a stopping service give the same 503
    // and the same text, so a probe learns that no guests are taken but not why.
    const struct {
        const char* name;
        bool answer;
        std::string method;
        bool taking;
        bool stopping;
        int status;  // 0: the 200 answer, through respond()
    } cases[] = {
        {"not asked", false, "GET", true, false, 404},
        {"taking guests", true, "GET", true, false, 0},
        {"HEAD", true, "HEAD", true, false, 0},
        {"POST is not a health check", true, "POST", true, false, 404},
        {"every guest seat taken", true, "GET", false, false, 503},
        {"stopping", true, "GET", true, true, 503},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gatewayService service(goodToken, false, main::gatewayMaker());
        service.answerHealth = c.answer;
        if (!c.taking) {
            service.guests = guestLimit::create(0);  // every seat taken
        }
        if (c.stopping) {
            service.beginStop();
        }
        fakeExchange exchange;
        // The request has no upgrade headers. When the health path is not answered, it is
        // therefore an ordinary request for an unknown path and ends in a 404.
        exchange.req.method = c.method;
        exchange.req.target = exchange.req.path = "/healthz";
        service.handle(exchange);
        EXPECT_EQ(exchange.status, c.status);
        if (c.status == 503) {
            EXPECT_EQ(exchange.text, "VESKAR gateway: not taking guests.");
        }
    }
}

// The cases fail the 101 answer, the ready message and a pong in turn. failingWrite counts from 0.
// In the second case write 0 is the 101 answer and write 1 the ready message, so only 'H' of
// "HTTP/1.1" went out, the hello was read and the ping is left over. In the third, write 1 is the
// pong, so the hello and the second ping stay unread and no gateway is made.
TEST(HandleInMemory, WriteFailuresEndTheSessionOnlyWhereTheyMust) {
    const byteVector hello = clientFrame(wsText, toBytes(R"({"token":")" + goodToken + R"("})"));
    const byteVector ping = clientFrame(wsPing, toBytes("p"));
    const struct {
        const char* name;
        std::deque<byteVector> script;
        std::size_t failingWrite;
        std::vector<std::uint8_t> sent;  // first byte of each write that went out
        std::size_t unread;              // script chunks never read
        bool gatewayCreated;
    } cases[] = {
        // No session without a complete handshake: nothing is read.
        {"the 101 answer", {hello}, 0, {}, 1, false},
        // The trailing ping shows whether the session went on.
        {"the ready message", {hello, ping}, 1, {'H'}, 1, true},
        // A pong that cannot be written gives the connection up (part of a frame may be on
        // it); the session ends at its next read.
        {"a pong", {ping, hello, ping}, 1, {'H'}, 2, false},
    };
    for (const auto& c : cases) {
        gatewayService service(goodToken, false, main::gatewayMaker());
        fakeExchange exchange;
        exchange.req = upgradeRequest();
        exchange.stream->chunks = c.script;
        exchange.stream->failingWrite = c.failingWrite;
        std::shared_ptr<netcore::gateway> gateway;
        // The hook has to run for the failing write too. In the ready message case the registry is
        // still empty at the 101 answer, and the write that fails is the one at which the gateway
        // can be seen.
        exchange.stream->onWrite = [&] {
            std::lock_guard lock(service.mu);
            if (!service.active.empty()) {
                gateway = *service.active.begin();
            }
        };
        service.handle(exchange);

        std::vector<std::uint8_t> sent;
        for (const auto& write : exchange.stream->writes) {
            sent.push_back(write.at(0));
        }
        EXPECT_EQ(sent, c.sent) << c.name;
        // Counts the chunks left with bytes in them, so an emptied chunk still standing in the
        // queue is not taken for unread input.
        const auto& left = exchange.stream->chunks;
        EXPECT_EQ(
            std::count_if(left.begin(), left.end(), [](const byteVector& b) { return !b.empty(); }),
            static_cast<std::ptrdiff_t>(c.unread))
            << c.name;
        EXPECT_TRUE(exchange.stream->closed) << c.name;
        EXPECT_TRUE(service.active.empty()) << c.name;
        ASSERT_EQ(gateway != nullptr, c.gatewayCreated) << c.name;
        if (gateway) {
            EXPECT_TRUE(gateway->link().closed()) << c.name;
        }
    }
}

// ---- handle() over loopback --------------------------------------------------------------

class loopbackBridge : public ::testing::Test {
  protected:
    // Order matters here: the service is configured completely before the server thread starts,
    // since handlers may run from then on. The virtual hooks are called from SetUp() and not from
    // a constructor, so the overrides in derived fixtures take effect.
    void SetUp() override {
        service = std::make_shared<gatewayService>(goodToken, false, factory());
        service->helloTimeLimit = helloLimit();
        // The handler captures its own shared references and not the fixture. A handler thread
        // that is still finishing keeps the service and the counter alive, whatever happens to the
        // test object.
        auto svc = service;
        auto running = handlers;
        server = httpServer::create(
            [svc, running](httpExchange& exchange) {
                // Raised before handle() and lowered after it, so *handlers is the number of
                // handle() calls still running. Tests wait on it to know that a session's cleanup
                // is complete, which an empty registry alone would not show.
                ++*running;
                svc->handle(exchange);
                --*running;
            },
            serverSettings());
        // Port 0 lets the system choose a free port, which is read back below. Tests running at
        // the same time therefore do not compete for one.
        auto listening = platform::listenTCP(platform::ipv4Address{127, 0, 0, 1}, 0);
        ASSERT_TRUE(listening.has_value());
        std::shared_ptr<platform::tcpListener> listener = std::move(*listening);
        port = listener->port();
        // An accept error ends serving early, and the test's connections fail with it.
        ASSERT_FALSE(
            platform::startThread([srv = server, listener] { (void)srv->serve(listener); }));
    }
    void TearDown() override {
        (void)server->shutdown(1s);  // sessions still running are waited for below
        // Closing the service closes the gateways but leaves the connections running, so the wait
        // that follows depends on the clients having gone. Those held in locals of the test body
        // are destroyed before TearDown() runs.
        service->close();
        // Sessions run on threads of their own; let them see their clients go before the
        // process ends.
        EXPECT_TRUE(eventually([&] { return *handlers == 0; }));
    }
    // Longer than the 10 s of soon(). A test that sees its connection closed within soon()
    // therefore knows that the event under test caused it and not the hello limit.
    virtual platform::duration helloLimit() const { return 12s; }
    virtual httpSettings serverSettings() const { return {}; }
    virtual gatewayFactory factory() { return main::gatewayMaker(); }

    // Counted from the moment of the call, so each wait gets its full 10 s. It is a bound for
    // failures, and a passing test does not wait it out.
    static platform::timePoint soon() { return platform::now() + 10s; }

    // Takes the service's lock because sessions register and leave on their own threads. The
    // number may change right after the return, so tests that expect a change poll it through
    // eventually().
    std::size_t registered() {
        std::lock_guard lock(service->mu);
        return service->active.size();
    }
    // Null both when there is no gateway and when there are several, so callers must check the
    // result before using it. The shared pointer keeps the gateway usable after the service has
    // let it go.
    std::shared_ptr<netcore::gateway> onlyGateway() {
        auto gateways = service->registeredGateways();
        return gateways.size() == 1 ? gateways.front() : nullptr;
    }
    // Waits (boundedly) for a condition that another thread brings about.
    template <class Condition>
    static bool eventually(Condition condition) {
        const auto until = soon();
        while (!condition()) {
            if (platform::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Connects, sends the hello and waits for the ready message. A failure is recorded here but
    // does not stop the caller, which gets null and must assert on it. The error text is built
    // only when the expectation fails, when there is an error to read.
    std::unique_ptr<wsClient> open() {
        auto client = wsClient::open(port, goodToken);
        EXPECT_TRUE(client.has_value()) << client.error().text();
        return client ? std::move(*client) : nullptr;
    }

    std::shared_ptr<gatewayService> service;
    std::shared_ptr<httpServer> server;
    std::shared_ptr<std::atomic<int>> handlers = std::make_shared<std::atomic<int>>(0);
    std::uint16_t port = 0;
};

// Each header passed in must bring its own line end, because the one added last is the blank line
// that finishes the request. With no headers the result is the request line, the Host header and
// the blank line.
std::string upgradeText(std::string_view requestLine, std::string_view headers) {
    return std::string(requestLine) + "\r\nHost: 127.0.0.1\r\n" + std::string(headers) + "\r\n";
}

// Whatever does not look like an upgrade on the right path is a 404: wrong method or path, missing
// upgrade headers, a missing or empty key. A malformed key gives a 400 only once all that is in
// order. The path is compared after unescaping, so "/%62ridge" matches because %62 is 'b', but
// letter case and a trailing slash count.
TEST_F(loopbackBridge, ChecksTheUpgradeRequestInOrder) {
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string notFound = "VESKAR gateway: WebSocket transport only.\n";
    // A valid key is the base64 form of 16 bytes, 24 characters ending in two '='. The bad ones
    // come close: 20 characters without padding decode to 15 bytes, 24 characters with one '='
    // decode to 17, and the unpadded one is the sample key without its ending.
    const struct {
        const char* name;
        std::string request;
        int status;
        std::string body;
    } cases[] = {
        {"plain GET", upgradeText("GET / HTTP/1.1", ""), 404, notFound},
        {"upgrade", upgradeText("GET /bridge HTTP/1.1", upgrade + key), 101, ""},
        {"query ignored", upgradeText("GET /bridge?x=1 HTTP/1.1", upgrade + key), 101, ""},
        {"escaped path", upgradeText("GET /%62ridge HTTP/1.1", upgrade + key), 101, ""},
        {"mixed case values",
         upgradeText("GET /bridge HTTP/1.1",
                     "upgrade: WebSocket\r\nconnection: keep-alive, Upgrade\r\n" + key),
         101, ""},
        {"path case", upgradeText("GET /Bridge HTTP/1.1", upgrade + key), 404, notFound},
        {"other path", upgradeText("GET /bridge/ HTTP/1.1", upgrade + key), 404, notFound},
        {"POST", upgradeText("POST /bridge HTTP/1.1", upgrade + key), 404, notFound},
        {"no key", upgradeText("GET /bridge HTTP/1.1", upgrade), 404, notFound},
        {"empty key", upgradeText("GET /bridge HTTP/1.1", upgrade + "Sec-WebSocket-Key:\r\n"), 404,
         notFound},
        {"no upgrade in Connection",
         upgradeText("GET /bridge HTTP/1.1",
                     "Upgrade: websocket\r\nConnection: keep-alive\r\n" + key),
         404, notFound},
        {"Upgrade not whole",
         upgradeText("GET /bridge HTTP/1.1",
                     "Upgrade: websocket2\r\nConnection: Upgrade\r\n" + key),
         404, notFound},
        {"first Upgrade value counts",
         upgradeText("GET /bridge HTTP/1.1",
                     "Upgrade: h2c\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key),
         404, notFound},
        {"key unpadded",
         upgradeText("GET /bridge HTTP/1.1",
                     upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\n"),
         400, "Invalid key\n"},
        {"key of 15 bytes",
         upgradeText("GET /bridge HTTP/1.1",
                     upgrade + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\n"),
         400, "Invalid key\n"},
        {"key of 17 bytes",
         upgradeText("GET /bridge HTTP/1.1",
                     upgrade + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAA=\r\n"),
         400, "Invalid key\n"},
        {"key of 129 bytes",
         upgradeText("GET /bridge HTTP/1.1",
                     upgrade + "Sec-WebSocket-Key: " + std::string(129, 'A') + "\r\n"),
         400, "Invalid key\n"},
    };
    for (const auto& c : cases) {
        auto stream = testguest::connectLoopback(port);
        ASSERT_TRUE(stream.has_value());
        ASSERT_FALSE((*stream)->write(toBytes(c.request)));
        testguest::streamReader reader(*stream);
        auto response = reader.readResponse(soon());
        ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().text();
        EXPECT_EQ(response->status, c.status) << c.name;
        // A 101 answer has no body; what follows it belongs to the WebSocket. Its accept value is
        // the same in every such case because they all send the sample key.
        if (c.status != 101) {
            EXPECT_EQ(response->body, c.body) << c.name;
            EXPECT_EQ(response->headers["content-type"], "text/plain; charset=utf-8") << c.name;
            EXPECT_EQ(response->headers["x-content-type-options"], "nosniff") << c.name;
        } else {
            EXPECT_EQ(response->headers["sec-websocket-accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
        }
        (*stream)->close();
    }
}

// Uses connect(), which stops after the handshake, where open() would also send the hello. That
// leaves room to look at the session before it has a gateway.
TEST_F(loopbackBridge, AnswersPingsBeforeTheHelloAndRegistersTheGateway) {
    auto connected = wsClient::connect(port);
    ASSERT_TRUE(connected.has_value()) << connected.error().text();
    auto& client = *connected;
    ASSERT_FALSE(client->send(wsPing, toBytes("are you there")));
    auto pong = client->receive(soon());
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->opcode, wsPong);
    EXPECT_EQ(toText(pong->payload), "are you there");
    ASSERT_FALSE(client->send(wsPong, toBytes("unsolicited")));  // ignored
    // The answered ping proves that the session is running, so the empty registry is no accident
    // of timing: a gateway is made for an accepted hello, not for a connection.
    EXPECT_EQ(registered(), 0u);

    ASSERT_FALSE(client->hello(goodToken));
    auto ready = client->waitReady(soon());
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(*ready, readyMessage::forPlan(false).json());
    auto gateway = onlyGateway();
    ASSERT_TRUE(gateway);
    EXPECT_FALSE(gateway->link().allowPrivate());

    // Pings are answered while running too; binary messages (even empty) keep it going.
    ASSERT_FALSE(client->sendFrame({}));
    // 2048 bytes is the largest binary message a session takes. One byte more ends it, as a later
    // test shows.
    ASSERT_FALSE(client->sendFrame(byteVector(2048, 0)));
    ASSERT_FALSE(client->send(wsPing, {}));
    pong = client->receive(soon());
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->opcode, wsPong);

    client->close();
    // The session notices the closed connection on its own thread, so the registry empties some
    // time after close() returns.
    EXPECT_TRUE(eventually([&] { return registered() == 0; }));
    // The link is shared with the gateway's threads here, so its state is read under its mutex.
    std::lock_guard lock(gateway->link().mutex());
    EXPECT_TRUE(gateway->link().closed());
}

// The factory records what each session was granted.
class grantingBridge : public loopbackBridge {
  protected:
    // Wraps the real factory, so the sessions work as usual while each one's option is noted. The
    // list is captured by shared pointer, as the service may call the factory from a session's
    // thread.
    gatewayFactory factory() override {
        return [made = main::gatewayMaker(), granted = granted](netcore::gateway::sendCallback send,
                                                                bool allowPrivate,
                                                                const sessionOptions& options) {
            // Nothing guards this list. That holds up because the test runs its sessions one after
            // another and reads the list after the last one has left the registry.
            granted->push_back(options.windowedTCP);
            return made(std::move(send), allowPrivate, options);
        };
    }
    std::shared_ptr<std::vector<bool>> granted = std::make_shared<std::vector<bool>>();
};

// The basic hello comes first and again last, so a grant that carried over from the session before
// would show up. The choice belongs to the session and not to the service.
TEST_F(grantingBridge, GrantsTheWindowedTcpPerSessionThatAsks) {
    const std::string basic = readyMessage::forPlan(false).json();
    const struct {
        std::string_view members;  // behind the token; empty: the basic hello
        bool windowed;
        std::string ready;
    } cases[] = {
        {"", false, basic},
        {R"("x-veskar-tcp":"windowed")", true,
         basic.substr(0, basic.size() - 1) + R"(,"x-veskar-tcp":"windowed"})"},
        {R"("x-veskar-tcp":"other")", false,
         basic.substr(0, basic.size() - 1) + R"(,"x-veskar-tcp":"stop-and-wait"})"},
        {"", false, basic},
    };
    std::vector<bool> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.members));
        std::string ready;
        auto client = c.members.empty() ? wsClient::open(port, goodToken)
                                        : wsClient::open(port, goodToken, c.members, &ready);
        ASSERT_TRUE(client.has_value()) << client.error().text();
        if (!c.members.empty()) {
            EXPECT_EQ(ready, c.ready);
        }
        expected.push_back(c.windowed);
        (*client)->close();
        // Waiting for the registry to empty keeps the sessions strictly in sequence, so the
        // recorded grants come in the order of the cases.
        EXPECT_TRUE(eventually([&] { return registered() == 0; }));
    }
    EXPECT_EQ(*granted, expected);
}

// A full round trip: the guest's ARP request goes in as a binary message and the gateway's answer
// comes back as one. The reply is addressed to the guest's own MAC, so it was produced for this
// request and is not an echo of it.
TEST_F(loopbackBridge, HandsBinaryMessagesToTheGatewayAndSendsItsFramesBack) {
    auto client = open();
    ASSERT_TRUE(client);
    ASSERT_FALSE(client->sendFrame(testguest::arpFrame({})));
    auto answer = client->receiveFrame(soon());
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    auto frame = testguest::parseEthernet(*answer);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->type, testguest::typeARP);
    EXPECT_EQ(frame->dst, testguest::guestMAC);
}

// Each bad first message closes the connection without an answer and without registering a
// gateway. The hello limit is 300 bytes inclusive, and the token is right in both the 300-byte and
// the 301-byte hello, so length alone separates them.
TEST_F(loopbackBridge, EndsTheSessionSilentlyOnABadStart) {
    std::string wrongChar = goodToken;
    wrongChar[7] = 'x';
    const std::string prefix = R"({"token":")" + goodToken + R"(","pad":")";
    const std::string suffix = R"("})";
    // The prefix has 51 bytes and the suffix 2, so 247 bytes of padding make 300, and 248 make the
    // hello that is one byte too long.
    const std::string exactly300 =
        prefix + std::string(300 - prefix.size() - suffix.size(), 'p') + suffix;
    const std::string exactly301 =
        prefix + std::string(301 - prefix.size() - suffix.size(), 'p') + suffix;
    ASSERT_EQ(exactly300.size(), 300u);

    // Some of these break the protocol and not the hello: RFC 6455 limits a ping to 125 bytes and
    // requires clients to mask their frames. A hello split into fragments is refused as well,
    // although the standard allows fragments.
    const struct {
        const char* name;
        byteVector frame;
    } cases[] = {
        {"binary first", clientFrame(wsBinary, byteVector(60, 0))},
        {"hello of 301 bytes", clientFrame(wsText, toBytes(exactly301))},
        {"token off by one character",
         clientFrame(wsText, toBytes(R"({"token":")" + wrongChar + R"("})"))},
        {"token of 31 characters",
         clientFrame(wsText, toBytes(R"({"token":")" + goodToken.substr(1) + R"("})"))},
        {"not JSON", clientFrame(wsText, toBytes(goodToken))},
        {"close", clientFrame(wsClose, {})},
        {"ping of 126 bytes", clientFrame(wsPing, byteVector(126, 1))},
        {"unmasked hello",
         clientFrame(wsText, toBytes(R"({"token":")" + goodToken + R"("})"), {.masked = false})},
        {"fragmented hello",
         clientFrame(wsText, toBytes(R"({"token":")" + goodToken + R"("})"), {.fin = false})},
    };
    for (const auto& c : cases) {
        auto client = wsClient::connect(port);
        ASSERT_TRUE(client.has_value()) << c.name;
        ASSERT_FALSE((*client)->sendRaw(c.frame)) << c.name;
        // These client calls return an error, so false means that all went well: the connection
        // was closed within the time.
        EXPECT_FALSE((*client)->expectClosed(soon())) << c.name;
        EXPECT_EQ(registered(), 0u) << c.name;
    }

    auto client = wsClient::connect(port);
    ASSERT_TRUE(client.has_value());
    ASSERT_FALSE((*client)->send(wsText, toBytes(exactly300)));
    EXPECT_TRUE((*client)->waitReady(soon()).has_value());
}

// After the hello, binary messages and the control frames for pings and pongs are all that a
// session accepts. Even a second valid hello ends it. The 64-bit length form is refused for a mere
// 10 bytes, so the encoding counts and not the size.
TEST_F(loopbackBridge, EndsTheSessionOnAnythingButBinaryAfterTheHello) {
    const struct {
        const char* name;
        byteVector frame;
    } cases[] = {
        {"text", clientFrame(wsText, toBytes(R"({"token":")" + goodToken + R"("})"))},
        {"continuation", clientFrame(wsContinuation, byteVector(10, 0))},
        {"reserved opcode", clientFrame(0x3, byteVector(10, 0))},
        {"over the frame budget", clientFrame(wsBinary, byteVector(2049, 0))},
        {"64-bit length", clientFrame(wsBinary, byteVector(10, 0), {.length64 = true})},
        {"close", clientFrame(wsClose, {})},
    };
    for (const auto& c : cases) {
        auto client = open();
        ASSERT_TRUE(client) << c.name;
        // Taken before the bad frame is sent, because the registry lets go of the gateway when the
        // session ends and its link is examined after that.
        auto gateway = onlyGateway();
        ASSERT_TRUE(gateway) << c.name;
        ASSERT_FALSE(client->sendRaw(c.frame)) << c.name;
        EXPECT_FALSE(client->expectClosed(soon())) << c.name;  // and no close frame back
        EXPECT_TRUE(eventually([&] { return registered() == 0; })) << c.name;
        std::lock_guard lock(gateway->link().mutex());
        EXPECT_TRUE(gateway->link().closed()) << c.name;
    }
}

// A client need not wait for the 101 answer. The HTTP side may already have read the ping and the
// hello together with the request, and those bytes have to reach the WebSocket reader in order.
// The pong and the ready message show that neither was lost.
TEST_F(loopbackBridge, ReadsMessagesSentRightBehindTheUpgradeRequest) {
    byteVector early = clientFrame(wsPing, toBytes("early"));
    const byteVector hello = clientFrame(wsText, toBytes(R"({"token":")" + goodToken + R"("})"));
    early.insert(early.end(), hello.begin(), hello.end());
    auto client = wsClient::connect(port, "/bridge", early);
    ASSERT_TRUE(client.has_value()) << client.error().text();
    auto pong = (*client)->receive(soon());
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(toText(pong->payload), "early");
    EXPECT_TRUE((*client)->waitReady(soon()).has_value());
}

// close() on the service closes the gateways and forgets them, but does not cut the connections.
// The session loop still answers a ping afterwards, and it ends when its client goes.
TEST_F(loopbackBridge, ServiceCloseEmptiesTheRegistryWhileSessionsRunOn) {
    auto first = open();
    auto second = open();
    ASSERT_TRUE(first && second);
    // A copy of the registry with shared pointers of its own, so the gateways can still be
    // examined after close() has emptied it.
    const auto gateways = service->registeredGateways();
    ASSERT_EQ(gateways.size(), 2u);
    service->close();
    EXPECT_EQ(registered(), 0u);
    for (const auto& gateway : gateways) {
        std::lock_guard lock(gateway->link().mutex());
        EXPECT_TRUE(gateway->link().closed());
    }
    ASSERT_FALSE(first->send(wsPing, toBytes("still")));
    auto pong = first->receive(soon());
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(toText(pong->payload), "still");
    // The sessions outlived service->close(), so the clients leave here, and TearDown() can see
    // the handlers finish.
    first->close();
    second->close();
}

class shortHelloLimit : public loopbackBridge {
  protected:
    // Far below the 10 s of soon(), so the closing can be seen in time, yet long enough for the
    // ping exchange that comes first.
    platform::duration helloLimit() const override { return 1s; }
};

// The limit runs from the handshake and a ping does not renew it. Otherwise a client could stay
// for good without a token, just by pinging.
TEST_F(shortHelloLimit, EndsASessionWithoutHelloEvenWhenItPings) {
    auto silent = wsClient::connect(port);
    ASSERT_TRUE(silent.has_value());
    auto pinging = wsClient::connect(port);
    ASSERT_TRUE(pinging.has_value());
    ASSERT_FALSE((*pinging)->send(wsPing, toBytes("1")));
    ASSERT_TRUE((*pinging)->receive(soon()).has_value());

    EXPECT_FALSE((*silent)->expectClosed(soon()));
    EXPECT_FALSE((*pinging)->expectClosed(soon()));
}

// With room for one unauthenticated connection: a client holds it from the accept until
// its hello is accepted, whatever it does meanwhile, and not a moment longer; a newcomer
// while it is held takes its place.
class oneUnauthenticatedSlot : public loopbackBridge {
  protected:
    // A limit of one makes the count visible: any connection that is still counted stands in the
    // way of the next.
    httpSettings serverSettings() const override { return {.unauthenticatedCap = 1}; }
    // Upgraded, and answered a ping: holding the slot.
    std::unique_ptr<wsClient> waitingClient() {
        // The pong is what makes this dependable. It proves that the server has accepted and
        // upgraded the connection, so the slot is held when this returns. A failing step gives
        // null, which callers must assert on.
        auto waiting = wsClient::connect(port);
        EXPECT_TRUE(waiting.has_value());
        if (!waiting || (*waiting)->send(wsPing, toBytes("p")) ||
            !(*waiting)->receive(soon()).has_value()) {
            return nullptr;
        }
        return std::move(*waiting);
    }
};

TEST_F(oneUnauthenticatedSlot, TheSlotGoesBackWithTheAcceptedHelloOrTheEnd) {
    auto first = open();  // hello accepted: a session, no longer counted
    ASSERT_TRUE(first);
    auto second = open();
    ASSERT_TRUE(second);

    // The slot is held by a client without a hello: a newcomer takes it, and the one that
    // held it is closed.
    auto waiting = waitingClient();
    ASSERT_TRUE(waiting);
    // The newcomer finds the slot taken and is served all the same; the client still waiting
    // without a hello is the one that gets closed.
    auto third = open();
    ASSERT_TRUE(third);
    EXPECT_FALSE(waiting->expectClosed(soon()));

    // A session that ends at its hello gives the slot back as well: the client after it
    // holds it, pinging, while nobody else comes.
    auto rejected = waitingClient();
    ASSERT_TRUE(rejected);
    ASSERT_FALSE(rejected->hello("not the token"));
    EXPECT_FALSE(rejected->expectClosed(soon()));
    auto holder = waitingClient();
    ASSERT_TRUE(holder);
    // Leaves time for a wrong eviction to take effect. The pong afterwards shows that the holder
    // was kept, so the rejected client's slot had been given back and not lost.
    std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(holder->send(wsPing, toBytes("q")));
    EXPECT_TRUE(holder->receive(soon()).has_value());
    first->close();
    second->close();
    third->close();
}

TEST(GuestSeats, TakenUpToTheBoundAndEachGivenBackOnce) {
    auto limit = guestLimit::create(2);
    std::optional<guestSeat> a = limit->take();
    std::optional<guestSeat> b = limit->take();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(limit->full());
    EXPECT_FALSE(limit->take());

    // After the move, b still contains a seat object, only an empty one. Destroying it must not
    // lower the count, which stays at 2.
    guestSeat moved = std::move(*b);  // the seat travels; the one left behind holds none
    b.reset();
    EXPECT_EQ(limit->seated(), 2u);
    // At this point "moved" holds one seat and takes over the other. The first has to be given
    // back in the assignment, so the count falls from 2 to 1, and resetting the emptied a does not
    // lower it again.
    moved = std::move(*a);  // replacing a held seat gives that one back
    a.reset();
    EXPECT_EQ(limit->seated(), 1u);
    EXPECT_FALSE(limit->full());
    { guestSeat dropped = std::move(moved); }
    EXPECT_EQ(limit->seated(), 0u);
    EXPECT_TRUE(limit->take());  // and straight back: the temporary's seat is gone again
    EXPECT_EQ(limit->seated(), 0u);
}

// Two guests at most: a third upgrade is answered 503 before any handshake; a client that
// upgraded while a seat was free but says hello once the seats are taken is told with a
// close message instead of the ready one; a guest that leaves gives its seat back.
class twoGuestSeats : public loopbackBridge {
  protected:
    void SetUp() override {
        // The base comes first because it creates the service. The limit is set while the server
        // is already running, which works because no client has connected yet.
        loopbackBridge::SetUp();
        service->guests = guestLimit::create(2);
    }
};

TEST_F(twoGuestSeats, NewcomersAreRefusedUntilAGuestLeaves) {
    auto first = open();
    ASSERT_TRUE(first);
    // Upgrading does not take a seat; the accepted hello does. This client passes the check at the
    // upgrade with one seat free and finds both taken when it finally says hello.
    auto late = wsClient::connect(port);  // upgraded with a seat free, no hello yet
    ASSERT_TRUE(late.has_value());
    auto second = open();
    ASSERT_TRUE(second);
    EXPECT_EQ(registered(), 2u);

    auto stream = testguest::connectLoopback(port);
    ASSERT_TRUE(stream.has_value());
    ASSERT_FALSE(
        (*stream)->write(toBytes(upgradeText("GET /bridge HTTP/1.1",
                                             "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"))));
    auto refused = testguest::streamReader(*stream).readResponse(soon());
    ASSERT_TRUE(refused.has_value()) << refused.error().text();
    EXPECT_EQ(refused->statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(refused->body, std::string(tooManyGuestsText) + "\n");
    EXPECT_EQ(refused->headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_FALSE(wsClient::open(port, goodToken).has_value());

    ASSERT_FALSE((*late)->hello(goodToken));
    auto told = (*late)->receive(soon());
    ASSERT_TRUE(told.has_value()) << told.error().text();
    EXPECT_EQ(told->opcode, wsClose);
    // A close message carries a two-byte status code, high byte first, followed by the reason as
    // text.
    byteVector expected = {static_cast<std::uint8_t>(tryAgainLaterCode >> 8),
                           static_cast<std::uint8_t>(tryAgainLaterCode & 0xFF)};
    const byteVector reason = toBytes(tooManyGuestsReason);
    expected.insert(expected.end(), reason.begin(), reason.end());
    EXPECT_EQ(told->payload, expected);
    EXPECT_FALSE((*late)->expectClosed(soon()));
    EXPECT_EQ(registered(), 2u);

    // The guests already served go on; one leaves and a newcomer takes its seat.
    ASSERT_FALSE(second->send(wsPing, toBytes("still")));
    auto pong = second->receive(soon());
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->opcode, wsPong);
    first->close();
    // The seat returns when the session's thread has finished, some time after the client closed,
    // so newcomers keep trying until one gets in.
    EXPECT_TRUE(eventually([&] { return wsClient::open(port, goodToken).has_value(); }));
    second->close();
}

// ---- Lasting sessions: the request, the answer and the link's pings ----

TEST(Hello, SessionsRequestIsReadAndAnswered) {
    // A sessions value that is not a string counts as asking: it is read as an empty string and
    // answered with "basic". The tcp request treats such a value as no request at all. Only the
    // exact value "lasting" is granted, so "Lasting" gets "basic". The member name is exact too,
    // and the last duplicate wins.
    const std::string basic = readyMessage::forPlan(false).json();
    const std::string head = basic.substr(0, basic.size() - 1);
    const struct {
        const char* json;
        std::optional<std::string> read;  // as parsed
        bool lasting;                     // granted
        std::string ready;
    } cases[] = {
        {R"({"token":"abc"})", std::nullopt, false, basic},
        {R"({"token":"abc","x-veskar-sessions":"lasting"})", "lasting", true,
         head + R"(,"x-veskar-sessions":"lasting"})"},
        {R"({"x-veskar-sessions":"lasting","token":"abc"})", "lasting", true,
         head + R"(,"x-veskar-sessions":"lasting"})"},
        // Anything else asks, and is answered with what the session has: the basic sessions.
        {R"({"token":"abc","x-veskar-sessions":"Lasting"})", "Lasting", false,
         head + R"(,"x-veskar-sessions":"basic"})"},
        {R"({"token":"abc","x-veskar-sessions":true})", "", false,
         head + R"(,"x-veskar-sessions":"basic"})"},
        {R"({"token":"abc","x-veskar-sessions":{"v":"lasting"}})", "", false,
         head + R"(,"x-veskar-sessions":"basic"})"},
        {R"({"token":"abc","x-veskar-sessions":"lasting","x-veskar-sessions":null})", "", false,
         head + R"(,"x-veskar-sessions":"basic"})"},
        {R"({"token":"abc","x-veskar-sessions":[1],"x-veskar-sessions":"lasting"})", "lasting",
         true, head + R"(,"x-veskar-sessions":"lasting"})"},
        {R"({"token":"abc","x":{"x-veskar-sessions":"lasting"}})", std::nullopt, false, basic},
        {R"({"token":"abc","X-Veskar-Sessions":"lasting"})", std::nullopt, false, basic},
        // Both requests, answered in the order of the ready message's members.
        {R"({"token":"abc","x-veskar-sessions":"lasting","x-veskar-tcp":"windowed"})", "lasting",
         true, head + R"(,"x-veskar-tcp":"windowed","x-veskar-sessions":"lasting"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto hello = parseHello(c.json);
        ASSERT_TRUE(hello);
        EXPECT_EQ(hello->sessions, c.read);
        // Both requests are granted in one step and answered separately. The order of the answers
        // follows the ready message, tcp before sessions, and not the order in which the client
        // asked.
        const grant granted = grantFor(*hello);
        EXPECT_EQ(granted.options.lasting, c.lasting);
        readyMessage ready = readyMessage::forPlan(false);
        ready.tcp = granted.tcp;
        ready.sessions = granted.sessions;
        EXPECT_EQ(ready.json(), c.ready);
    }
    EXPECT_FALSE(parseHello(R"({"x-veskar-sessions":"lasting"})"));
}

class pingedBridge : public loopbackBridge {
  protected:
    // The members are spliced into the hello behind the token as raw JSON text. Like open() in the
    // base, it returns null after recording a failure.
    std::unique_ptr<wsClient> openAsking(std::string_view members) {
        std::string ready;
        auto client = wsClient::open(port, goodToken, members, &ready);
        EXPECT_TRUE(client.has_value());
        return client ? std::move(*client) : nullptr;
    }
    static constexpr std::string_view lastingRequest = R"("x-veskar-sessions":"lasting")";
};

// pingPass() takes the time as an argument, so the test plays through whole ping intervals by
// passing later time points. The short real waits serve only to let messages arrive.
TEST_F(pingedBridge, QuietLinksArePingedAndClosedWhenTheyDoNotAnswer) {
    const platform::duration every = service->pingInterval;
    ASSERT_EQ(every, wsPingInterval);
    auto answering = openAsking(lastingRequest);
    auto silent = openAsking(lastingRequest);
    auto basic = open();
    ASSERT_TRUE(answering && silent && basic);
    ASSERT_TRUE(eventually([&] { return registered() == 3; }));
    const platform::timePoint start = platform::now();

    // Just short of an interval: nothing.
    service->pingPass(start + every - 1s);
    // Then one ping each, to the lasting sessions only, however often the pass runs.
    for (int pass = 0; pass < 3; ++pass) {
        // Three passes at the same moment, one second past the interval, must send one ping
        // between them. The extra receive below would catch a second one.
        service->pingPass(start + every + 1s);
    }
    for (wsClient* client : {answering.get(), silent.get()}) {
        auto ping = client->receive(soon());
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->opcode, wsPing);
        EXPECT_TRUE(ping->payload.empty());
        auto more = client->receive(platform::now() + 200ms);
        EXPECT_FALSE(more) << "one ping per interval";
    }
    EXPECT_FALSE(basic->receive(platform::now() + 200ms)) << "a basic session is never pinged";

    // The answering client's pong counts as a sign of life: its count starts again.
    ASSERT_FALSE(answering->send(wsPong, {}));
    // If the next pass ran before the pong had been read, the client would still look silent and
    // its count would not start again.
    std::this_thread::sleep_for(100ms);  // the pong is read by the session's thread
    service->pingPass(start + every + 2s);
    // Three unanswered intervals close the silent link, not the others; its gateway then
    // waits for its client to come back, and closes after the grace.
    for (int k = 2; k <= wsPingsUnanswered + 1; ++k) {
        // The first unanswered ping was sent one interval after the start. The loop adds
        // wsPingsUnanswered more intervals, which takes the silent client to the limit, while the
        // other's count began again with its pong.
        service->pingPass(start + every * k + 1s);
    }
    // One handler has returned, the silent client's. Its gateway remains registered without a
    // link, hence the count of three further down.
    EXPECT_TRUE(eventually([&] { return *handlers == 2; }));
    bool closed = false;
    // Pings sent before the closing are still waiting to be read, so these are taken off first
    // until receive() fails. The bound keeps the loop finite should the link never close.
    for (int i = 0; i < 10 && !closed; ++i) {
        auto got = silent->receive(soon());
        closed = !got;
        if (got) {
            EXPECT_EQ(got->opcode, wsPing);
        }
    }
    EXPECT_TRUE(closed) << "the silent link was closed";
    // The one that answered was pinged again after its pong, but is still up.
    auto again = answering->receive(soon());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->opcode, wsPing);
    EXPECT_EQ(registered(), 3u);
    // The silent client's link went a moment ago, so a time one second beyond the grace from now
    // is late enough to retire its gateway. The other two still have their links and stay.
    service->pingPass(platform::now() + service->resumeGrace + 1s);
    EXPECT_EQ(registered(), 2u);
}

// The name of a lasting session's gateway in its ready message (32 hexadecimal characters).
std::string resumeName(const std::string& ready) {
    constexpr std::string_view key = R"("x-veskar-resume":")";
    // A ready message without the member gives an empty string, which is how a basic session looks
    // here. The length is not checked, so a caller that needs a real name compares its size with
    // 32.
    const auto at = ready.find(key);
    return at == std::string::npos ? std::string() : ready.substr(at + key.size(), 32);
}

TEST_F(pingedBridge, ALastingSessionsGatewayWaitsForItsClientToComeBack) {
    // Returns false on any failure, so it can be used in an expectation. A reply must be longer
    // than the 42 bytes of its headers, 14 of Ethernet, 20 of IPv4 and 8 of ICMP, which means that
    // it brings data back.
    const auto echoed = [](wsClient& client) {
        // A ping of the gateway's own address, answered over whichever link the gateway has.
        const byteVector data{'r', 'e', 's', 'u', 'm', 'e'};
        if (client.sendFrame(toolkit::guestIPv4Frame(netcore::guestIP, netcore::gatewayIP, 1,
                                                     toolkit::icmpEcho(8, 7, 1, data)))) {
            return false;
        }
        auto reply = client.receiveFrame(soon());
        return reply.has_value() && reply->size() > 14 + 20 + 8;
    };
    std::string ready;
    auto first = wsClient::open(port, goodToken, lastingRequest, &ready);
    ASSERT_TRUE(first);
    const std::string name = resumeName(ready);
    ASSERT_EQ(name.size(), 32u) << ready;
    EXPECT_TRUE(
        ready.ends_with(R"("x-veskar-sessions":"lasting","x-veskar-resume":")" + name + "\"}"))
        << ready;
    ASSERT_TRUE(eventually([&] { return registered() == 1; }));
    // Kept for the whole test to compare identities by pointer. As long as this reference lives,
    // no later gateway can be created at the same address and be mistaken for this one.
    const auto gateway = onlyGateway();
    ASSERT_TRUE(echoed(**first));

    // The link goes; the gateway stays, registered and swept, without a link.
    (*first)->close();
    // Zero handlers means that the session is completely over. That the gateway is still
    // registered after this is then a lasting state, not a delay in the cleanup.
    ASSERT_TRUE(eventually([&] { return *handlers == 0; }));
    EXPECT_EQ(onlyGateway(), gateway);

    // The client comes back with the name: the same gateway, over the new link.
    const std::string back = std::string(lastingRequest) + R"(,"x-veskar-resume":")" + name + "\"";
    auto second = wsClient::open(port, goodToken, back, &ready);
    ASSERT_TRUE(second);
    // The name stays the same across links, so a client can come back with it more than once, as
    // the third connection does.
    EXPECT_EQ(resumeName(ready), name);
    EXPECT_EQ(onlyGateway(), gateway);
    EXPECT_TRUE(echoed(**second));

    // Coming back while the old link is still up (the client left it without the gateway
    // noticing) takes the gateway over and closes the old link.
    auto third = wsClient::open(port, goodToken, back, &ready);
    ASSERT_TRUE(third);
    EXPECT_EQ(resumeName(ready), name);
    EXPECT_FALSE((*second)->receive(soon())) << "the old link was closed";
    EXPECT_EQ(onlyGateway(), gateway);
    EXPECT_TRUE(echoed(**third));

    // Another name, or none, or a basic hello with the name: a gateway of its own.
    for (const std::string& members :
         {std::string(lastingRequest) + R"(,"x-veskar-resume":"00000000000000000000000000000000")",
          std::string(lastingRequest), R"("x-veskar-resume":")" + name + "\""}) {
        SCOPED_TRACE(members);
        auto other = wsClient::open(port, goodToken, members, &ready);
        ASSERT_TRUE(other);
        // The basic hello gets no name at all, so resumeName() is empty for it and differs as
        // well. Having the name is not enough: without the lasting request the waiting gateway is
        // not handed out.
        EXPECT_NE(resumeName(ready), name);
        EXPECT_TRUE(eventually([&] { return registered() == 2; }));
        (*other)->close();
        // One handler is left, that of the third client. Waiting for this makes sure the other
        // link is gone before the pass, because a gateway in use is not retired.
        EXPECT_TRUE(eventually([&] { return *handlers == 1; }));         // its session ended
        service->pingPass(platform::now() + service->resumeGrace + 1s);  // the waiting ones go
        EXPECT_TRUE(eventually([&] { return registered() == 1; }));
        EXPECT_EQ(onlyGateway(), gateway) << "the one in use stays";
    }

    // Away for longer than the grace: the gateway closes, and the name opens nothing.
    (*third)->close();
    ASSERT_TRUE(eventually([&] { return *handlers == 0; }));
    // Tested on both sides of the limit: 5 s before the end of the grace the gateway must still be
    // there, and 1 s after it must be gone.
    service->pingPass(platform::now() + service->resumeGrace - 5s);
    EXPECT_EQ(registered(), 1u) << "still within the grace";
    service->pingPass(platform::now() + service->resumeGrace + 1s);
    EXPECT_EQ(registered(), 0u);
    // An expired name is no error. The client is served as if it were new, with a fresh gateway
    // and a name of its own.
    auto late = wsClient::open(port, goodToken, back, &ready);
    ASSERT_TRUE(late);
    EXPECT_NE(resumeName(ready), name);
    EXPECT_NE(onlyGateway(), gateway);
}

}  // namespace
}  // namespace veskar::bridge
