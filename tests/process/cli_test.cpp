// The gateway binary from the outside: what it prints, where it listens, how it ends. Every
// gateway started here listens on a port that was free a moment earlier; none assumes that
// the default port is available.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "guest/packets.h"
#include "guest/process.h"
#include "guest/ws_client.h"
#include "main/options.h"
#include "main/startup.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace veskar::testguest {
namespace {

// Each diagnostic is one line: "YYYY/MM/DD HH:MM:SS message".
std::vector<std::string> logMessages(const std::string& err) {
    static const std::regex line(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) ([^\n]*)\n)");
    std::vector<std::string> messages;
    auto begin = std::sregex_iterator(err.begin(), err.end(), line);
    std::size_t consumed = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        if (static_cast<std::size_t>(it->position()) != consumed) {
            break;  // something that is not a log line
        }
        consumed += static_cast<std::size_t>(it->length());
        messages.push_back((*it)[2]);
    }
    if (consumed != err.size()) {
        messages.push_back("<not a log line: " + err.substr(consumed) + ">");
    }
    return messages;
}

// A plain request to the gateway's port on loopback; every path but an upgrade is a 404.
int statusOfPlainRequest(std::uint16_t port) {
    auto stream = connectLoopback(port);
    if (!stream) {
        return -1;
    }
    const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if ((*stream)->write(toBytes(request))) {
        return -1;
    }
    streamReader reader(*stream);
    auto response = reader.readResponse(platform::now() + 10s);
    (*stream)->close();
    return response ? response->status : -1;
}

bool isToken(const std::string& token) {
    return std::regex_match(token, std::regex("[0-9a-f]{32}"));
}

TEST(GatewayProcess, BannerWarningsAndListeningSocket) {
    const std::string beyondLoopback(main::beyondLoopbackWarning);
    const std::string allowPrivate(main::allowPrivateWarning);
    struct start {
        std::string bind;          // as typed; empty for the default
        std::string portNotation;  // "%d" or "%#x"
        bool allowPrivate;
        std::vector<std::string> warnings;
    };
    const std::vector<start> cases = {
        {"", "%d", false, {}},
        {"", "%#x", false, {}},
        {"::ffff:127.0.0.1", "%d", false, {beyondLoopback}},
        {"0.0.0.0", "%d", false, {beyondLoopback}},
        {"127.0.0.1", "%d", true, {allowPrivate}},
    };
    for (const auto& c : cases) {
        const std::uint16_t port = freeTCPPort();
        ASSERT_NE(port, 0);
        char portText[16];
        std::snprintf(portText, sizeof portText, c.portNotation.c_str(), port);
        std::vector<std::string> args = {"--port", portText};
        if (!c.bind.empty()) {
            args.insert(args.end(), {"--bind", c.bind});
        }
        if (c.allowPrivate) {
            args.push_back("--allow-private");
        }
        SCOPED_TRACE("--bind " + c.bind + " --port " + portText);

        auto gateway = gatewayProcess::start(args);
        ASSERT_TRUE(gateway);
        auto token = gateway->waitForToken();
        ASSERT_TRUE(token) << gateway->describe();
        EXPECT_TRUE(isToken(*token)) << *token;
        ASSERT_TRUE(gateway->waitForOut("Press Ctrl+C to stop.\n\n")) << gateway->describe();

        const std::string bindShown = c.bind.empty() ? "127.0.0.1" : c.bind;
        EXPECT_EQ(gateway->out(), main::banner(bindShown, port, *token, c.allowPrivate));
        EXPECT_NE(
            gateway->out().find("ws://" + bindShown + ":" + std::to_string(port) + "/bridge\n"),
            std::string::npos);
        EXPECT_EQ(statusOfPlainRequest(port), 404);

        gateway->interrupt();
        EXPECT_EQ(gateway->waitExit(), 0) << gateway->describe();
        // Standard error is read on its own; only after the exit is all of it in.
        EXPECT_EQ(logMessages(gateway->err()), c.warnings);
        EXPECT_EQ(gateway->out(), main::banner(bindShown, port, *token, c.allowPrivate) +
                                      "Stopping VESKAR gateway...\n");
    }
}

