// The real gateway binary as a web site runs it: signed tokens from the token subcommand and
// from the deployment guide's Python and Node.js snippets, and a secret file it cannot use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "guest/loopback.h"
#include "guest/process.h"
#include "guest/ws_client.h"
#include "platform/process.h"

namespace veskar::testguest {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, with a secret file in it.
class signedTokenProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        base = fs::temp_directory_path() /
               ("veskar-web-process-" + std::to_string(platform::currentProcessID()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base);
        fs::create_directories(base);
        secretFile = write("token-secret", std::string(64, 'e') + "\n");
    }
    void TearDown() override {
        if (gateway.process) {
            EXPECT_EQ(gateway.stop(), 0) << gateway.process->describe();
        }
        fs::remove_all(base);
    }

    std::string write(const std::string& name, const std::string& contents) const {
        std::ofstream(base / name, std::ios::binary) << contents;
        return (base / name).string();
    }
    void startGateway(std::vector<std::string> more = {}) {
        std::vector<std::string> options{"--token-secret", secretFile};
        options.insert(options.end(), more.begin(), more.end());
        auto started = runningGateway::start(options);
        ASSERT_TRUE(started.has_value()) << started.error().text();
        gateway = std::move(*started);
    }
    // The token the subcommand prints, without its line end.
    std::string issue(const std::vector<std::string>& options) const {
        std::vector<std::string> args{"token", "--secret", secretFile};
        args.insert(args.end(), options.begin(), options.end());
        const processOutcome issued = gatewayProcess::run(args);
        EXPECT_EQ(issued.status, 0) << issued.err;
        std::string token = issued.out;
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) {
            token.pop_back();
        }
        return token;
    }
    bool opens(const std::string& token) const {
        auto client = wsClient::open(gateway.port, token);
        if (client) {
            (*client)->close();
        }
        return client.has_value();
    }

    fs::path base;
    std::string secretFile;
    runningGateway gateway;
};

TEST_F(signedTokenProcess, OnlyTokensSignedWithTheSecretOpenASession) {
    startGateway();
    ASSERT_TRUE(gateway.process);
    EXPECT_NE(
        gateway.process->out().find("Connection token: signed with the secret of --token-secret"),
        std::string::npos)
        << gateway.process->out();

    const std::string token = issue({"--ttl", "600", "--id", "visitor-9"});
    ASSERT_TRUE(token.starts_with("v1.")) << token;
    EXPECT_TRUE(opens(token));
    EXPECT_TRUE(eventually([&] {
        const std::string err = gateway.process->err();
        return err.find("session visitor-9 from 127.0.0.1 began") != std::string::npos &&
               err.find("session visitor-9 from 127.0.0.1 ended") != std::string::npos;
    })) << gateway.process->err();

    // Issued by a gateway with another secret, a printed-style token, one byte off.
    std::ofstream(secretFile, std::ios::binary) << std::string(64, 'd');
    const std::string foreign = issue({"--ttl", "600"});
    EXPECT_FALSE(opens(foreign));
    EXPECT_FALSE(opens("0123456789abcdef0123456789abcdef"));
    std::string altered = token;
    altered[altered.size() / 2] ^= 1;
    EXPECT_FALSE(opens(altered));
    // The refused ones have not disturbed the gateway: the good token still opens one.
    EXPECT_TRUE(opens(token));
}

TEST_F(signedTokenProcess, ASecretFileItCannotUseEndsTheStart) {
    const struct {
        const char* name;
        std::string file;
        std::string said;
    } cases[] = {
        {"missing", (base / "none").string(), "Cannot use --token-secret"},
        {"too short", write("short", "abc\n"), "fewer than 32 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const processOutcome outcome = gatewayProcess::run(
            {"--port", std::to_string(freeTCPPort()), "--token-secret", c.file});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find(c.said), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out.find("Connection token:"), std::string::npos);
    }
}

// One request on a connection of its own, and its answer.
platform::result<httpResponse> exchangeOnce(std::uint16_t port, const std::string& request,
                                            bool withBody = true) {
    auto stream = connectLoopback(port);
    if (!stream) {
        return std::unexpected(stream.error());
    }
    if (auto err = (*stream)->write(toBytes(request))) {
        return std::unexpected(err);
    }
    streamReader reader(*stream);
    return reader.readResponse(platform::now() + patience, withBody);
}

