// TLS on the real gateway's port: a guest over wss:// and the folder over https://, the
// protocol versions spoken, credentials refused at start, handshakes that go wrong (plain
// HTTP, garbage, a client hello cut short or without end) closed within the header time
// limit and leaving nothing behind, and new credentials on SIGHUP while a guest stays
// connected. The Windows program refuses the options.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>
#include <variant>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include "bridge/tls.h"
#include "guest/faults.h"
#include "guest/loopback.h"
#include "guest/packets.h"
#include "guest/process.h"
#include "guest/tcp_endpoint.h"
#include "guest/ws_client.h"
#if !defined(_WIN32)
#include "guest/test_authority.h"
#endif

namespace veskar::testguest {
namespace {

#if defined(_WIN32)

TEST(tlsProcessTest, TheWindowsProgramRefusesTheOptionsClearly) {
    auto outcome = gatewayProcess::run({"--tls-cert", "server.pem", "--tls-key", "server.key"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("Cannot serve TLS: " + std::string(bridge::tlsUnavailableMessage)),
              std::string::npos)
        << outcome.err;
}

#else

platform::timePoint soon() {
    return platform::now() + 10s;
}

// Upgrade, hello and ready over TLS, verified against the test authority's root.
platform::result<std::unique_ptr<wsClient> > openOverTLS(std::uint16_t port,
                                                         const std::string& token,
                                                         const bridge::tlsClient& client) {
    auto raw = connectLoopback(port);
    if (!raw) {
        return std::unexpected(raw.error());
    }
    auto secure = client.connect(*raw, "127.0.0.1", soon());
    if (!secure) {
        return std::unexpected(secure.error());
    }
    auto ws = wsClient::upgrade(*secure, "127.0.0.1");
    if (!ws) {
        return ws;
    }
    if (auto err = (*ws)->hello(token)) {
        return std::unexpected(err);
    }
    if (auto ready = (*ws)->waitReady(soon()); !ready) {
        return std::unexpected(ready.error());
    }
    return ws;
}

// Whether the gateway answers the guest's ARP request for its address.
::testing::AssertionResult answersARP(wsClient& guest) {
    if (auto err = guest.sendFrame(arpFrame({}))) {
        return ::testing::AssertionFailure() << err.text();
    }
    auto answer = guest.receiveFrame(soon());
    if (!answer) {
        return ::testing::AssertionFailure() << answer.error().text();
    }
    auto frame = parseEthernet(*answer);
    if (!frame || frame->type != typeARP || frame->src != gatewayMAC) {
        return ::testing::AssertionFailure() << "not the gateway's ARP answer";
    }
    return ::testing::AssertionSuccess();
}

class tlsProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(authority.error()) << authority.error().text();
        auto issued = authority.issue("gateway");
        ASSERT_TRUE(issued) << issued.error().text();
        creds = *issued;
        auto trusting = bridge::tlsClient::load(authority.rootFile());
        ASSERT_TRUE(trusting) << trusting.error().text();
        client = *trusting;
    }

    platform::result<runningGateway> startGateway(std::vector<std::string> more = {}) const {
        std::vector<std::string> options = {"--tls-cert", creds.chain, "--tls-key", creds.key};
        options.insert(options.end(), more.begin(), more.end());
        return runningGateway::start(options);
    }

