// The WebSocket endpoint of the real gateway binary: plain HTTP answers on a kept-alive
// connection, one guest's session from the upgrade to an ARP exchange, and the log lines that
// --verbose gives a refused token and a refused destination (and the silence without it).
#include <gtest/gtest.h>

#include "guest/loopback.h"
#include "guest/packets.h"
#include "guest/process.h"
#include "guest/tcp_endpoint.h"
#include "guest/tcp_flags.h"
#include "guest/ws_client.h"

namespace veskar::testguest {
namespace {

// Drives the gateway as a separate process over loopback sockets. The fixture starts one gateway
// for its whole suite and shares its port and token through static members; each test opens a
// connection of its own and must leave the gateway running for the next. The last test starts its
// own gateways instead, because it varies the command line and checks all of standard error.
// Deadlines for replies are computed afresh at each wait, so a slow step does not eat into the
// time of the next.
platform::timePoint soon() {
    return platform::now() + 10s;
}

// GoogleTest builds a new fixture object for each test, so whatever outlives one test has to be
// static.
class bridgeProcess : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        port = freeTCPPort();
        ASSERT_NE(port, 0);
        gateway = gatewayProcess::start({"--port", std::to_string(port)});
        ASSERT_TRUE(gateway);
        // The tests connect without any wait of their own and rely on this one for a gateway that
        // is up.
        auto found = gateway->waitForToken();
        ASSERT_TRUE(found.has_value()) << gateway->describe();
        token = *found;
    }
    static void TearDownTestSuite() {
        // Teardown runs even when a fatal assertion ended the setup early, possibly before a
        // process was started.
        if (gateway) {
            gateway->interrupt();
            EXPECT_EQ(gateway->waitExit(), 0) << gateway->describe();
            gateway.reset();
        }
    }

    static inline std::unique_ptr<gatewayProcess> gateway;
    static inline std::uint16_t port = 0;
    static inline std::string token;
};

TEST_F(bridgeProcess, AnswersPlainRequestsOnOneKeptAliveConnection) {
    auto stream = connectLoopback(port);
    ASSERT_TRUE(stream.has_value());
    streamReader reader(*stream);
    // The third request has a key of eight Base64 characters with one pad, which is 5 bytes where
    // WebSocket demands 16, hence 400 instead of 404. It is not the last, so the POST after it
    // also shows that a refused upgrade leaves the connection open.
    const struct {
        std::string request;
        int status;
        std::string body;
    } exchanges[] = {
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404,
         "VESKAR gateway: WebSocket transport only.\n"},
        {"GET /bridge HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404,
         "VESKAR gateway: WebSocket transport only.\n"},
        {"GET /bridge HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
         "Upgrade\r\nSec-WebSocket-Key: c2hvcnQ=\r\n\r\n",
         400, "Invalid key\n"},
        {"POST /bridge HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nbody", 404,
         "VESKAR gateway: WebSocket transport only.\n"},
    };
    for (const auto& exchange : exchanges) {
        // write() returns an error that tests true on failure, so ASSERT_FALSE means that the
        // request went out. The send calls below follow the same convention.
        ASSERT_FALSE((*stream)->write(toBytes(exchange.request)));
        auto response = reader.readResponse(soon());
        ASSERT_TRUE(response.has_value()) << exchange.request << response.error().text();
        EXPECT_EQ(response->status, exchange.status) << exchange.request;
        EXPECT_EQ(response->body, exchange.body) << exchange.request;
        EXPECT_EQ(response->headers["content-type"], "text/plain; charset=utf-8");
        EXPECT_EQ(response->headers["x-content-type-options"], "nosniff");
    }
    (*stream)->close();
}

