// The static files beside the WebSocket endpoint: the request path as text, the Host rule,
// content types, and whole requests through the HTTP server over loopback against a small
// folder, with a file outside it and links that lead out.
#include "bridge/static_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "bridge/http_server.h"
#include "guest/ws_client.h"
#include "platform/files.h"
#include "platform/process.h"

namespace veskar::bridge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// "/" and then length letters. (Built in one piece: GCC 12 warns, wrongly, about a literal
// added to a long string in a table like these.)
std::string longPath(std::size_t length) {
    // The string has length + 1 characters, the first of which becomes the slash. So
    // longPath(webPathLimit - 1) is exactly webPathLimit characters long and is the longest path
    // accepted, while longPath(webPathLimit) is one over and refused.
    std::string path(length + 1, 'a');
    path[0] = '/';
    return path;
}

// The function is given a path that has been percent-decoded already and works on the text alone,
// with no folder needed. A path that ends in a slash gets index.html added. Backslashes, colons,
// control characters and names ending in a dot or a blank are refused even with '/' as the
// separator, so the answer does not depend on the system the test runs on.
TEST(WebRelativePath, MapsInsideAndRefusesEverythingElse) {
    const struct {
        std::string path;
        std::optional<std::string> relative;  // with '/' as the separator; none: refused
    } cases[] = {
        {"/", "index.html"},
        {"/demo/", "demo/index.html"},
        {"/demo/demo.js", "demo/demo.js"},
        {"/a b/%2e", "a b/%2e"},  // already decoded once: a literal name, not a dot
        {"/..", std::nullopt},
        {"/../etc/passwd", std::nullopt},
        {"/demo/../../x", std::nullopt},
        {"/demo/..", std::nullopt},
        {"/./index.html", std::nullopt},
        {"//etc/passwd", std::nullopt},
        {"/demo//x", std::nullopt},
        {"/..\\x", std::nullopt},
        {"/demo\\..\\..\\x", std::nullopt},
        {"/C:/Windows/win.ini", std::nullopt},
        {"/C:", std::nullopt},
        {"/index.html::$DATA", std::nullopt},
        {"/index.html.", std::nullopt},
        {"/index.html ", std::nullopt},
        {"/...", std::nullopt},
        {std::string("/index.html\0.png", 16), std::nullopt},
        {"/a\nb", std::nullopt},
        {"/a\x7F", std::nullopt},
        {"", std::nullopt},
        {"index.html", std::nullopt},
        {longPath(webPathLimit - 1), std::string(webPathLimit - 1, 'a')},
        {longPath(webPathLimit), std::nullopt},
    };
    for (const auto& c : cases) {
        // Cut to 60 characters so that the rows at the length limit do not flood the output of a
        // failure.
        SCOPED_TRACE(testguest::toText(testguest::toBytes(c.path)).substr(0, 60));
        EXPECT_EQ(webRelativePath(c.path, '/'), c.relative);
    }
    // With a backslash as the separator the accepted slashes are translated, including the one
    // before an added index.html.
    EXPECT_EQ(webRelativePath("/demo/demo.js", '\\'), "demo\\demo.js");
    EXPECT_EQ(webRelativePath("/demo/", '\\'), "demo\\index.html");
}

TEST(HostRule, OwnAddressOrLocalhostOnly) {
    const hostRule loopback{"127.0.0.1", false};
    const hostRule lan{"192.168.1.20", false};
    const hostRule everywhere{"0.0.0.0", true};
    const struct {
        std::string_view host;
        bool loopback, lan, everywhere;
    } cases[] = {
        {"127.0.0.1", true, false, true},          {"127.0.0.1:8765", true, false, true},
        {"localhost", true, true, true},           {"LocalHost:8765", true, true, true},
        {"192.168.1.20:8765", false, true, true},  {"10.0.0.7", false, false, true},
        {"evil.example", false, false, false},     {"evil.example:8765", false, false, false},
        {"localhost.", false, false, false},       {"localhost.evil.example", false, false, false},
        {"127.0.0.1.nip.io", false, false, false}, {"127.0.0.1:", false, false, false},
        {"127.0.0.1:80x", false, false, false},    {"127.1", false, false, false},
        {"[::1]:8765", false, false, false},       {"", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host));
        EXPECT_EQ(hostAllowed(c.host, loopback), c.loopback);
        EXPECT_EQ(hostAllowed(c.host, lan), c.lan);
        EXPECT_EQ(hostAllowed(c.host, everywhere), c.everywhere);
    }
}

