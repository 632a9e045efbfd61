// The token subcommand and the secret file it shares with --token-secret.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bridge/signed_token.h"
#include "main/token_command.h"
#include "platform/process.h"

namespace veskar::main {
namespace {

namespace fs = std::filesystem;

// The command is handed its time instead of reading a clock, so the expiry of a token can be
// checked to the exact second.
constexpr std::uint64_t now = 1700000000;

// Each test works in a folder of its own, named after the process and the test, so that tests
// running side by side do not delete each other's files.
class tokenCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base = fs::temp_directory_path() /
               ("veskar-token-" + std::to_string(platform::currentProcessID()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers of an aborted run with the same process number go first. The folder must exist
        // before write is called, as an output stream does not create it.
        fs::remove_all(base);
        fs::create_directories(base);
        secretFile = write("secret", std::string(64, 'f') + "\n");
    }
    void TearDown() override { fs::remove_all(base); }

    std::string write(const std::string& name, const std::string& contents) {
        // Binary mode keeps "\n" a single byte on Windows, which matters where sizes are checked.
        // The temporary stream closes at the end of this statement, so the contents are written
        // before the path is handed out.
        std::ofstream(base / name, std::ios::binary) << contents;
        return (base / name).string();
    }
    tokenCommandOutcome run(std::vector<std::string> args) {
        return runTokenCommand("veskar-gateway", args, now);
    }

    fs::path base;
    std::string secretFile;
};

TEST_F(tokenCommandTest, PrintsATokenThatTheSecretAccepts) {
    // These are the 64 characters as they stand in the file, not decoded as hex, and without the
    // newline that ends the file.
    const std::vector<std::uint8_t> secret(64, 'f');
    const struct {
        std::vector<std::string> args;
        std::uint64_t expiry;
        std::string id;  // empty: a random one
    } cases[] = {
        {{"--secret", secretFile, "--ttl", "3600", "--id", "visitor-1"}, now + 3600, "visitor-1"},
        {{"-secret=" + secretFile, "-ttl=60"}, now + 60, ""},
        {{"--ttl", "315360000", "--secret", secretFile, "--id=a"}, now + 315360000, "a"},
    };
    std::string randomID;
    // The cases mix one and two dashes, both ways of giving a value, and the order of options. The
    // last uses the longest lifetime accepted, 3650 days of 86400 seconds.
    for (const auto& c : cases) {
        const auto outcome = run(c.args);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        ASSERT_TRUE(outcome.out.ends_with("\n"));
        const std::string token = outcome.out.substr(0, outcome.out.size() - 1);
        const auto good = bridge::checkSignedToken(token, secret, c.expiry - 1);
        EXPECT_EQ(good.verdict, bridge::tokenVerdict::good) << token;
        // The expiry second itself is already too late: with a lifetime of 3600 the token is good
        // at 1700003599 and expired at 1700003600.
        EXPECT_EQ(bridge::checkSignedToken(token, secret, c.expiry).verdict,
                  bridge::tokenVerdict::expired);
        if (c.id.empty()) {
            EXPECT_EQ(good.id.size(), 16u);
            EXPECT_NE(good.id, randomID);
            randomID = good.id;
        } else {
            EXPECT_EQ(good.id, c.id);
        }
    }
}

// Status 2 stands for a faulty command line and status 1 for a secret file that cannot be used.
TEST_F(tokenCommandTest, RefusesWhatItCannotSign) {
    // With its newline this file has 32 bytes, yet it is refused: the line end does not count
    // towards the minimum length.
    const std::string shortSecret = write("short", std::string(31, 'a') + "\n");
    const std::string large = write("large", std::string(5000, 'a'));
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string said;
    } cases[] = {
        {"no secret", {"--ttl", "60"}, 2, "--secret and --ttl are both needed"},
        {"no ttl", {"--secret", secretFile}, 2, "--secret and --ttl are both needed"},
        {"a zero ttl", {"--secret", secretFile, "--ttl", "0"}, 2, "invalid --ttl \"0\""},
        {"a ttl beyond ten years",
         {"--secret", secretFile, "--ttl", "315360001"},
         2,
         "invalid --ttl"},
        {"a ttl that is no number", {"--secret", secretFile, "--ttl", "1h"}, 2, "invalid --ttl"},
        {"a dot in the id",
         {"--secret", secretFile, "--ttl", "60", "--id", "a.b"},
         2,
         "invalid --id \"a.b\""},
        {"a value missing", {"--secret", secretFile, "--ttl"}, 2, "--ttl needs a value"},
        {"an unknown option",
         {"--secret", secretFile, "--ttl", "60", "--exp", "1"},
         2,
         "unknown argument \"--exp\""},
        {"no such file",
         {"--secret", (base / "none").string(), "--ttl", "60"},
         1,
         "Cannot use --secret"},
        {"a short secret", {"--secret", shortSecret, "--ttl", "60"}, 1, "fewer than 32 bytes"},
        {"a large file", {"--secret", large, "--ttl", "60"}, 1, "larger than 4096 bytes"},
        {"a folder", {"--secret", base.string(), "--ttl", "60"}, 1, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = run(c.args);
        EXPECT_EQ(outcome.status, c.status);
        // A refusal leaves standard output empty, so a script that captures it cannot mistake an
        // error text for a token.
        EXPECT_TRUE(outcome.out.empty());
        EXPECT_NE(outcome.err.find(c.said), std::string::npos) << outcome.err;
        // The usage text is required only where the command line was at fault.
        if (c.status == 2) {
            EXPECT_NE(outcome.err.find("Usage: veskar-gateway token"), std::string::npos);
        }
    }
    // Asking for help succeeds without --secret and --ttl, and its text goes to the normal output
    // rather than the error text.
    const auto help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: veskar-gateway token --secret FILE")) << help.out;
}

}  // namespace
}  // namespace veskar::main