    testAuthority authority{"gateway test"};
    serverCredentials creds;
    std::shared_ptr<bridge::tlsClient> client;
};

TEST_F(tlsProcessTest, RefusesUnusableCredentialsAtStart) {
    auto other = authority.issue("other");
    ASSERT_TRUE(other) << other.error().text();
    const std::string absent = authority.folder() + "/absent.pem";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {"certificate without key",
         {"--tls-cert", creds.chain},
         "--tls-cert and --tls-key go together"},
        {"key without certificate",
         {"--tls-key", creds.key},
         "--tls-cert and --tls-key go together"},
        {"no such certificate file",
         {"--tls-cert", absent, "--tls-key", creds.key},
         "Cannot serve TLS: certificate file " + absent + ": "},
        {"a key that belongs elsewhere",
         {"--tls-cert", creds.chain, "--tls-key", other->key},
         "Cannot serve TLS: key file " + other->key + ": does not belong to the certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = c.args;
        args.insert(args.end(), {"--port", std::to_string(freeTCPPort())});
        auto outcome = gatewayProcess::run(args);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");  // no banner: nothing listens
        EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
    }
}

TEST_F(tlsProcessTest, CarriesAGuestOverWSSAndTheFolderOverHTTPS) {
    const std::string folder = authority.folder() + "/site";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(writeFileText(folder + "/index.html", "<p>over TLS</p>\n"));
    auto gateway = startGateway({"--web", folder});
    ASSERT_TRUE(gateway) << gateway.error().text();
    const std::string port = std::to_string(gateway->port);
    EXPECT_NE(
        gateway->process->out().find("Gateway URL:      wss://127.0.0.1:" + port + "/bridge\n"),
        std::string::npos)
        << gateway->process->out();
    EXPECT_TRUE(gateway->process->waitForOut("Web page:         https://127.0.0.1:" + port + "/"));
    EXPECT_TRUE(eventually([&] {
        return gateway->process->err().find("TLS: certificate CN=gateway, valid until ") !=
               std::string::npos;
    })) << gateway->process->err();

    auto guest = openOverTLS(gateway->port, gateway->token, *client);
    ASSERT_TRUE(guest) << guest.error().text();
    EXPECT_TRUE(answersARP(**guest));

    auto raw = connectLoopback(gateway->port);
    ASSERT_TRUE(raw);
    auto page = client->connect(*raw, "localhost", soon());
    ASSERT_TRUE(page) << page.error().text();
    ASSERT_FALSE((*page)->write(toBytes("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n")));
    streamReader reader(*page);
    auto response = reader.readResponse(soon());
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "<p>over TLS</p>\n");

    // The guest carries on beside the page.
    EXPECT_TRUE(answersARP(**guest));
    EXPECT_EQ(gateway->stop(), 0) << gateway->process->describe();
}

TEST_F(tlsProcessTest, SpeaksTLS12And13Only) {
    auto gateway = startGateway();
    ASSERT_TRUE(gateway) << gateway.error().text();
    const struct {
        const char* version;
        bool spoken;
    } cases[] = {{"-tls1", false}, {"-tls1_1", false}, {"-tls1_2", true}, {"-tls1_3", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // The client's own floor is lowered so that only the server can refuse.
        auto outcome = gatewayProcess::run(
            {"s_client", "-connect", "127.0.0.1:" + std::to_string(gateway->port), c.version,
             "-cipher", "DEFAULT@SECLEVEL=0", "-CAfile", authority.rootFile(),
             "-verify_return_error"},
            30s, "/usr/bin/openssl");
        EXPECT_EQ(outcome.status == 0, c.spoken) << outcome.out << outcome.err;
    }
    EXPECT_EQ(gateway->stop(), 0) << gateway->process->describe();
}

// A connection's threads and descriptors, sampled until they hold still for half a second.
std::optional<resourceCount> settledResources(const gatewayProcess& process) {
    auto last = processResources(process.processID());
    for (int unchanged = 0; last && unchanged < 10;) {
        std::this_thread::sleep_for(50ms);
        auto next = processResources(process.processID());
        if (!next) {
            return std::nullopt;
        }
        unchanged = next->threads == last->threads && next->descriptors == last->descriptors
                        ? unchanged + 1
                        : 0;
        last = next;
    }
    return last;
}

// Bytes of a TLS record that starts a client hello: handshake content, version 3.1, and the
// length announced.
byteVector recordHeader(std::size_t length) {
    return {0x16, 0x03, 0x01, static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length & 0xFF)};
}

// The start of a client hello announcing body bytes, version 3.3 and 32 random bytes.
byteVector helloStart(std::size_t body) {
    // Sized at once: GCC 12's release build takes an insert behind an initializer list for an
    // out-of-bounds move (-Warray-bounds).
    byteVector start(6 + 32, 0x42);
    start[0] = 0x01;
    start[1] = static_cast<std::uint8_t>(body >> 16);
    start[2] = static_cast<std::uint8_t>((body >> 8) & 0xFF);
    start[3] = static_cast<std::uint8_t>(body & 0xFF);
    start[4] = 0x03;
    start[5] = 0x03;
    return start;
}

