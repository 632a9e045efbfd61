// The HTTP server over loopback: keep-alive, bodies, malformed input, time limits,
// takeover and graceful shutdown; and over an in-memory connection where exact read
// boundaries matter.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "bridge/http_server.h"
#include "guest/loopback.h"
#include "guest/ws_client.h"
#include "unit/bridge/fake_stream.h"

namespace veskar::bridge {
namespace {

using namespace std::chrono_literals;
using testguest::byteVector;
using testguest::toBytes;

platform::timePoint soon() {
    return platform::now() + 10s;
}

// A server on an ephemeral loopback port; the handler is set per test before start().
class httpServerTest : public ::testing::Test {
  protected:
    void start(httpSettings settings = {}) {
        server = httpServer::create(
            [this](httpExchange& exchange) {
                {
                    std::lock_guard lock(mu);
                    paths.push_back(exchange.request().path);
                }
                handler(exchange);
            },
            settings);
        auto listening = platform::listenTCP(platform::ipv4Address{127, 0, 0, 1}, 0);
        ASSERT_TRUE(listening.has_value());
        listener = std::move(*listening);
        port = listener->port();
        auto done = std::make_shared<std::promise<platform::error>>();
        served = done->get_future();
        ASSERT_FALSE(platform::startThread(
            [srv = server, lst = listener, done] { done->set_value(srv->serve(lst)); }));
    }
    // The serve task and every connection's thread end before the test does: shutdown waits
    // only for requests in progress, and a thread that is still ending may run on into the next
    // test or the process's exit.
    void TearDown() override {
        if (server) {
            // Requests still running when the grace ends are waited for just below.
            (void)server->shutdown(2s);
            (void)platform::awaitThreads(soon());
        }
    }

    struct client {
        std::shared_ptr<platform::tcpStream> stream;
        std::unique_ptr<testguest::streamReader> reader;
        platform::error send(std::string_view text) { return stream->write(toBytes(text)); }
        platform::result<testguest::httpResponse> response(bool withBody = true) {
            return reader->readResponse(soon(), withBody);
        }
        platform::error end() { return reader->expectEnd(soon()); }
    };
    client connect() {
        auto stream = testguest::connectLoopback(port);
        EXPECT_TRUE(stream.has_value());
        return client{*stream, std::make_unique<testguest::streamReader>(*stream)};
    }
    std::vector<std::string> seenPaths() {
        std::lock_guard lock(mu);
        return paths;
    }