// The last extension decides: bridge.d.ts is taken as ts, and archive.tar.gz as gz. An unknown
// extension, or none as in bzImage, gives application/octet-stream.
TEST(WebContentType, ByExtensionWithoutRegardToCase) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"INDEX.HTM", "text/html; charset=utf-8"},
        {"bridge.js", "text/javascript; charset=utf-8"},
        {"libv86.mjs", "text/javascript; charset=utf-8"},
        {"demo.css", "text/css; charset=utf-8"},
        {"v86.wasm", "application/wasm"},
        {"bridge.d.ts", "text/plain; charset=utf-8"},
        {"bzImage", "application/octet-stream"},
        {"initrd.img", "application/octet-stream"},
        {"archive.tar.gz", "application/octet-stream"},
        {"demo/x.json", "application/json"},
    };
    for (const auto& [name, type] : cases) {
        EXPECT_EQ(webContentType(name), type) << name;
    }
}

// A folder www/ with a few files and a secret file beside it, served over loopback.
class staticFilesTest : public ::testing::Test {
  protected:
    // The order matters: the files must exist before the folder is opened, site must be set before
    // the server can call the handler, and the port is known once the listener is bound. A failed
    // assertion leaves the later members null, which TearDown allows for.
    void SetUp() override {
        // The process number and the test's name keep tests that run at the same time in separate
        // folders.
        base = fs::temp_directory_path() /
               ("veskar-web-" + std::to_string(platform::currentProcessID()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process number may have left behind.
        fs::remove_all(base);
        // Makes the parent folders as well, which write relies on, since opening a file for output
        // creates no folder.
        fs::create_directories(base / "www" / "demo");
        write("www/index.html", "<p>home</p>");
        write("www/demo/index.html", "<p>demo</p>");
        write("www/demo/demo.js", "export {};");
        // The length is given because the content starts with a NUL, at which a plain literal
        // would end as an empty string.
        write("www/v86.wasm", std::string("\0asm", 4));
        write("secret.txt", "secret");
        // A fixed seed gives the same bytes in every run, so a failure can be repeated.
        std::mt19937 random(7);
        // Four whole chunks and seven bytes more, so that sending the file takes several chunks
        // and ends with a partial one.
        big.resize(4 * staticFiles::chunkBytes + 7);
        for (auto& c : big) {
            c = static_cast<char>(random());
        }
        write("www/big.bin", big);
        // With an error code these calls do not throw where the system refuses to make links. The
        // test that needs them is then skipped, and the others still run.
        std::error_code ec;
        fs::create_symlink(base / "secret.txt", base / "www" / "out.txt", ec);
        fs::create_directory_symlink(base, base / "www" / "up", ec);
        fs::create_symlink(base / "www" / "demo" / "demo.js", base / "www" / "in.js", ec);
        links = !ec;

        // The rule names the loopback address, so requests in these tests must carry that address
        // or localhost as their Host.
        auto opened = staticFiles::open((base / "www").string(), {"127.0.0.1", false});
        ASSERT_TRUE(opened) << opened.error().text();
        site = *opened;
        // The handler captures the fixture itself, so no request may still be running once the
        // fixture is destroyed; TearDown shuts the server down and waits for the threads first.
        server = httpServer::create([this](httpExchange& exchange) { site->handle(exchange); },
                                    settings);
        // Port 0 lets the system pick a free one, so that tests running side by side do not
        // collide.
        auto listening = platform::listenTCP(platform::ipv4Address{127, 0, 0, 1}, 0);
        ASSERT_TRUE(listening.has_value());
        listener = std::move(*listening);
        port = listener->port();
        // The thread holds shared pointers of its own, so the server and the listener stay alive
        // until serve returns, whatever becomes of the fixture's members.
        ASSERT_FALSE(
            platform::startThread([srv = server, lst = listener] { (void)srv->serve(lst); }));
    }

    // This runs even when SetUp stopped at a failed assertion, hence the test for a server. The
    // server goes first, so that its threads are done with the files before the folder is removed.
    // Removing the folder deletes the links themselves and does not follow them, so www/up, which
    // leads back to base, makes no loop.
    void TearDown() override {
        if (server) {
            (void)server->shutdown(2s);
            (void)platform::awaitThreads(platform::now() + 10s);
        }
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    // The name is relative to base and not to www, which is how secret.txt comes to lie outside
    // the served folder. Binary mode keeps line ends and NULs as given, and the temporary stream
    // closes at the end of the statement, so the file is complete on return.
    void write(const std::string& name, const std::string& content) {
        std::ofstream(base / name, std::ios::binary) << content;
    }

    // Responses should be read through the one reader of a connection, since pipelined answers
    // follow each other on the same stream.
    struct client {
        std::shared_ptr<platform::tcpStream> stream;
        std::unique_ptr<testguest::streamReader> reader;
    };
    client connect() {
        auto stream = testguest::connectLoopback(port);
        EXPECT_TRUE(stream.has_value());
        return {*stream, std::make_unique<testguest::streamReader>(*stream)};
    }

    // One request on a connection of its own.
    testguest::httpResponse get(const std::string& target, const std::string& method = "GET",
                                const std::string& host = "127.0.0.1:8765") {
        auto c = connect();
        // An empty host leaves the header out altogether instead of sending an empty one.
        const std::string hostLine = host.empty() ? "" : "Host: " + host + "\r\n";
        EXPECT_FALSE(c.stream->write(
            testguest::toBytes(method + " " + target + " HTTP/1.1\r\n" + hostLine + "\r\n")));
        // The answer to HEAD announces a Content-Length but sends no body, so the reader is told
        // not to wait for one.
        auto response = c.reader->readResponse(platform::now() + 10s, method != "HEAD");
        EXPECT_TRUE(response) << target << ": " << response.error().text();
        // A failed read has been recorded above; the caller then goes on with a default response,
        // because an assertion that ends the test cannot be used in a function that returns a
        // value.
        return response ? *response : testguest::httpResponse{};
    }

    httpSettings settings;  // a derived fixture may change them in its constructor
    fs::path base;
    std::string big;
    // Cleared where links could not be made; see SetUp.
    bool links = false;
    std::shared_ptr<staticFiles> site;
    std::shared_ptr<httpServer> server;
    std::shared_ptr<platform::tcpListener> listener;
    std::uint16_t port = 0;
};

// Targets are decoded once. So /%2e%2e/secret.txt becomes /../secret.txt and is refused, while
// /%252e%252e/secret.txt becomes the literal name %2e%2e, which does not exist; both give 404. An
// escape that cannot be decoded, as in /%zz, gives 400. A path of 60000 letters still gets an
// ordinary 404, but at 70000 the request head is too large and gives 431.
TEST_F(staticFilesTest, ServesFilesAndNothingOutsideTheFolderInAnyEncoding) {
    const struct {
        std::string target;
        int status;
        std::string body;  // checked for 200
    } cases[] = {
        {"/", 200, "<p>home</p>"},
        {"/index.html", 200, "<p>home</p>"},
        {"/demo/", 200, "<p>demo</p>"},
        {"/demo/demo.js?v=1", 200, "export {};"},
        {"/%64emo/%64emo.js", 200, "export {};"},
        {"http://127.0.0.1:8765/demo/demo.js", 200, "export {};"},
        {"/nothing.html", 404, ""},
        {"/../secret.txt", 404, ""},
        {"/demo/../../secret.txt", 404, ""},
        {"/%2e%2e/secret.txt", 404, ""},
        {"/%2E%2E/secret.txt", 404, ""},
        {"/demo/%2e%2e/%2e%2e/secret.txt", 404, ""},
        {"/..%2fsecret.txt", 404, ""},
        {"/%2e%2e%2fsecret.txt", 404, ""},
        {"/..%5csecret.txt", 404, ""},
        {"/%5c..%5csecret.txt", 404, ""},
        {"/%252e%252e/secret.txt", 404, ""},
        {"/%c0%ae%c0%ae/secret.txt", 404, ""},
        {"/%2fetc%2fpasswd", 404, ""},
        {"//etc/passwd", 404, ""},
        {"/index.html%00.png", 404, ""},
        {"/C:%5cWindows%5cwin.ini", 404, ""},
        {"/c%3a/Windows/win.ini", 404, ""},
        {"/index.html%3a%3a$DATA", 404, ""},
        {longPath(2000), 404, ""},
        {longPath(60000), 404, ""},
        {longPath(70000), 431, ""},
        {"/%zz", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.substr(0, 60));
        const auto response = get(c.target);
        EXPECT_EQ(response.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(response.body, c.body);
        }
        // This holds for the error answers too. Many of the targets contain the word secret
        // themselves, so an error page that repeated the target would fail here.
        EXPECT_EQ(response.body.find("secret"), std::string::npos);
    }
}

TEST_F(staticFilesTest, LinksThatLeaveTheFolderLeadNowhere) {
    if (!links) {
        GTEST_SKIP() << "this system made no symbolic links here";
    }
    // The first link leads straight to the file outside, the second to the parent folder, so one
    // tests a link as the last part of the path and the other a link in the middle of it.
    EXPECT_EQ(get("/out.txt").status, 404);
    EXPECT_EQ(get("/up/secret.txt").status, 404);
    EXPECT_EQ(get("/up/www/index.html").body, "<p>home</p>");  // out and back: the file is inside
    // A link is not refused for being a link: what counts is where the file it leads to lies.
    const auto inside = get("/in.js");
    EXPECT_EQ(inside.status, 200);
    EXPECT_EQ(inside.body, "export {};");
}

TEST_F(staticFilesTest, HeadersContentTypesAndMethods) {
    const auto wasm = get("/v86.wasm");
    EXPECT_EQ(wasm.status, 200);
    // The keys are in lower case, as the test's reader stores them.
    EXPECT_EQ(wasm.headers.at("content-type"), "application/wasm");
    EXPECT_EQ(wasm.headers.at("content-length"), "4");
    EXPECT_EQ(wasm.headers.at("x-content-type-options"), "nosniff");
    EXPECT_EQ(get("/demo/demo.js").headers.at("content-type"), "text/javascript; charset=utf-8");

    const auto head = get("/demo/demo.js", "HEAD");
    EXPECT_EQ(head.status, 200);
    // The length of "export {};", the same as a GET would announce.
    EXPECT_EQ(head.headers.at("content-length"), "10");
    EXPECT_TRUE(head.body.empty());

    // A folder asked for without its final slash is redirected, since a browser would otherwise
    // resolve the page's relative links against the parent folder. The query is not carried over
    // into the location.
    const auto folder = get("/demo?x=1");
    EXPECT_EQ(folder.status, 301);
    EXPECT_EQ(folder.headers.at("location"), "/demo/");

    // HTTP requires a 405 answer to list the allowed methods in Allow.
    for (const std::string method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
        const auto refused = get("/index.html", method);
        EXPECT_EQ(refused.status, 405) << method;
        EXPECT_EQ(refused.headers.at("allow"), "GET, HEAD") << method;
    }
}

// The server listens on a port picked by the system, yet Host values with 8765 are accepted, so
// the port in the header is not compared with the real one. The row with the empty host sends no
// Host header at all and is refused like a foreign name.
TEST_F(staticFilesTest, RefusesHostsThatAreNotTheGateway) {
    const std::pair<std::string, int> cases[] = {
        {"127.0.0.1:8765", 200},
        {"localhost:8765", 200},
        {"localhost", 200},
        {"evil.example", 403},
        {"evil.example:8765", 403},
        {"127.0.0.1.evil.example", 403},
        {"", 403},
    };
    for (const auto& [host, status] : cases) {
        const auto response = get("/index.html", "GET", host);
        EXPECT_EQ(response.status, status) << host;
        // The page is <p>home</p>, so the word starts at offset 3 when it is served; a refusal
        // must not contain it anywhere.
        EXPECT_EQ(response.body.find("home"), status == 200 ? 3u : std::string::npos) << host;
    }
}

TEST_F(staticFilesTest, StreamsALargeFileWholeAndKeepsTheConnection) {
    auto c = connect();
    const std::string request = "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // Both requests go out in one write, so the second may reach the server while it still sends
    // the first answer, and it must not be lost or mixed into it.
    ASSERT_FALSE(c.stream->write(testguest::toBytes(request + request)));  // pipelined
    // The second answer is read from where the first ended, so a wrong length or a stray byte in
    // the first would spoil it.
    for (int i = 0; i < 2; ++i) {
        auto response = c.reader->readResponse(platform::now() + 10s);
        ASSERT_TRUE(response) << response.error().text();
        EXPECT_EQ(response->status, 200);
        // In HTTP/1.1 a connection stays open unless a Connection header says otherwise, so its
        // absence means that it is kept.
        EXPECT_EQ(response->headers.count("connection"), 0u);
        EXPECT_EQ(response->body.size(), big.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print the whole binary content.
        EXPECT_TRUE(response->body == big);
    }
}

// Clients that ask for a large file and never read it hold their connections only until
// one write has waited the write time limit, and meanwhile no more connections are held
// than the server's cap: the next client takes the place of the stalest of them, and is
// served.
class staticFilesUnderLoad : public staticFilesTest {
  protected:
    // Set in the constructor because SetUp, which runs after it, creates the server from these
    // settings. The share for one address equals the cap, so that the cap is the limit reached
    // here. The short write limit keeps the test quick.
    staticFilesUnderLoad() {
        settings.unauthenticatedCap = 2;
        settings.unauthenticatedShare = 2;  // every client comes from 127.0.0.1
        settings.writeTimeout = 300ms;
    }
};

TEST_F(staticFilesUnderLoad, ClientsThatStopReadingHoldNoMoreThanTheCapAndNotForLong) {
    // Far more than the socket buffers of both ends hold, so that the writes must wait.
    // (Wine takes a socket's writes into its own server whatever their size, so there the
    // answers end at once and the connections close, as they ask.)
    write("www/huge.bin", std::string(64 * 1024 * 1024, 'h'));
    // Two clients fill the cap of 2. The vector keeps their connections open to the end of the
    // test, so any slot that comes free was freed by the server.
    std::vector<client> stalled;
    for (int i = 0; i < 2; ++i) {
        stalled.push_back(connect());
        ASSERT_FALSE(stalled.back().stream->write(
            testguest::toBytes("GET /huge.bin HTTP/1.1\r\nHost: localhost\r\n"
                               "Connection: close\r\n\r\n")));
    }
    // Both are being served (their answers have begun) before the next one comes.
    for (auto& c : stalled) {
        // One byte shows that the answer has begun; after it the client reads no more. Without
        // this wait the newcomer might be served before both slots are taken.
        std::vector<std::uint8_t> first(1);
        ASSERT_FALSE(c.reader->readFull(first, platform::now() + 10s));
    }
    // The third connection against a cap of 2, so it can be served only if a stalled one gives
    // way.
    auto newcomer = connect();
    ASSERT_FALSE(
        newcomer.stream->write(testguest::toBytes("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")));
    auto served = newcomer.reader->readResponse(platform::now() + 10s);
    ASSERT_TRUE(served) << served.error().text();
    EXPECT_EQ(served->status, 200);

    // Once the stalled writes have timed out, the slots are free again.
    const auto until = platform::now() + 20s;
    int status = 0;
    // Asks again on a new connection until one is served, because an attempt may still be turned
    // away while the slots are held. A failed write or read counts as one more failed attempt and
    // not as a failure of the test; only running out of the 20 seconds is.
    while (status != 200 && platform::now() < until) {
        auto c = connect();
        if (c.stream->write(testguest::toBytes("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"))) {
            continue;
        }
        // A short limit for each attempt leaves time for others before the overall one is reached.
        auto response = c.reader->readResponse(platform::now() + 2s);
        status = response ? response->status : 0;
    }
    EXPECT_EQ(status, 200);
}

// The second case is a path that exists but is a regular file, so finding something at the path is
// not enough for open to succeed.
TEST(StaticFilesOpen, TheFolderMustExistAndBeAFolder) {
    EXPECT_FALSE(staticFiles::open("/no/such/folder/anywhere", {"127.0.0.1", false}));
    const auto file = fs::temp_directory_path() / "veskar-web-not-a-folder.txt";
    std::ofstream(file) << "x";
    EXPECT_FALSE(staticFiles::open(file.string(), {"127.0.0.1", false}));
    fs::remove(file);
}

}  // namespace
}  // namespace veskar::bridge