// The options of a site behind a reverse proxy, together: the health answer, the allowed
// origin and the client that the proxy names, in the session's log lines.
TEST_F(signedTokenProcess, AnswersHealthRefusesForeignOriginsAndLogsTheForwardedClient) {
    startGateway(
        {"--healthz", "--allowed-origin", "https://example.com", "--trust-proxy", "127.0.0.1/32"});
    ASSERT_TRUE(gateway.process);
    const std::string host = "Host: 127.0.0.1\r\n";
    const auto health = exchangeOnce(gateway.port, "GET /healthz HTTP/1.1\r\n" + host + "\r\n");
    ASSERT_TRUE(health.has_value()) << health.error().text();
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok\n");
    const auto other = exchangeOnce(gateway.port, "GET /health HTTP/1.1\r\n" + host + "\r\n");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->status, 404);
    EXPECT_EQ(other->body, "VESKAR gateway: WebSocket transport only.\n");

    const std::string upgrade = "GET /bridge HTTP/1.1\r\n" + host +
                                "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n";
    const auto foreign =
        exchangeOnce(gateway.port, upgrade + "Origin: https://evil.example\r\n\r\n");
    ASSERT_TRUE(foreign.has_value());
    EXPECT_EQ(foreign->status, 403);
    EXPECT_EQ(foreign->body, "VESKAR gateway: origin not allowed.\n");

    // Through the "proxy" on 127.0.0.1: the listed origin, and the visitor's address in the
    // session's log lines.
    auto stream = connectLoopback(gateway.port);
    ASSERT_TRUE(stream.has_value());
    ASSERT_FALSE(
        (*stream)->write(toBytes(upgrade + "Origin: https://example.com\r\n"
                                           "X-Forwarded-For: 192.0.2.1, 198.51.100.23\r\n\r\n")));
    streamReader reader(*stream);
    const auto switched = reader.readResponse(platform::now() + patience, false);
    ASSERT_TRUE(switched.has_value()) << switched.error().text();
    ASSERT_EQ(switched->status, 101);
    const std::string token = issue({"--ttl", "60", "--id", "visitor-3"});
    ASSERT_FALSE((*stream)->write(clientFrame(0x1, toBytes(R"({"token":")" + token + R"("})"))));
    EXPECT_TRUE(eventually([&] {
        return gateway.process->err().find("session visitor-3 from 198.51.100.23 began") !=
               std::string::npos;
    })) << gateway.process->err();
    (*stream)->close();

    // 1,000 entries, every one a trusted proxy's: only the last few are read, and the
    // client is the proxy itself.
    std::string entries;
    for (int i = 0; i < 1000; ++i) {
        entries += i == 0 ? "127.0.0.1" : ", 127.0.0.1";
    }
    auto crowded = connectLoopback(gateway.port);
    ASSERT_TRUE(crowded.has_value());
    ASSERT_FALSE((*crowded)->write(toBytes(upgrade + "X-Forwarded-For: " + entries + "\r\n\r\n")));
    streamReader crowdedReader(*crowded);
    const auto crowdedSwitched = crowdedReader.readResponse(platform::now() + patience, false);
    ASSERT_TRUE(crowdedSwitched.has_value()) << crowdedSwitched.error().text();
    ASSERT_EQ(crowdedSwitched->status, 101);
    const std::string another = issue({"--ttl", "60", "--id", "visitor-4"});
    ASSERT_FALSE((*crowded)->write(clientFrame(0x1, toBytes(R"({"token":")" + another + R"("})"))));
    EXPECT_TRUE(eventually([&] {
        return gateway.process->err().find("session visitor-4 from 127.0.0.1 began") !=
               std::string::npos;
    })) << gateway.process->err();
    (*crowded)->close();
}

// The health answer follows the seats of --max-guests: 503 while the one seat is taken, 200
// again once its guest has gone.
TEST_F(signedTokenProcess, TheHealthAnswerSaysWhenEverySeatIsTaken) {
    startGateway({"--healthz", "--max-guests", "1"});
    ASSERT_TRUE(gateway.process);
    const std::string health = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const auto status = [&] {
        const auto answer = exchangeOnce(gateway.port, health);
        return answer ? answer->status : 0;
    };
    EXPECT_EQ(status(), 200);
    auto guest = wsClient::open(gateway.port, issue({"--ttl", "60"}));
    ASSERT_TRUE(guest.has_value()) << guest.error().text();
    EXPECT_EQ(status(), 503);
    (*guest)->close();
    EXPECT_TRUE(eventually([&] { return status() == 200; }));
}

#if !defined(_WIN32)
// The first program of that name on the search path; empty when there is none.
std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / name;
        std::error_code ec;
        if (!folder.empty() && fs::is_regular_file(candidate, ec)) {
            return candidate.string();
        }
    }
    return {};
}

// The code block that follows a marker line in the deployment guide.
std::string guideSnippet(std::string_view marker) {
    std::ifstream guide(std::string(VESKAR_SOURCE_DIR) + "/docs/deploy.md");
    std::string line;
    while (std::getline(guide, line) && line != marker) {
    }
    std::getline(guide, line);  // the opening fence
    std::string code;
    while (std::getline(guide, line) && !line.starts_with("```")) {
        code += line + "\n";
    }
    return code;
}

// The guide's issuers, run as a backend would run them with the operator's secret file in
// place of the guide's path, give tokens that the gateway accepts.
TEST_F(signedTokenProcess, TheDeploymentGuidesSnippetsIssueTokensTheGatewayAccepts) {
    const struct {
        const char* marker;
        std::string interpreter;
        std::vector<std::string> flags;
    } issuers[] = {
        {"<!-- token-issuer:python -->", onPath("python3"), {"-c"}},
        {"<!-- token-issuer:node -->", onPath("node"), {"--input-type=module", "-e"}},
    };
    startGateway();
    ASSERT_TRUE(gateway.process);
    for (const auto& issuer : issuers) {
        SCOPED_TRACE(issuer.marker);
        if (issuer.interpreter.empty()) {
            ADD_FAILURE() << "no interpreter on the search path (scripts/setup.sh test)";
            continue;
        }
        std::string code = guideSnippet(issuer.marker);
        const std::string guidePath = "/etc/veskar/token-secret";
        const auto at = code.find(guidePath);
        ASSERT_NE(at, std::string::npos) << code;
        code.replace(at, guidePath.size(), secretFile);
        std::vector<std::string> args = issuer.flags;
        args.push_back(code);
        const processOutcome issued = gatewayProcess::run(args, 20s, issuer.interpreter);
        ASSERT_EQ(issued.status, 0) << issued.err;
        std::string token = issued.out;
        while (!token.empty() && token.back() == '\n') {
            token.pop_back();
        }
        EXPECT_TRUE(token.starts_with("v1.")) << token;
        EXPECT_TRUE(opens(token)) << token;
        EXPECT_TRUE(eventually([&] {
            return gateway.process->err().find("session visitor-42 from 127.0.0.1 began") !=
                   std::string::npos;
        }));
    }
}
#endif

}  // namespace
}  // namespace veskar::testguest