TEST(GatewayProcess, EndsByItselfWithTheRightStatus) {
    const std::string usage = main::usageListing(gatewayBinary());
    struct ending {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::vector<std::string> messages;  // log lines (status 1)
        std::string err;                    // raw standard error otherwise
    };
    const std::string invalidPort(main::invalidPortMessage);
    const std::string invalidBind(main::invalidBindMessage);
    const std::string invalidTCPIdle(main::invalidTCPIdleMessage);
    const std::string invalidUDPIdle(main::invalidUDPIdleMessage);
    const std::vector<ending> cases = {
        // --help wins over anything invalid.
        {{"--help", "--port", "0"}, 0, main::helpPage(), {}, ""},
        {{"-help", "--bind", "localhost"}, 0, main::helpPage(), {}, ""},
        {{"-h"}, 0, "", {}, usage},
        {{"--port", "0"}, 1, "", {invalidPort}, ""},
        {{"--port", "65536"}, 1, "", {invalidPort}, ""},
        {{"--port", "-1"}, 1, "", {invalidPort}, ""},
        // The port is checked before the bind text.
        {{"--port", "0", "--bind", "localhost"}, 1, "", {invalidPort}, ""},
        {{"--port", "1", "--bind", "localhost"}, 1, "", {invalidBind}, ""},
        {{"--port", "1", "--bind", "::1"}, 1, "", {invalidBind}, ""},
        {{"--port", "1", "--bind", "127.0.0.01"}, 1, "", {invalidBind}, ""},
        {{"--port", "abc"},
         2,
         "",
         {},
         "invalid value \"abc\" for flag -port: parse error\n" + usage},
        {{"--port", "08765"},
         2,
         "",
         {},
         "invalid value \"08765\" for flag -port: parse error\n" + usage},
        {{"--bogus"}, 2, "", {}, "flag provided but not defined: -bogus\n" + usage},
        {{"--open"}, 1, "", {std::string(main::openWithoutWebMessage)}, ""},
        // The idle limits: 0 to a year for TCP (0: never), 1 s to a year for UDP.
        {{"--tcp-idle", "-1"}, 1, "", {invalidTCPIdle}, ""},
        {{"--tcp-idle", "31536001"}, 1, "", {invalidTCPIdle}, ""},
        {{"--udp-idle", "0"}, 1, "", {invalidUDPIdle}, ""},
        {{"--udp-idle", "-60"}, 1, "", {invalidUDPIdle}, ""},
        {{"--udp-idle", "9223372036854775807"}, 1, "", {invalidUDPIdle}, ""},
        {{"--max-guests", "0"}, 1, "", {std::string(main::invalidMaxGuestsMessage)}, ""},
        {{"--max-guests", "1000001"}, 1, "", {std::string(main::invalidMaxGuestsMessage)}, ""},
        // The tables of lasting sessions and the ping interval.
        {{"--tcp-sessions", "0"}, 1, "", {std::string(main::invalidTCPSessionsMessage)}, ""},
        {{"--tcp-sessions", "4097"}, 1, "", {std::string(main::invalidTCPSessionsMessage)}, ""},
        {{"--udp-flows", "0"}, 1, "", {std::string(main::invalidUDPFlowsMessage)}, ""},
        {{"--udp-flows", "1025"}, 1, "", {std::string(main::invalidUDPFlowsMessage)}, ""},
        {{"--ws-ping", "-1"}, 1, "", {std::string(main::invalidPingMessage)}, ""},
        {{"--ws-ping", "3601"}, 1, "", {std::string(main::invalidPingMessage)}, ""},
        // Forwarded ports: a range of real ports, an address like --bind's, never the address
        // alone.
        {{"--forward-ports", "0-10"}, 1, "", {std::string(main::invalidForwardPortsMessage)}, ""},
        {{"--forward-ports", "3000-2000"},
         1,
         "",
         {std::string(main::invalidForwardPortsMessage)},
         ""},
        {{"--forward-ports", "2000-2999", "--forward-bind", "localhost"},
         1,
         "",
         {std::string(main::invalidForwardBindMessage)},
         ""},
        {{"--forward-bind", "127.0.0.1"}, 1, "", {std::string(main::forwardBindAloneMessage)}, ""},
        {{"--tcp-idle", "abc"},
         2,
         "",
         {},
         "invalid value \"abc\" for flag -tcp-idle: parse error\n" + usage},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& arg : c.args) {
            trace += arg + " ";
        }
        SCOPED_TRACE(trace);
        auto outcome = gatewayProcess::run(c.args);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_EQ(outcome.out, c.out);
        if (c.status == 1) {
            EXPECT_EQ(logMessages(outcome.err), c.messages);
        } else {
            EXPECT_EQ(outcome.err, c.err);
        }
    }
}