    std::function<void(httpExchange&)> handler = [](httpExchange& exchange) {
        exchange.respondError(404, "nope");
    };
    std::shared_ptr<httpServer> server;
    std::shared_ptr<platform::tcpListener> listener;
    std::future<platform::error> served;
    std::uint16_t port = 0;
    std::mutex mu;
    std::vector<std::string> paths;
};

TEST_F(httpServerTest, KeepsTheConnectionAcrossAnswersAndSkipsBodies) {
    start();
    auto c = connect();
    const std::string body(5000, 'b');
    ASSERT_FALSE(c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_FALSE(c.send("POST /b HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + body));
    // A chunked body whose content looks like a request must not be taken for one.
    ASSERT_FALSE(
        c.send("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
               "1f\r\nGET /not-a-request HTTP/1.1\r\n\r\n\r\n0\r\n\r\n"));
    ASSERT_FALSE(c.send("GET /d HTTP/1.1\r\n\r\nGET /e HTTP/1.1\r\n\r\n"));  // pipelined
    for (int i = 0; i < 5; ++i) {
        auto response = c.response();
        ASSERT_TRUE(response.has_value()) << i << ": " << response.error().text();
        EXPECT_EQ(response->statusLine, "HTTP/1.1 404 Not Found");
        EXPECT_EQ(response->body, "nope\n");
        EXPECT_EQ(response->headers["content-type"], "text/plain; charset=utf-8");
        EXPECT_EQ(response->headers["x-content-type-options"], "nosniff");
        EXPECT_EQ(response->headers.count("connection"), 0u);
    }
    EXPECT_EQ(seenPaths(), (std::vector<std::string>{"/a", "/b", "/c", "/d", "/e"}));
}

TEST_F(httpServerTest, ParsesTheTargetAndLooksUpHeadersWithoutRegardToCase) {
    httpRequest seen;
    handler = [&](httpExchange& exchange) {
        seen = exchange.request();
        exchange.respondError(404, "nope");
    };
    start();
    auto c = connect();
    ASSERT_FALSE(
        c.send("PUT /a%20b/%2Fc?q=%41 HTTP/1.1\r\nX-Thing:  one \r\nx-thing: two\r\n"
               "Content-Length: 0\r\n\r\n"));
    ASSERT_TRUE(c.response().has_value());
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.target, "/a%20b/%2Fc?q=%41");
    EXPECT_EQ(seen.path, "/a b//c");
    EXPECT_EQ(seen.header("X-THING"), "one");
    EXPECT_TRUE(seen.has("content-length"));
    EXPECT_FALSE(seen.has("Upgrade"));

    // Absolute form: the path starts behind the authority, never inside the query.
    const std::pair<std::string_view, std::string_view> absolute[] = {
        {"http://example.test/bridge?x=1", "/bridge"},
        {"http://example.test?x=/bridge", ""},
        {"ws+x-1.y://example.test/%62ridge", "/bridge"},
    };
    for (const auto& [target, path] : absolute) {
        ASSERT_FALSE(c.send("GET " + std::string(target) + " HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(c.response().has_value()) << target;
        EXPECT_EQ(seen.path, path) << target;
    }
}

TEST_F(httpServerTest, RefusesMalformedRequestsAndHangsUp) {
    start({.headerLimit = 2048});
    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"garbage", "GARBAGE\r\n\r\n", 400},
        {"header without colon", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
        {"bad escape", "GET /%zz HTTP/1.1\r\n\r\n", 400},
        {"cut escape", "GET /ab% HTTP/1.1\r\n\r\n", 400},
        {"relative target", "GET bridge HTTP/1.1\r\n\r\n", 400},
        {"scheme only in the query", "GET bridge?u=http://h/bridge HTTP/1.1\r\n\r\n", 400},
        {"not a scheme", "GET 1x://h/bridge HTTP/1.1\r\n\r\n", 400},
        {"bad length", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
        {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
        {"header too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(3000, 'a') + "\r\n\r\n",
         431},
    };
    for (const auto& c : cases) {
        auto conn = connect();
        ASSERT_FALSE(conn.send(c.request)) << c.name;
        auto response = conn.response();
        ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().text();
        EXPECT_EQ(response->status, c.status) << c.name;
        EXPECT_EQ(response->headers["connection"], "close") << c.name;
        EXPECT_FALSE(conn.end()) << c.name;
    }
    EXPECT_TRUE(seenPaths().empty());
}

TEST_F(httpServerTest, TimesOutSlowHeadersAndIdleConnectionsWithoutHoldingUpOthers) {
    start({.headerTimeout = 300ms, .idleTimeout = 300ms});
    auto partial = connect();
    ASSERT_FALSE(partial.send("GET / HTTP/1.1\r\nHost: "));
    auto silent = connect();
    auto prompt = connect();
    ASSERT_FALSE(prompt.send("GET /prompt HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(prompt.response().has_value());  // answered while the others hang

    EXPECT_FALSE(partial.end());
    EXPECT_FALSE(silent.end());
    EXPECT_FALSE(prompt.end());  // idle after its answer
    EXPECT_EQ(seenPaths(), std::vector<std::string>{"/prompt"});
}

// A body that is being thrown away may come slowly but must keep coming: each byte has the
// header time limit to arrive.
TEST_F(httpServerTest, DiscardsSlowBodiesButHangsUpOnBodiesThatStop) {
    start({.headerTimeout = 300ms, .idleTimeout = 10s});
    auto slow = connect();
    ASSERT_FALSE(slow.send("POST /slow HTTP/1.1\r\nContent-Length: 8\r\n\r\n"));
    ASSERT_TRUE(slow.response().has_value());
    for (int i = 0; i < 8; ++i) {  // twice the time limit in all
        std::this_thread::sleep_for(75ms);
        ASSERT_FALSE(slow.send("b"));
    }
    ASSERT_FALSE(slow.send("GET /after HTTP/1.1\r\n\r\n"));
    auto after = slow.response();
    ASSERT_TRUE(after.has_value()) << after.error().text();

    auto stuck = connect();
    ASSERT_FALSE(stuck.send("POST /stuck HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n"));
    ASSERT_TRUE(stuck.response().has_value());
    const auto answered = platform::now();
    EXPECT_FALSE(stuck.end());
    EXPECT_GE(platform::now() - answered, 250ms);
    EXPECT_EQ(seenPaths(), (std::vector<std::string>{"/slow", "/after", "/stuck"}));
}

// Connections that are not yet taken over hold one slot each, in every stage, and every
// way out gives its slot back; beyond the cap a new connection takes the place of the one
// that has gone longest without a step (accepted, a request header read), which is closed.
TEST_F(httpServerTest, HoldsUnauthenticatedConnectionsToTheCap) {
    std::mutex takenMu;
    std::vector<takenConnection> takenOver;
    handler = [&](httpExchange& exchange) {
        if (exchange.request().path == "/take") {
            auto taken = exchange.takeover();
            ASSERT_TRUE(taken.has_value());
            std::lock_guard lock(takenMu);
            takenOver.push_back(std::move(*taken));
            return;
        }
        exchange.respondError(404, "nope");
    };
    // One source, with the whole cap as its share.
    start({.headerTimeout = 10s,
           .idleTimeout = 10s,
           .unauthenticatedCap = 4,
           .unauthenticatedShare = 4});
    auto silent = connect();
    auto partial = connect();
    ASSERT_FALSE(partial.send("GET / HTTP/1.1\r\nHost: "));
    auto body = connect();  // answered, its body still being discarded
    ASSERT_FALSE(body.send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n"));
    ASSERT_TRUE(body.response().has_value());
    auto taken = connect();  // taken over, not yet released by its new owner
    ASSERT_FALSE(taken.send("GET /take HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(testguest::eventually([&] {
        std::lock_guard lock(takenMu);
        return takenOver.size() == 1;
    }));

    const auto stillOpen = [](client& c) {
        return c.reader->expectEnd(platform::now() + 300ms).kind() == platform::errorKind::timeout;
    };

    // At the cap the newcomer is served, and the silent one, accepted first and never a step
    // further, makes room; the others stay.
    auto beyond = connect();
    ASSERT_FALSE(beyond.send("GET /beyond HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(beyond.response().has_value());
    EXPECT_FALSE(silent.end()) << "the stalest connection was not closed";
    EXPECT_TRUE(stillOpen(partial));
    EXPECT_TRUE(stillOpen(body));

    // A slot that comes back (the new owner of a taken connection releases it) lets one more
    // in without closing anyone.
    {
        std::lock_guard lock(takenMu);
        takenOver.front().slot.release();
    }
    auto next = connect();
    ASSERT_FALSE(next.send("GET /next HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(next.response().has_value());
    EXPECT_TRUE(stillOpen(partial));
    EXPECT_TRUE(stillOpen(body));

    // Full again: the header that never ended is the stalest now (the body's header, the
    // answered requests and the taken one each made a step after it was accepted).
    auto last = connect();
    ASSERT_FALSE(last.send("GET /last HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(last.response().has_value());
    EXPECT_FALSE(partial.end()) << "the stalest connection was not closed";
    EXPECT_TRUE(stillOpen(body));
    EXPECT_TRUE(stillOpen(beyond));
}

TEST_F(httpServerTest, CompletesAnswersTheHandlerLeavesOpen) {
    handler = [](httpExchange& exchange) {
        if (exchange.request().path == "/silent") {
            return;
        }
        exchange.respondError(404, "nope");
        exchange.respondError(500, "second answer");  // only the first one goes out
    };
    start();
    auto c = connect();
    ASSERT_FALSE(
        c.send("GET /silent HTTP/1.1\r\n\r\nHEAD / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"));
    auto silent = c.response();
    ASSERT_TRUE(silent.has_value());
    EXPECT_EQ(silent->status, 200);
    EXPECT_EQ(silent->body, "");
    // The answer to HEAD announces a body but carries none; the next answer follows it.
    auto head = c.response(false);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 404);
    EXPECT_EQ(head->headers["content-length"], "5");
    auto after = c.response();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->body, "nope\n");

    for (std::string_view ending :
         {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "GET / HTTP/1.0\r\n\r\n"}) {
        auto once = connect();
        ASSERT_FALSE(once.send(ending));
        auto response = once.response();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 404);
        EXPECT_EQ(response->headers["connection"], "close");
        EXPECT_FALSE(once.end());
    }
}

TEST_F(httpServerTest, HandsTheConnectionOverWithTheBytesBehindTheRequest) {
    handler = [](httpExchange& exchange) {
        ASSERT_TRUE(exchange.canTakeOver());
        auto taken = exchange.takeover();
        ASSERT_TRUE(taken.has_value());
        EXPECT_FALSE(exchange.takeover().has_value());
        exchange.respondError(404, "too late");  // sends nothing now
        byteVector early(5);
        ASSERT_FALSE(taken->reader->readFull(early));
        byteVector late(3);
        ASSERT_FALSE(taken->reader->readFull(late));
        taken->writer->write("echo:");
        taken->writer->write(early);
        taken->writer->write(late);
        ASSERT_FALSE(taken->writer->flush());
        taken->conn->close();
    };
    start();
    auto c = connect();
    ASSERT_FALSE(c.send("GET /take HTTP/1.1\r\n\r\nhello"));
    ASSERT_FALSE(c.send("abc"));
    byteVector echoed(13);
    ASSERT_FALSE(c.reader->readFull(echoed, soon()));
    EXPECT_EQ(testguest::toText(echoed), "echo:helloabc");
    EXPECT_FALSE(c.end());
}

TEST_F(httpServerTest, ShutdownClosesIdleConnectionsAndWaitsForRequestsInProgress) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    handler = [&](httpExchange& exchange) {
        if (exchange.request().path == "/slow") {
            entered.set_value();
            released.wait();
            finished = true;
        }
        exchange.respondError(404, "nope");
    };
    start();
    auto idle = connect();
    auto busy = connect();
    ASSERT_FALSE(busy.send("GET /slow HTTP/1.1\r\n\r\n"));
    entered.get_future().wait();

    std::thread releaser([&] {
        std::this_thread::sleep_for(200ms);
        release.set_value();
    });
    EXPECT_FALSE(server->shutdown(5s));
    EXPECT_TRUE(finished);  // shutdown returned only after the request had ended
    releaser.join();

    EXPECT_FALSE(idle.end());
    auto response = busy.response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->headers["connection"], "close");
    EXPECT_FALSE(busy.end());
    EXPECT_FALSE(served.get());  // serve ends without an error
    EXPECT_FALSE(testguest::connectLoopback(port).has_value());
    EXPECT_FALSE(server->serve(listener));  // a stopped server serves no more
}

TEST_F(httpServerTest, ShutdownGivesUpAfterTheGracePeriod) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    handler = [&](httpExchange& exchange) {
        entered.set_value();
        released.wait();
        exchange.respondError(404, "nope");
    };
    start();
    auto busy = connect();
    ASSERT_FALSE(busy.send("GET /slow HTTP/1.1\r\n\r\n"));
    entered.get_future().wait();
    EXPECT_EQ(server->shutdown(100ms).kind(), platform::errorKind::timeout);
    release.set_value();
    EXPECT_TRUE(busy.response().has_value());
}

TEST_F(httpServerTest, ShutdownNeitherWaitsForNorClosesTakenConnections) {
    std::promise<void> taken;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    handler = [&](httpExchange& exchange) {
        auto connection = exchange.takeover();
        ASSERT_TRUE(connection.has_value());
        taken.set_value();
        released.wait();
        byteVector byte(1);
        ASSERT_FALSE(connection->reader->readFull(byte));
        connection->writer->write(byte);
        ASSERT_FALSE(connection->writer->flush());
    };
    start();
    auto c = connect();
    ASSERT_FALSE(c.send("GET /ws HTTP/1.1\r\n\r\n"));
    taken.get_future().wait();
    EXPECT_FALSE(server->shutdown(5s));  // at once: the session is not waited for
    ASSERT_FALSE(c.send("!"));
    release.set_value();
    byteVector echoed(1);
    ASSERT_FALSE(c.reader->readFull(echoed, soon()));
    EXPECT_EQ(echoed[0], '!');
}

// The paths of the requests on one connection whose bytes arrive one read each.
std::vector<std::string> pathsReadByteByByte(std::string_view input) {
    auto stream = std::make_shared<testing::scriptedStream>();
    for (char c : input) {
        stream->chunks.push_back(byteVector{static_cast<std::uint8_t>(c)});
    }
    const std::weak_ptr<platform::tcpStream> watch = stream;
    // The handler runs on the connection's thread, and the stream's expiry below orders
    // nothing (it is a relaxed count), so the paths are handed over under a lock.
    struct sharedPaths {
        std::mutex mu;
        std::vector<std::string> paths;
    };
    auto seen = std::make_shared<sharedPaths>();
    auto server = httpServer::create([seen](httpExchange& exchange) {
        std::lock_guard lock(seen->mu);
        seen->paths.push_back(exchange.request().path);
    });
    // serve() ends with the listener's "closed" once the one connection is handed out.
    (void)server->serve(std::make_shared<testing::oneConnectionListener>(std::move(stream)));
    // The connection's thread holds the last reference to the stream until it ends.
    const auto until = soon();
    while (!watch.expired() && platform::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(watch.expired());
    std::lock_guard lock(seen->mu);
    return seen->paths;
}

TEST(HttpServerInMemory, SkipsChunkedBodiesWhateverTheReadBoundaries) {
    // The final chunk split after its size line once made the parser assert.
    for (std::string_view body : {"0\r\n\r\n", "1\r\nx\r\n0\r\n\r\n", "0\r\nA: b\r\n\r\n"}) {
        const std::string input = "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                  std::string(body) + "GET /b HTTP/1.1\r\n\r\n";
        EXPECT_EQ(pathsReadByteByByte(input), (std::vector<std::string>{"/a", "/b"})) << body;
    }
}

}  // namespace
}  // namespace veskar::bridge
