// veskar-qemu-link's own logic: QEMU's length-prefixed stream cut into frames whatever
// the pieces it arrives in, oversized frames skipped, the command line's addresses, and a
// server that is not a sound gateway met with an error rather than a crash or a huge buffer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "bridge/websocket.h"
#include "netcore/text.h"
#include "platform/platform.h"
#include "qemu_link.h"
#include "toolkit/ws_client.h"

namespace veskar::qemulink {
namespace {

byteVector filled(std::size_t size, std::uint8_t seed) {
    byteVector out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(seed + i * 13);
    }
    return out;
}

// The wire form of a sequence of frames, exactly as QEMU writes it.
byteVector encodeStream(const std::vector<byteVector>& frames) {
    byteVector out;
    for (const auto& frame : frames) {
        const auto prefix = lengthPrefix(frame.size());
        out.insert(out.end(), prefix.begin(), prefix.end());
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

TEST(QemuStreamFraming, PrefixIsBigEndianLength) {
    EXPECT_EQ((std::array<std::uint8_t, 4>{0x00, 0x00, 0x05, 0xEA}), lengthPrefix(1514));
    EXPECT_EQ((std::array<std::uint8_t, 4>{0x00, 0x01, 0x00, 0x00}), lengthPrefix(65536));
}

// A minimum-size frame, an empty one (passed on: the gateway decides), a full Ethernet
// frame, the longest relayed size, one byte more (skipped) and a frame after it, so that a
// skip that loses its place shows up in the last frame.
class qemuStreamDecoder : public ::testing::Test {
  protected:
    const std::vector<byteVector> sent{filled(60, 1),   byteVector{},    filled(1514, 2),
                                       filled(2048, 3), filled(2049, 4), filled(42, 5)};
    const std::vector<byteVector> relayed{sent[0], sent[1], sent[2], sent[3], sent[5]};
    const byteVector wire = encodeStream(sent);
};

TEST_F(qemuStreamDecoder, WholeStreamInOnePiece) {
    std::vector<byteVector> got;
    streamDecoder decoder([&](byteVector frame) { got.push_back(std::move(frame)); });
    ASSERT_FALSE(decoder.feed(wire));
    EXPECT_EQ(relayed, got);
    EXPECT_EQ(1u, decoder.dropped());
}

TEST_F(qemuStreamDecoder, SplitAtEveryPoint) {
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        std::vector<byteVector> got;
        streamDecoder decoder([&](byteVector frame) { got.push_back(std::move(frame)); });
        ASSERT_FALSE(decoder.feed(byteView(wire).sub(0, cut)));
        ASSERT_FALSE(decoder.feed(byteView(wire).from(cut)));
        ASSERT_EQ(relayed, got) << "cut at " << cut;
        ASSERT_EQ(1u, decoder.dropped()) << "cut at " << cut;
    }
}

TEST_F(qemuStreamDecoder, ByteByByte) {
    std::vector<byteVector> got;
    streamDecoder decoder([&](byteVector frame) { got.push_back(std::move(frame)); });
    for (std::size_t i = 0; i < wire.size(); ++i) {
        ASSERT_FALSE(decoder.feed(byteView(wire).sub(i, 1)));
    }
    EXPECT_EQ(relayed, got);
}

TEST(QemuStreamDecoderLimits, LongestStreamFrameIsSkippedOneMoreBreaksTheStream) {
    std::vector<byteVector> got;
    streamDecoder decoder([&](byteVector frame) { got.push_back(std::move(frame)); });
    ASSERT_FALSE(decoder.feed(encodeStream({filled(longestStreamFrame, 7), filled(14, 8)})));
    EXPECT_EQ(std::vector<byteVector>{filled(14, 8)}, got);

    const byteVector broken{0x00, 0x01, 0x00, 0x01, 0xAA};
    EXPECT_TRUE(decoder.feed(broken));
    // Once the framing is lost nothing after it can be trusted.
    EXPECT_TRUE(decoder.feed(encodeStream({filled(14, 9)})));
    EXPECT_EQ(1u, got.size());
}

TEST(QemuLinkTally, SummaryByEtherType) {
    etherTypeTally tally;
    EXPECT_EQ("0 frames", tally.summary());
    byteVector ipv6 = filled(60, 0);
    ipv6[12] = 0x86;
    ipv6[13] = 0xDD;
    byteVector arp = filled(42, 0);
    arp[12] = 0x08;
    arp[13] = 0x06;
    for (const byteVector& frame : {ipv6, arp, byteVector(13), ipv6}) {
        tally.count(frame);
    }
    EXPECT_EQ("4 frames (0x0806: 1, 0x86dd: 2, short: 1)", tally.summary());
}

TEST(QemuLinkAddresses, Endpoints) {
    struct row {
        std::string text;
        bool allowZero;
        bool ok;
        platform::ipv4Address address;
        std::uint16_t port;
    };
    const std::vector<row> rows{
        {"127.0.0.1:8766", false, true, {127, 0, 0, 1}, 8766},
        {"0.0.0.0:0", true, true, {0, 0, 0, 0}, 0},
        {"255.255.255.255:65535", false, true, {255, 255, 255, 255}, 65535},
        {"127.0.0.1:0", false, false, {}, 0},
        {"127.0.0.1:65536", false, false, {}, 0},
        {"127.0.0.1:", false, false, {}, 0},
        {"127.0.0.1:80x", false, false, {}, 0},
        {"127.0.0.1", false, false, {}, 0},
        {"localhost:80", false, false, {}, 0},
        {"127.0.0.01:80", false, false, {}, 0},
        {"256.0.0.1:80", false, false, {}, 0},
        {"1.2.3:80", false, false, {}, 0},
        {"1.2.3.4.5:80", false, false, {}, 0},
        {"1..3.4:80", false, false, {}, 0},
        {"[::1]:80", false, false, {}, 0},
    };
    for (const auto& r : rows) {
        auto got = parseEndpoint(r.text, r.allowZero);
        ASSERT_EQ(r.ok, got.has_value()) << r.text;
        if (r.ok) {
            EXPECT_EQ(r.address, got->address) << r.text;
            EXPECT_EQ(r.port, got->port) << r.text;
            EXPECT_EQ(r.text, formatEndpoint(*got));
        }
    }
}

TEST(QemuLinkAddresses, GatewayUrls) {
    auto plain = parseGatewayURL("ws://127.0.0.1:8765/bridge");
    ASSERT_TRUE(plain);
    EXPECT_EQ((platform::ipv4Address{127, 0, 0, 1}), plain->where.address);
    EXPECT_EQ(8765, plain->where.port);
    EXPECT_EQ("/bridge", plain->path);

    auto noPath = parseGatewayURL("ws://10.1.2.3:9000");
    ASSERT_TRUE(noPath);
    EXPECT_EQ("/bridge", noPath->path);

    auto query = parseGatewayURL("ws://10.1.2.3:9000/bridge?x=1");
    ASSERT_TRUE(query);
    EXPECT_EQ("/bridge?x=1", query->path);

    for (const char* bad : {"http://127.0.0.1:8765/bridge", "wss://127.0.0.1:8765/bridge",
                            "ws://127.0.0.1/bridge", "ws://localhost:8765/bridge", "ws://"}) {
        EXPECT_FALSE(parseGatewayURL(bad)) << bad;
    }
}

TEST(QemuLinkReady, GrantedTcp) {
    struct readyCase {
        const char* ready;
        const char* granted;
    };
    const readyCase cases[] = {
        {R"({"type":"ready","gateway":"10.87.0.1","guest":"10.87.0.10","mask":"255.255.255.0",)"
         R"("dns":"10.87.0.1","allowPrivate":false})",
         ""},
        {R"({"type":"ready","allowPrivate":false,"x-veskar-tcp":"windowed"})", "windowed"},
        {R"({"type":"ready", "x-veskar-tcp" : "stop-and-wait" })", "stop-and-wait"},
        {R"({"type":"ready","x-veskar-tcp":true})", ""},
        {R"(not json)", ""},
        {R"(["x-veskar-tcp","windowed"])", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(grantedTCP(c.ready), c.granted) << c.ready;
    }
}

TEST(QemuLinkForward, HostfwdSpellingBecomesTheHellosEntry) {
    const struct {
        const char* spec;
        const char* entry;  // empty: refused
    } cases[] = {
        {"tcp:2222-:22", "tcp:2222:22"},
        {"tcp::2222-:22", "tcp:2222:22"},
        {"tcp:0-10.87.0.10:80", "tcp:0:80"},
        {"udp:5353-:53", "udp:5353:53"},
        // The host address is the gateway's to choose; the guest has one address.
        {"tcp:127.0.0.1:2222-:22", ""},
        {"tcp:2222-10.0.2.15:22", ""},
        {"tcp:2222-:0", ""},
        {"tcp:65536-:22", ""},
        {"tcp:2222:22", ""},
        {"tcp:2222-22", ""},
        {"sctp:2222-:22", ""},
        {"tcp:-:22", ""},
        {"tcp:22a-:22", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        const auto entry = forwardEntry(c.spec);
        if (*c.entry == 0) {
            ASSERT_FALSE(entry);
            EXPECT_NE(entry.error().text().find(c.spec), std::string::npos);
        } else {
            ASSERT_TRUE(entry) << entry.error().text();
            EXPECT_EQ(*entry, c.entry);
        }
    }
}

TEST(QemuLinkForward, ReportsEachOutcomeUnderTheSpellingAsked) {
    const std::vector<std::string> specs{"tcp:0-:22", "tcp:80-:80", "udp:0-:53"};
    EXPECT_EQ(
        forwardReport(R"({"type":"ready","x-veskar-forward":[{"forward":"tcp:0:22","port":2001},)"
                      R"({"forward":"tcp:80:80","refused":"out of range"},)"
                      R"({"forward":"udp:0:53","port":2001}]})",
                      specs),
        (std::vector<std::string>{"tcp:0-:22: host port 2001", "tcp:80-:80: refused (out of range)",
                                  "udp:0-:53: host port 2001"}));
    EXPECT_TRUE(forwardReport(R"({"type":"ready"})", specs).empty());
    EXPECT_TRUE(forwardReport("not json", specs).empty());
}

// A server on loopback that takes one upgrade request and answers it with answer(key), the
// key being the request's Sec-WebSocket-Key, then holds the connection until the client
// goes.
class oneAnswerServer {
  public:
    explicit oneAnswerServer(std::function<std::string(const std::string&)> answer)
        : listener_(std::move(*platform::listenTCP(platform::ipv4Address{127, 0, 0, 1}, 0))),
          thread_([this, answer = std::move(answer)] { serve(answer); }) {}
    ~oneAnswerServer() {
        listener_->close();
        thread_.join();
    }
    std::uint16_t port() const { return listener_->port(); }

  private:
    void serve(const std::function<std::string(const std::string&)>& answer) {
        auto stream = listener_->accept();
        if (!stream) {
            return;
        }
        std::string request;
        std::array<std::uint8_t, 1024> buf{};
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto got = (*stream)->read(buf);
            if (!got) {
                return;
            }
            request += netcore::asText(std::span(buf).first(*got));
        }
        constexpr std::string_view field = "Sec-WebSocket-Key: ";
        const auto at = request.find(field) + field.size();
        const std::string key = request.substr(at, request.find("\r\n", at) - at);
        (void)(*stream)->write(netcore::asBytes(answer(key)), {});
        (void)(*stream)->read(buf);  // until the client closes
    }

    std::unique_ptr<platform::tcpListener> listener_;
    std::thread thread_;
};

TEST(QemuLinkGatewayAnswers, BrokenOrOversizedAnswersAreErrors) {
    struct answerCase {
        const char* what;
        std::function<std::string(const std::string&)> answer;
        const char* error;  // part of the error's text
    };
    const std::string upgraded = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n";
    const answerCase cases[] = {
        {"a status that is not a number",
         [](const std::string&) { return "HTTP/1.1 abc Nope\r\n\r\n"; }, "bad status line"},
        {"a Content-Length beyond any number",
         [](const std::string&) {
             return "HTTP/1.1 404 Not Found\r\nContent-Length: 99999999999999999999999\r\n\r\n";
         },
         "unusable Content-Length"},
        {"a negative Content-Length",
         [](const std::string&) { return "HTTP/1.1 404 Not Found\r\nContent-Length: -1\r\n\r\n"; },
         "unusable Content-Length"},
        {"a Content-Length of 4 GiB",
         [](const std::string&) {
             return "HTTP/1.1 404 Not Found\r\nContent-Length: 4294967296\r\n\r\n";
         },
         "unusable Content-Length"},
        {"a header that never ends",
         [](const std::string&) {
             std::string endless = "HTTP/1.1 101 Switching Protocols\r\n";
             while (endless.size() < 200 * 1024) {
                 endless += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
             }
             return endless;
         },
         "response header too long"},
    };
    for (const auto& c : cases) {
        oneAnswerServer server(c.answer);
        auto client = toolkit::wsClient::connect(server.port());
        ASSERT_FALSE(client.has_value()) << c.what;
        EXPECT_NE(client.error().text().find(c.error), std::string::npos)
            << c.what << ": " << client.error().text();
    }

    // A sound upgrade, then a message whose length says 2^63 bytes.
    oneAnswerServer server([&](const std::string& key) {
        return upgraded +
               "Connection: Upgrade\r\nSec-WebSocket-Accept: " + bridge::acceptValue(key) +
               "\r\n\r\n" + std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10);
    });
    auto client = toolkit::wsClient::connect(server.port());
    ASSERT_TRUE(client.has_value()) << client.error().text();
    auto frame = (*client)->receiveFrame(platform::now() + std::chrono::seconds(10));
    ASSERT_FALSE(frame.has_value());
    EXPECT_NE(frame.error().text().find("server message of 9223372036854775808 bytes"),
              std::string::npos)
        << frame.error().text();
}

TEST(QemuLinkToken, FormAndTokenFiles) {
    EXPECT_TRUE(tokenHasForm("0123456789abcdef0123456789abcdef"));
    for (std::string_view bad :
         {"", "abc", "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
          "0123456789abcdef0123456789abcdef0", "0123456789abcdef 123456789abcdef"}) {
        EXPECT_FALSE(tokenHasForm(bad)) << bad;
    }
    const std::string a(32, 'a'), b(32, 'b');
    struct row {
        std::string text;
        std::string token;
    };
    const row rows[] = {
        {a, a},
        {a + "\r\n", a},
        {"\nGateway URL:      ws://127.0.0.1:8765/bridge\nConnection token: " + a + "\n", a},
        // A file appended to at every start: the latest token counts.
        {"Connection token: " + a + "\nStopping VESKAR gateway...\nConnection token: " + b, b},
        {"Connection token: abc\n", ""},
        {"token " + a + "\n", ""},
        {"", ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(tokenFromText(r.text), r.token) << r.text;
    }
}

TEST(QemuLinkRedial, DoublesFromHalfASecondUpToFifteenAndStartsOverAfterAReset) {
    using std::chrono::milliseconds;
    redialSchedule schedule;
    std::vector<platform::duration> seen;
    for (int i = 0; i < 8; ++i) {
        seen.push_back(schedule.next());
    }
    const std::vector<platform::duration> expected = {
        milliseconds(500),  milliseconds(1000),  milliseconds(2000),  milliseconds(4000),
        milliseconds(8000), milliseconds(15000), milliseconds(15000), milliseconds(15000)};
    EXPECT_EQ(seen, expected);
    schedule.reset();
    EXPECT_EQ(schedule.next(), milliseconds(500));
}

}  // namespace
}  // namespace veskar::qemulink