TEST_F(bridgeProcess, CarriesOneGuestFromTheUpgradeToAnArpAnswer) {
    // connect() takes no token: it stops after the upgrade, which lets the test act before the
    // hello.
    auto connected = wsClient::connect(port);
    ASSERT_TRUE(connected.has_value()) << connected.error().text();
    auto& client = *connected;

    // Opcode 0x9 is a ping and 0xA a pong, which must carry the ping's payload back. The answer
    // shows that control frames work before the guest has given its token.
    ASSERT_FALSE(client->send(0x9, toBytes("before hello")));
    auto pong = client->receive(soon());
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->opcode, 0xA);
    EXPECT_EQ(toText(pong->payload), "before hello");

    ASSERT_FALSE(client->hello(token));
    auto ready = client->waitReady(soon());
    ASSERT_TRUE(ready.has_value()) << ready.error().text();
    // The text is compared as a whole, so the order of the keys and the spacing count as well as
    // the values.
    EXPECT_EQ(*ready, R"({"type":"ready","gateway":"10.87.0.1","guest":"10.87.0.10",)"
                      R"("mask":"255.255.255.0","dns":"10.87.0.1","allowPrivate":false})");

    ASSERT_FALSE(client->sendFrame(arpFrame({})));
    auto answer = client->receiveFrame(soon());
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    auto frame = parseEthernet(*answer);
    ASSERT_TRUE(frame.has_value());
    // Only the Ethernet header is checked here: an ARP frame going from the gateway back to the
    // guest.
    EXPECT_EQ(frame->type, typeARP);
    EXPECT_EQ(frame->dst, guestMAC);
    EXPECT_EQ(frame->src, gatewayMAC);
}

TEST_F(bridgeProcess, RefusesATokenThatDiffers) {
    auto connected = wsClient::connect(port);
    ASSERT_TRUE(connected.has_value());
    std::string wrong = token;
    // Changes one character and keeps the length and the lower-case hex form: "a3..." becomes
    // "b3...", and "73..." becomes "a3...". The token therefore differs in value alone.
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    ASSERT_FALSE((*connected)->hello(wrong));
    EXPECT_FALSE((*connected)->expectClosed(soon()));
}

TEST(VerboseProcess, ARefusedTokenAndARefusedDestinationAreLoggedOnlyWhenAskedFor) {
    for (bool verbose : {false, true}) {
        std::vector<std::string> options;
        if (verbose) {
            options.push_back("--verbose");
        }
        auto gateway = runningGateway::start(options);
        ASSERT_TRUE(gateway) << gateway.error().text();
        auto connected = wsClient::connect(gateway->port);
        ASSERT_TRUE(connected.has_value());
        ASSERT_FALSE((*connected)->hello(std::string(32, '0')));
        EXPECT_FALSE((*connected)->expectClosed(soon()));
        // The refused connection is finished, so the SYN needs a second one, opened with the real
        // token.
        auto opened = wsClient::open(gateway->port, gateway->token);
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        wsLink guest(std::move(*opened));
        // A lone SYN from guest port 40000 to a private address, which the gateway refuses because
        // --allow-private was not given.
        tcpEndpoint(guest, {192, 168, 1, 1}, 80, 40000).send(flagSYN);
        const std::string refused = "TCP connection 10.87.0.10:40000>192.168.1.1:80 refused";
        if (verbose) {
            // The gateway handles the SYN in its own time; stopping it before the line appears
            // could lose the message this run is about.
            EXPECT_TRUE(eventually([&] {
                return gateway->process->err().find(refused) != std::string::npos;
            })) << gateway->process->err();
        }
        EXPECT_EQ(gateway->stop(), 0);
        // Read only after the exit, when all of standard error has arrived.
        const std::string err = gateway->process->err();
        if (verbose) {
            EXPECT_NE(err.find(" hello rejected: wrong token; the gateway makes a new one at every "
                               "start"),
                      std::string::npos)
                << err;
        } else {
            // Stricter than looking for the two messages: without --verbose, output of any kind on
            // standard error fails the test.
            EXPECT_EQ(err, "");
        }
    }
}

}  // namespace
}  // namespace veskar::testguest