// --web: the folder's files on the gateway's port, the WebSocket endpoint as before; a folder
// that is not there ends the process before the banner.
TEST(GatewayProcess, ServesTheWebFolderBesideTheWebSocket) {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("veskar-cli-web-" + std::to_string(platform::currentProcessID()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "index.html") << "<p>page</p>";

    auto gateway = runningGateway::start({"--web", folder.string()});
    ASSERT_TRUE(gateway) << gateway.error().text();
    EXPECT_TRUE(gateway->process->waitForOut(folder.filename().string() + ")\n", 20s));
    EXPECT_NE(gateway->process->out().find("Web page:         http://127.0.0.1:" +
                                           std::to_string(gateway->port) + "/ (the files of "),
              std::string::npos)
        << gateway->process->out();
    auto stream = connectLoopback(gateway->port);
    ASSERT_TRUE(stream);
    ASSERT_FALSE((*stream)->write(toBytes("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    streamReader reader(*stream);
    auto page = reader.readResponse(platform::now() + 20s);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "<p>page</p>");
    auto client = wsClient::open(gateway->port, gateway->token);
    ASSERT_TRUE(client) << client.error().text();
    (*client)->close();
    EXPECT_EQ(gateway->stop(), 0);
    std::filesystem::remove_all(folder);

    auto missing = gatewayProcess::run({"--web", (folder / "missing").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    const auto messages = logMessages(missing.err);
    ASSERT_EQ(messages.size(), 1u) << missing.err;
    EXPECT_TRUE(messages[0].starts_with(std::string(main::webFailurePrefix) + "\"")) << messages[0];
}

TEST(GatewayProcess, ArgumentsAfterTheFirstNonOptionAreIgnored) {
    const std::uint16_t port = freeTCPPort();
    ASSERT_NE(port, 0);
    auto gateway = gatewayProcess::start({"--port", std::to_string(port), "x", "--port", "0"});
    ASSERT_TRUE(gateway);
    auto token = gateway->waitForToken();
    ASSERT_TRUE(token) << gateway->describe();
    EXPECT_NE(gateway->out().find("ws://127.0.0.1:" + std::to_string(port) + "/bridge\n"),
              std::string::npos);
    EXPECT_EQ(gateway->err(), "");
    gateway->terminate();
    EXPECT_EQ(gateway->waitExit(), 0) << gateway->describe();
}

TEST(GatewayProcess, PortInUseIsFatalWithoutBanner) {
    auto holder = platform::listenTCP(platform::ipv4Address{127, 0, 0, 1}, 0);
    ASSERT_TRUE(holder.has_value());
    const std::string port = std::to_string((*holder)->port());

    auto outcome = gatewayProcess::run({"--bind", "::ffff:127.0.0.1", "--port", port});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    auto messages = logMessages(outcome.err);
    ASSERT_EQ(messages.size(), 2u) << outcome.err;
    // The warning logged before the failure stays.
    EXPECT_EQ(messages[0], main::beyondLoopbackWarning);
    EXPECT_TRUE(messages[1].starts_with(main::listenFailurePrefix)) << messages[1];
    EXPECT_GT(messages[1].size(), main::listenFailurePrefix.size()) << "no error text";
    (*holder)->close();
}

TEST(GatewayProcess, EveryStartHasANewToken) {
    std::vector<std::string> tokens;
    for (int i = 0; i < 2; ++i) {
        auto gateway = gatewayProcess::start({"--port", std::to_string(freeTCPPort())});
        ASSERT_TRUE(gateway);
        auto token = gateway->waitForToken();
        ASSERT_TRUE(token) << gateway->describe();
        EXPECT_TRUE(isToken(*token)) << *token;
        tokens.push_back(*token);
        gateway->interrupt();
        EXPECT_EQ(gateway->waitExit(), 0) << gateway->describe();
    }
    EXPECT_NE(tokens[0], tokens[1]);
}

// Neither a WebSocket session nor requests that never finish hold the stop up for longer
// than the shutdown grace.
TEST(GatewayProcess, StopsWhileClientsAreConnected) {
    const std::vector<std::pair<std::string, void (gatewayProcess::*)()>> signals = {
        {"interrupt", &gatewayProcess::interrupt},
        {"terminate", &gatewayProcess::terminate},
    };
    for (const auto& [name, send] : signals) {
        SCOPED_TRACE(name);
        const std::uint16_t port = freeTCPPort();
        auto gateway = gatewayProcess::start({"--port", std::to_string(port)});
        ASSERT_TRUE(gateway);
        auto token = gateway->waitForToken();
        ASSERT_TRUE(token) << gateway->describe();

        auto session = wsClient::open(port, *token);
        ASSERT_TRUE(session.has_value()) << session.error().text();

        // A request whose body never completes and one whose header never completes.
        std::vector<std::shared_ptr<platform::tcpStream>> pending;
        for (std::string partial :
             {"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\nabc",
              "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n"}) {
            auto stream = connectLoopback(port);
            ASSERT_TRUE(stream.has_value());
            ASSERT_FALSE((*stream)->write(toBytes(partial)));
            pending.push_back(*stream);
        }
        // The upload's answer shows that the gateway is reading its body: a request in
        // progress that the stop waits for, until the grace period runs out.
        streamReader upload(pending.front());
        auto answer = upload.readResponse(platform::now() + 10s);
        ASSERT_TRUE(answer.has_value()) << answer.error().text();
        EXPECT_EQ(answer->status, 404);
        // The session is live: a ping is answered.
        ASSERT_FALSE((*session)->send(0x9, toBytes("alive")));
        auto pong = (*session)->receive(platform::now() + 10s);
        ASSERT_TRUE(pong.has_value()) << pong.error().text();
        EXPECT_EQ(pong->opcode, 0xA);

        ((*gateway).*send)();
        EXPECT_TRUE(gateway->waitForOut("Stopping VESKAR gateway...\n")) << gateway->describe();
        EXPECT_EQ(gateway->waitExit(20s), 0) << gateway->describe();
        EXPECT_EQ(gateway->err(), "");
        for (auto& stream : pending) {
            stream->close();
        }
    }
}

// Clients that stop reading while the gateway sends to them: each gateway's send may hold
// its lock for the whole write deadline, yet the stop must not wait for them one by one.
TEST(GatewayProcess, StopsInTimeWhileClientsHaveStoppedReading) {
    const std::uint16_t port = freeTCPPort();
    auto gateway = gatewayProcess::start({"--port", std::to_string(port)});
    ASSERT_TRUE(gateway);
    auto token = gateway->waitForToken();
    ASSERT_TRUE(token) << gateway->describe();

    const byteVector data(1400, 0x5A);
    ipv4Fields echo;
    echo.proto = 1;
    const byteVector ping = guestFrame(echo, icmpEcho(8, 0x1234, 1, data));
    std::vector<std::unique_ptr<wsClient>> stalled;
    for (int client = 0; client < 3; ++client) {
        auto session = wsClient::open(port, *token);
        ASSERT_TRUE(session.has_value()) << session.error().text();
        stalled.push_back(std::move(*session));
    }
    // Each client pings until its gateway, stuck writing replies that nobody reads, stops
    // reading too and the client's own write runs into its deadline.
    std::vector<std::future<platform::error>> floods;
    for (auto& session : stalled) {
        floods.push_back(std::async(std::launch::async, [&session, &ping] {
            session->stream->setWriteDeadline(platform::now() + 2s);
            platform::error err;
            for (int i = 0; i < 200000 && !err; ++i) {
                err = session->sendFrame(ping);
            }
            return err;
        }));
    }
    // Either the client's own write deadline passes first or the gateway, its write to the
    // client timed out, has already ended the session; never does the flood go through.
    for (auto& flood : floods) {
        EXPECT_TRUE(flood.get());
    }

    const auto stopAsked = platform::now();
    gateway->interrupt();
    EXPECT_EQ(gateway->waitExit(20s), 0) << gateway->describe();
    // A stalled client holds its gateway for one write deadline (5 s) at most, and the stop
    // does not wait for the stalled gateways one after another.
    EXPECT_LT(platform::now() - stopAsked, 9s);
}

}  // namespace
}  // namespace veskar::testguest