TEST_F(tlsProcessTest, BadHandshakesAreClosedInTimeAndLeaveNothing) {
    auto gateway = startGateway();
    ASSERT_TRUE(gateway) << gateway.error().text();
    {
        auto warmUp = openOverTLS(gateway->port, gateway->token, *client);
        ASSERT_TRUE(warmUp) << warmUp.error().text();
        ASSERT_TRUE(answersARP(**warmUp));
    }
    const auto baseline = settledResources(*gateway->process);
    // A guest connected throughout must not notice.
    auto bystander = openOverTLS(gateway->port, gateway->token, *client);
    ASSERT_TRUE(bystander) << bystander.error().text();

    // Each case sends its bytes (paced as it likes) and reports when the gateway closed,
    // counted from the connect, together with what it answered.
    struct closing {
        platform::duration after{};
        std::string answer;
    };
    using outcome = std::variant<closing, std::string>;
    // Reads until the gateway closes; send, when set, is called between reads until it
    // returns false.
    auto awaitClose = [](platform::tcpStream& stream, platform::timePoint started,
                         const std::function<bool()>& send) -> outcome {
        std::string answer;
        std::array<std::uint8_t, 4096> buf{};
        while (platform::now() - started < 30s) {
            if (send && !send()) {
                return closing{platform::now() - started, answer};
            }
            stream.setReadDeadline(platform::now() + (send ? 100ms : 30s));
            auto got = stream.read(buf);
            if (got) {
                answer.append(reinterpret_cast<const char*>(buf.data()), *got);
            } else if (got.error().kind() != platform::errorKind::timeout) {
                return closing{platform::now() - started, answer};
            }
        }
        return std::string("still open after 30 s");
    };
    struct badCase {
        const char* name;
        std::chrono::seconds earliest;
        std::chrono::seconds latest;
        std::function<outcome(std::uint16_t)> run;
    };
    // Sends bytes at once, then waits for the close.
    auto sending = [&](byteVector bytes) {
        return [&awaitClose, bytes](std::uint16_t port) -> outcome {
            auto stream = connectLoopback(port);
            if (!stream) {
                return stream.error().text();
            }
            const auto started = platform::now();
            if (auto err = (*stream)->write(bytes)) {
                return err.text();
            }
            return awaitClose(**stream, started, nullptr);
        };
    };
    byteVector cutShort = recordHeader(512);
    const byteVector cutStart = helloStart(508);
    cutShort.insert(cutShort.end(), cutStart.begin(), cutStart.end());
    const std::vector<badCase> cases = {
        {"plain HTTP to the TLS port", 0s, 2s,
         sending(toBytes("GET /bridge HTTP/1.1\r\nHost: x\r\n\r\n"))},
        {"garbage", 0s, 2s, sending(byteVector(300, 0xC3))},
        {"client hello cut short", 7s, 12s, sending(cutShort)},
        {"client hello without end, a KiB every 100 ms", 7s, 12s,
         [&](std::uint16_t port) -> outcome {
             auto stream = connectLoopback(port);
             if (!stream) {
                 return stream.error().text();
             }
             const auto started = platform::now();
             // Records of 16 KiB carrying one client hello of 128 KiB, the most a server
             // takes, at 10 KiB/s: far longer than the header time limit.
             constexpr std::size_t helloBody = 128 * 1024;
             byteVector pending = helloStart(helloBody);
             std::size_t inRecord = 0;
             return awaitClose(**stream, started, [&] {
                 byteVector chunk;
                 while (chunk.size() < 1024) {
                     if (inRecord == 0) {
                         const auto head = recordHeader(16384);
                         chunk.insert(chunk.end(), head.begin(), head.end());
                         inRecord = 16384;
                     }
                     const std::size_t n = std::min<std::size_t>(inRecord, 1024);
                     const std::size_t fromStart = std::min(n, pending.size());
                     chunk.insert(chunk.end(), pending.begin(), pending.begin() + fromStart);
                     pending.erase(pending.begin(), pending.begin() + fromStart);
                     chunk.insert(chunk.end(), n - fromStart, 0x00);
                     inRecord -= n;
                 }
                 (*stream)->setWriteDeadline(platform::now() + 1s);
                 return !(*stream)->write(chunk);
             });
         }},
        {"a finished handshake and no request", 7s, 12s,
         [&](std::uint16_t port) -> outcome {
             auto raw = connectLoopback(port);
             if (!raw) {
                 return raw.error().text();
             }
             const auto started = platform::now();
             auto secure = client->connect(*raw, "127.0.0.1", soon());
             if (!secure) {
                 return secure.error().text();
             }
             return awaitClose(**secure, started, nullptr);
         }},
    };
    std::vector<std::future<outcome> > running;
    for (const auto& c : cases) {
        running.push_back(std::async(std::launch::async, c.run, gateway->port));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const outcome got = running[i].get();
        if (const auto* why = std::get_if<std::string>(&got)) {
            ADD_FAILURE() << *why;
            continue;
        }
        const auto& closed = std::get<closing>(got);
        std::printf("[ figure   ] %s: closed after %.2f s\n", cases[i].name,
                    std::chrono::duration<double>(closed.after).count());
        EXPECT_GE(closed.after, cases[i].earliest);
        EXPECT_LE(closed.after, cases[i].latest);
        if (std::string_view(cases[i].name).starts_with("plain HTTP")) {
            EXPECT_TRUE(closed.answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << closed.answer;
            EXPECT_NE(closed.answer.find("this port speaks TLS (https:// and wss://)"),
                      std::string::npos);
        } else {
            // Nothing in plain text: at most the alert that says why.
            EXPECT_FALSE(closed.answer.starts_with("HTTP/")) << closed.answer;
        }
    }
    EXPECT_TRUE(answersARP(**bystander));
    bystander->reset();
    if (baseline) {
        EXPECT_TRUE(eventually(
            [&] {
                auto now = processResources(gateway->process->processID());
                return now && now->within(*baseline);
            },
            20s))
            << "threads " << baseline->threads << ", descriptors " << baseline->descriptors
            << " before";
    }
    EXPECT_EQ(gateway->stop(), 0) << gateway->process->describe();
}

TEST_F(tlsProcessTest, HangUpReloadsTheCredentialsWhileAGuestStaysConnected) {
    auto gateway = startGateway();
    ASSERT_TRUE(gateway) << gateway.error().text();
    auto guest = openOverTLS(gateway->port, gateway->token, *client);
    ASSERT_TRUE(guest) << guest.error().text();
    auto hangUp = [&] {
        ASSERT_EQ(::kill(static_cast<pid_t>(gateway->process->processID()), SIGHUP), 0);
    };

    // Renewed under the same paths, by another authority.
    testAuthority next("renewal");
    auto renewed = next.issue("renewed");
    ASSERT_TRUE(renewed) << renewed.error().text();
    auto nextClient = bridge::tlsClient::load(next.rootFile());
    ASSERT_TRUE(nextClient) << nextClient.error().text();
    ASSERT_TRUE(writeFileText(creds.chain, readFileText(renewed->chain)));
    ASSERT_TRUE(writeFileText(creds.key, readFileText(renewed->key)));
    hangUp();
    EXPECT_TRUE(eventually([&] {
        return gateway->process->err().find("TLS reloaded: certificate CN=renewed") !=
               std::string::npos;
    })) << gateway->process->err();
    EXPECT_TRUE(answersARP(**guest));
    auto second = openOverTLS(gateway->port, gateway->token, **nextClient);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_TRUE(answersARP(**second));
    EXPECT_FALSE(openOverTLS(gateway->port, gateway->token, *client));

    // A broken renewal is reported and changes nothing.
    ASSERT_TRUE(writeFileText(creds.key, "-----BEGIN PRIVATE KEY-----\nbroken\n"));
    hangUp();
    EXPECT_TRUE(eventually([&] {
        return gateway->process->err().find(
                   "TLS reload failed, the certificate in use stays: key file " + creds.key) !=
               std::string::npos;
    })) << gateway->process->err();
    EXPECT_TRUE(openOverTLS(gateway->port, gateway->token, **nextClient));
    EXPECT_TRUE(answersARP(**guest));
    EXPECT_TRUE(answersARP(**second));
    EXPECT_EQ(gateway->stop(), 0) << gateway->process->describe();
}

// Without TLS the signal keeps its default action, as a closing terminal expects.
TEST(tlsProcessDefaults, HangUpStillEndsAGatewayWithoutTLS) {
    auto gateway = runningGateway::start({});
    ASSERT_TRUE(gateway) << gateway.error().text();
    ASSERT_EQ(::kill(static_cast<pid_t>(gateway->process->processID()), SIGHUP), 0);
    EXPECT_EQ(gateway->process->waitExit(), 128 + SIGHUP);
}

#endif

}  // namespace
}  // namespace veskar::testguest
