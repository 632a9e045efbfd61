// veskar-qemu-link's own logic: QEMU's length-prefixed stream cut into frames whatever
// the pieces it arrives in, oversized frames skipped, the command line's addresses, and a
// server that is not a sound gateway met with an error rather than a crash or a huge buffer;
// frames to QEMU gathered into one write from what has already arrived, never waited for.
#include <gtest/gtest.h>

#include <deque>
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

// Byte i is seed + i * 13 modulo 256, so filled(3, 250) is 250, 7, 20. Two frames of one length
// but different seeds differ in every byte, so a swapped or shifted frame cannot pass for the
// expected one.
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
        // The prefix counts the frame alone, not its own bytes. An empty frame still contributes a
        // prefix of zeros, so it stays visible in the stream.
        const auto prefix = lengthPrefix(frame.size());
        out.insert(out.end(), prefix.begin(), prefix.end());
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

// 1514 is 5 * 256 + 234, hence 0x05 0xEA in the last two bytes. 65536 is the first length that
// needs the second byte, which a 16-bit conversion would lose.
TEST(QemuStreamFraming, PrefixIsBigEndianLength) {
    EXPECT_EQ((std::array<std::uint8_t, 4>{0x00, 0x00, 0x05, 0xEA}), lengthPrefix(1514));
    EXPECT_EQ((std::array<std::uint8_t, 4>{0x00, 0x01, 0x00, 0x00}), lengthPrefix(65536));
}

// A minimum-size frame, an empty one (passed on: the gateway decides), a full Ethernet
// frame, the longest relayed size, one byte more (skipped) and a frame after it, so that a
// skip that loses its place shows up in the last frame.
class qemuStreamDecoder : public ::testing::Test {
  protected:
    // Declared first because relayed and wire are initialised from it, and members are initialised
    // in declaration order.
    const std::vector<byteVector> sent{filled(60, 1),   byteVector{},    filled(1514, 2),
                                       filled(2048, 3), filled(2049, 4), filled(42, 5)};
    // Index 4, the frame of 2049 bytes, is the one left out. A new entry in sent has to be matched
    // here and in the dropped() counts that the tests expect.
    const std::vector<byteVector> relayed{sent[0], sent[1], sent[2], sent[3], sent[5]};
    const byteVector wire = encodeStream(sent);
};

// feed() returns an error that is true when something went wrong, so ASSERT_FALSE means the stream
// was accepted. Skipping the oversized frame is not an error; it shows only in dropped().
TEST_F(qemuStreamDecoder, WholeStreamInOnePiece) {
    std::vector<byteVector> got;
    streamDecoder decoder([&](byteVector frame) { got.push_back(std::move(frame)); });
    ASSERT_FALSE(decoder.feed(wire));
    EXPECT_EQ(relayed, got);
    EXPECT_EQ(1u, decoder.dropped());
}

TEST_F(qemuStreamDecoder, SplitAtEveryPoint) {
    // Both ends are included, so the first and last rounds feed one empty piece. The cuts in
    // between fall inside prefixes, inside relayed frames and inside the skipped one. Each round
    // needs a fresh decoder, as the decoder keeps its position between feeds.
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
    // Every prefix is spread over several feeds here and the skipped body over 2049 of them, so
    // progress has to survive many calls, not just the single boundary of the test above.
    for (std::size_t i = 0; i < wire.size(); ++i) {
        ASSERT_FALSE(decoder.feed(byteView(wire).sub(i, 1)));
    }
    EXPECT_EQ(relayed, got);
}

TEST(QemuStreamDecoderLimits, LongestStreamFrameIsSkippedOneMoreBreaksTheStream) {
    std::vector<byteVector> got;
    streamDecoder decoder([&](byteVector frame) { got.push_back(std::move(frame)); });
    // The small frame behind the longest one shows that the skip ended at exactly the right byte.
    ASSERT_FALSE(decoder.feed(encodeStream({filled(longestStreamFrame, 7), filled(14, 8)})));
    EXPECT_EQ(std::vector<byteVector>{filled(14, 8)}, got);

    // The prefix 00 01 00 01 announces 65537 bytes, and only one byte of the body follows. The
    // error must therefore come from the length itself, not from waiting for the rest.
    const byteVector broken{0x00, 0x01, 0x00, 0x01, 0xAA};
    EXPECT_TRUE(decoder.feed(broken));
    // Once the framing is lost nothing after it can be trusted.
    EXPECT_TRUE(decoder.feed(encodeStream({filled(14, 9)})));
    // Still only the 14-byte frame from the first feed: the sound frame sent after the broken
    // prefix was not delivered.
    EXPECT_EQ(1u, got.size());
}

TEST(QemuLinkTally, SummaryByEtherType) {
    etherTypeTally tally;
    EXPECT_EQ("0 frames", tally.summary());
    // The EtherType is the big-endian pair at bytes 12 and 13, after the two MAC addresses, so
    // only these two bytes of the pattern need overwriting.
    byteVector ipv6 = filled(60, 0);
    ipv6[12] = 0x86;
    ipv6[13] = 0xDD;
    byteVector arp = filled(42, 0);
    arp[12] = 0x08;
    arp[13] = 0x06;
    // A frame of 13 bytes ends in the middle of the EtherType and is counted as short. IPv6 is
    // counted first yet listed after ARP, so the summary goes by the type's value and not by
    // arrival.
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
    // The accepted rows reach both ends of the address and port ranges. The refused ones cover a
    // port one past 65535, an empty port, trailing text, a host name, a leading zero in an octet,
    // an octet over 255, the wrong number of octets and IPv6.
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
        // Success must match the row before got is dereferenced below; a mismatch ends the test
        // here.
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

    // Without a path the URL falls back to /bridge, the path that the first case spells out.
    auto noPath = parseGatewayURL("ws://10.1.2.3:9000");
    ASSERT_TRUE(noPath);
    EXPECT_EQ("/bridge", noPath->path);

    // The query string stays part of the path.
    auto query = parseGatewayURL("ws://10.1.2.3:9000/bridge?x=1");
    ASSERT_TRUE(query);
    EXPECT_EQ("/bridge?x=1", query->path);

    // In turn: another scheme, the TLS scheme, a missing port, a host name where a numeric address
    // is needed, and nothing after the scheme.
    for (const char* bad : {"http://127.0.0.1:8765/bridge", "wss://127.0.0.1:8765/bridge",
                            "ws://127.0.0.1/bridge", "ws://localhost:8765/bridge", "ws://"}) {
        EXPECT_FALSE(parseGatewayURL(bad)) << bad;
    }
}

TEST(QemuLinkReady, GrantedTcp) {
    struct readyCase {
        const char* ready;
        // Empty when nothing is granted: the key is absent, its value is not a string, the top
        // level is an array and not an object, or the text is not JSON.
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
    // The host side stands before the dash and the guest side after it, each with an optional
    // address. In "tcp::2222-:22" the host address is present but empty, which equals leaving it
    // out. Host port 0 passes through, while guest port 0 is refused.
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
        // Adds the spec to every failure message of this round, including those of assertions that
        // do not print it.
        SCOPED_TRACE(c.spec);
        const auto entry = forwardEntry(c.spec);
        if (*c.entry == 0) {
            ASSERT_FALSE(entry);
            // The error has to quote the spec as the user wrote it, so that the refused one can be
            // found among several.
            EXPECT_NE(entry.error().text().find(c.spec), std::string::npos);
        } else {
            ASSERT_TRUE(entry) << entry.error().text();
            EXPECT_EQ(*entry, c.entry);
        }
    }
}

TEST(QemuLinkForward, ReportsEachOutcomeUnderTheSpellingAsked) {
    // The gateway's answer names entries in its own form, such as "tcp:0:22", while the report
    // uses these spellings. Port 2001 may appear twice because TCP and UDP ports are separate.
    const std::vector<std::string> specs{"tcp:0-:22", "tcp:80-:80", "udp:0-:53"};
    EXPECT_EQ(
        forwardReport(R"({"type":"ready","x-veskar-forward":[{"forward":"tcp:0:22","port":2001},)"
                      R"({"forward":"tcp:80:80","refused":"out of range"},)"
                      R"({"forward":"udp:0:53","port":2001}]})",
                      specs),
        (std::vector<std::string>{"tcp:0-:22: host port 2001", "tcp:80-:80: refused (out of range)",
                                  "udp:0-:53: host port 2001"}));
    // An answer without the forward list, or one that is not JSON, gives no lines at all instead
    // of a line per spec.
    EXPECT_TRUE(forwardReport(R"({"type":"ready"})", specs).empty());
    EXPECT_TRUE(forwardReport("not json", specs).empty());
}

// A server on loopback that takes one upgrade request and answers it with answer(key), the
// key being the request's Sec-WebSocket-Key, then holds the connection until the client
// goes.
class oneAnswerServer {
  public:
    // Port 0 lets the system pick a free port, which port() then reports, so tests running side by
    // side do not collide. The answer function is moved into the thread's lambda and lives as long
    // as the thread does.
    explicit oneAnswerServer(std::function<std::string(const std::string&)> answer)
        : listener_(std::move(*platform::listenTCP(platform::ipv4Address{127, 0, 0, 1}, 0))),
          thread_([this, answer = std::move(answer)] { serve(answer); }) {}
    ~oneAnswerServer() {
        listener_->close();
        // Joining comes before the members are destroyed, as serve() still uses listener_. It
        // waits for serve()'s last read, which returns once the client closes; in the tests the
        // client is declared after the server and is thus destroyed first.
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
        // The request may arrive in several reads. Searching the whole text each time also finds a
        // blank line that was split between two of them.
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto got = (*stream)->read(buf);
            if (!got) {
                return;
            }
            request += netcore::asText(std::span(buf).first(*got));
        }
        // The key is the text between this field name, with its trailing space, and the next line
        // end. It relies on the client spelling the field exactly so.
        constexpr std::string_view field = "Sec-WebSocket-Key: ";
        const auto at = request.find(field) + field.size();
        const std::string key = request.substr(at, request.find("\r\n", at) - at);
        (void)(*stream)->write(netcore::asBytes(answer(key)), {});
        (void)(*stream)->read(buf);  // until the client closes
    }

    // Declared before thread_ so that it is initialised first: the thread accepts on it as soon as
    // it starts.
    std::unique_ptr<platform::tcpListener> listener_;
    std::thread thread_;
};

TEST(QemuLinkGatewayAnswers, BrokenOrOversizedAnswersAreErrors) {
    struct answerCase {
        const char* what;
        std::function<std::string(const std::string&)> answer;
        const char* error;  // part of the error's text
    };
    // Only the beginning of a sound answer. The remaining fields and the closing blank line are
    // added below, once the client's key is known.
    const std::string upgraded = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n";
    const answerCase cases[] = {
        {"a status that is not a number",
         [](const std::string&) { return "HTTP/1.1 abc Nope\r\n\r\n"; }, "bad status line"},
        {"a Content-Length beyond any number",
         [](const std::string&) {
             // More digits than a 64-bit number can hold, so the conversion itself must fail.
             return "HTTP/1.1 404 Not Found\r\nContent-Length: 99999999999999999999999\r\n\r\n";
         },
         "unusable Content-Length"},
        {"a negative Content-Length",
         [](const std::string&) { return "HTTP/1.1 404 Not Found\r\nContent-Length: -1\r\n\r\n"; },
         "unusable Content-Length"},
        {"a Content-Length of 4 GiB",
         [](const std::string&) {
             // 4294967296 is 2^32: it converts without trouble in 64 bits and would become 0 if
             // cut to 32, so it takes a check of the size to refuse it.
             return "HTTP/1.1 404 Not Found\r\nContent-Length: 4294967296\r\n\r\n";
         },
         "unusable Content-Length"},
        {"a header that never ends",
         [](const std::string&) {
             std::string endless = "HTTP/1.1 101 Switching Protocols\r\n";
             // No blank line is ever sent and the server then keeps the connection open, so only
             // the client's own limit can end the reading.
             while (endless.size() < 200 * 1024) {
                 endless += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
             }
             return endless;
         },
         "response header too long"},
    };
    for (const auto& c : cases) {
        // Each case needs a server of its own, since one accepts a single connection.
        oneAnswerServer server(c.answer);
        auto client = toolkit::wsClient::connect(server.port());
        ASSERT_FALSE(client.has_value()) << c.what;
        // The text is checked as well as the failure, so that a case cannot pass because of some
        // unrelated error such as a refused connection.
        EXPECT_NE(client.error().text().find(c.error), std::string::npos)
            << c.what << ": " << client.error().text();
    }

    // A sound upgrade, then a message whose length says 2^63 bytes.
    oneAnswerServer server([&](const std::string& key) {
        // 0x82 is a final binary frame, and 0x7f means unmasked with an 8-byte length following.
        // That length, 80 and seven zero bytes, is 2^63. The explicit count of 10 is needed
        // because the literal contains zero bytes, at which the string would otherwise end.
        return upgraded +
               "Connection: Upgrade\r\nSec-WebSocket-Accept: " + bridge::acceptValue(key) +
               "\r\n\r\n" + std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10);
    });
    auto client = toolkit::wsClient::connect(server.port());
    ASSERT_TRUE(client.has_value()) << client.error().text();
    auto frame = (*client)->receiveFrame(platform::now() + std::chrono::seconds(10));
    ASSERT_FALSE(frame.has_value());
    // No payload follows the header, so the refusal must rest on the announced length. Checking
    // for the number rules out a mere timeout or end of stream.
    EXPECT_NE(frame.error().text().find("server message of 9223372036854775808 bytes"),
              std::string::npos)
        << frame.error().text();
}

TEST(QemuLinkToken, FormAndTokenFiles) {
    EXPECT_TRUE(tokenHasForm("0123456789abcdef0123456789abcdef"));
    // Upper-case digits, 31 and 33 characters, and a space inside an otherwise right length are
    // all refused: the form is exactly 32 lower-case hexadecimal digits.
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
    // A file may hold the bare token, with a line end or without, or gateway output with a
    // "Connection token: " line. Any other label, or a value without the token's form, yields an
    // empty string.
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
    // The eight delays show both the doubling and the cap: after 8000 ms doubling would give
    // 16000, which is held to 15000 from then on.
    const std::vector<platform::duration> expected = {
        milliseconds(500),  milliseconds(1000),  milliseconds(2000),  milliseconds(4000),
        milliseconds(8000), milliseconds(15000), milliseconds(15000), milliseconds(15000)};
    EXPECT_EQ(seen, expected);
    schedule.reset();
    EXPECT_EQ(schedule.next(), milliseconds(500));
}

// A stream in memory: what it reads comes from pieces, each read returning at most the rest
// of one piece; after the client's upgrade request it first answers 101 with the request's
// accept value. Writes are recorded one by one; the write numbered failingWrite fails.
class piecesStream final : public platform::tcpStream {
  public:
    // Consumed from the front. Bytes of two pieces are not joined in one read, which lets a test
    // decide where the arriving data breaks.
    std::deque<byteVector> pieces;
    std::vector<byteVector> writes;
    // Counted from 0 over all calls to write(), so 1 makes the second one fail. Unset, no write
    // fails.
    std::optional<std::size_t> failingWrite;
    // Counts every call, also one that finds the end, so a test can prove that an operation did
    // not touch the stream.
    std::size_t reads = 0;
    std::size_t writeCalls = 0;

    platform::result<std::size_t> read(std::span<std::uint8_t> buf) override {
        ++reads;
        if (pieces.empty()) {
            // With nothing left the stream ends at once. A client that reads more than was
            // scripted gets an error and does not hang.
            return platform::fail(platform::errorKind::endOfStream, "EOF");
        }
        byteVector& piece = pieces.front();
        // A piece longer than the buffer is handed out over several reads; its remainder stays at
        // the front.
        const std::size_t count = std::min(buf.size(), piece.size());
        std::copy_n(piece.begin(), count, buf.begin());
        piece.erase(piece.begin(), piece.begin() + static_cast<long>(count));
        if (piece.empty()) {
            pieces.pop_front();
        }
        return count;
    }
    platform::error write(std::span<const std::uint8_t> head,
                          std::span<const std::uint8_t> body) override {
        // An empty optional equals no number. The increment happens for failed calls too, while
        // writes records only the successful ones.
        if (failingWrite == writeCalls++) {
            return platform::error(platform::errorKind::timeout, "write deadline");
        }
        byteVector all(head.begin(), head.end());
        all.insert(all.end(), body.begin(), body.end());
        // The empty record marks the first write, the upgrade request, so the request must be
        // added to writes only after this block.
        if (writes.empty() && upgrading) {
            const std::string request(netcore::asText(all));
            constexpr std::string_view field = "Sec-WebSocket-Key: ";
            const auto at = request.find(field) + field.size();
            const std::string answer =
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                "Upgrade\r\nSec-WebSocket-Accept: " +
                bridge::acceptValue(request.substr(at, request.find("\r\n", at) - at)) + "\r\n\r\n";
            // Put in front so that the answer is read before any pieces already queued.
            pieces.emplace_front(answer.begin(), answer.end());
        }
        writes.push_back(std::move(all));
        return {};
    }
    void setReadDeadline(std::optional<platform::timePoint>) override {}
    void setWriteDeadline(std::optional<platform::timePoint>) override {}
    platform::error shutdownWrite() override { return {}; }
    void close() override {}

    // Set when the stream serves a websocket client. Left false where it stands in for QEMU, whose
    // first write is an ordinary one to be recorded and not answered.
    bool upgrading = false;
};

// A server frame as the gateway writes it: final, unmasked, the shortest length form.
byteVector serverFrame(std::uint8_t opcode, const byteVector& payload) {
    byteVector out{static_cast<std::uint8_t>(0x80 | opcode)};
    // Up to 125 the length fits the second byte. Beyond that, 126 announces a 16-bit big-endian
    // length: 1514 becomes 126, 0x05, 0xEA. The 64-bit form is not built, so payloads must stay
    // within 65535 bytes.
    if (payload.size() <= 125) {
        out.push_back(static_cast<std::uint8_t>(payload.size()));
    } else {
        out.push_back(126);
        out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(payload.size()));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The gateway's messages cut in two at every point: a frame is taken without waiting once
// all of it has been read, never before, a ping among them is answered, and every frame
// comes out once and in order whether it was waited for or taken from what had arrived.
TEST(QemuLinkGathering, BufferedFramesAreTakenWithoutReadingSplitAtEveryPoint) {
    // With these sizes the stream uses both length forms: 60 and 10 bytes take a 2-byte header,
    // 1514 and 200 a 4-byte one. Cuts can thus fall inside either.
    const std::vector<byteVector> frames{filled(60, 1), filled(1514, 2), filled(200, 3),
                                         filled(10, 4)};
    byteVector wire;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const byteVector message = serverFrame(bridge::wsBinary, frames[i]);
        wire.insert(wire.end(), message.begin(), message.end());
        if (i == 1) {
            const byteVector ping = serverFrame(bridge::wsPing, toolkit::toBytes("hi"));
            wire.insert(wire.end(), ping.begin(), ping.end());
        }
    }
    // Starts at 1 and stops before the end so that neither piece is empty; piecesStream would
    // return a read of 0 bytes for an empty one.
    for (std::size_t cut = 1; cut < wire.size(); ++cut) {
        auto stream = std::make_shared<piecesStream>();
        stream->upgrading = true;
        auto client = toolkit::wsClient::upgrade(stream, "127.0.0.1");
        ASSERT_TRUE(client.has_value()) << client.error().text();
        stream->pieces.emplace_back(wire.begin(), wire.begin() + static_cast<long>(cut));
        stream->pieces.emplace_back(wire.begin() + static_cast<long>(cut), wire.end());
        std::vector<byteVector> got;
        while (got.size() < frames.size()) {
            auto waited = (*client)->receiveFrame(platform::now() + std::chrono::seconds(1));
            ASSERT_TRUE(waited.has_value()) << "cut " << cut << ": " << waited.error().text();
            got.push_back(std::move(*waited));
            const std::size_t readsBefore = stream->reads;
            for (;;) {
                auto more = (*client)->takeBufferedFrame();
                ASSERT_TRUE(more.has_value()) << "cut " << cut << ": " << more.error().text();
                // Two layers: the result tells whether the session is sound, the optional inside
                // it whether a complete frame was there. An empty optional only means going back
                // to waiting.
                if (!*more) {
                    break;
                }
                got.push_back(std::move(**more));
            }
            // An unchanged count proves that the frames came from what was already buffered and
            // that finding none did not trigger a read either.
            ASSERT_EQ(readsBefore, stream->reads) << "cut " << cut;
        }
        EXPECT_EQ(frames, got) << "cut " << cut;
        ASSERT_EQ(2u, stream->writes.size()) << "cut " << cut;  // the upgrade, the pong
        EXPECT_EQ(toolkit::clientFrame(bridge::wsPong, toolkit::toBytes("hi")), stream->writes[1])
            << "cut " << cut;
    }
}

// Frames arriving in groups (the ones of a group there to be taken at once, the next group
// only after a wait), written to QEMU by relayToQEMU.
class scriptedArrivals {
  public:
    explicit scriptedArrivals(std::vector<std::vector<byteVector>> groups)
        : groups_(std::move(groups)) {}

    // Each wait notes how many writes QEMU had had by then.
    frameSource source(const piecesStream& qemu) {
        // Both functions refer to this object and the first also to qemu, so the two must outlive
        // the source. The first stands for waiting for a frame, the second for taking one that is
        // already there.
        return {[this, &qemu]() -> platform::result<byteVector> {
                    writesAtWait.push_back(qemu.writes.size());
                    // Only a wait moves on to the next group. The second function therefore sees
                    // nothing once the current group is used up, just as if the next had not
                    // arrived.
                    while (group_ < groups_.size() && groups_[group_].empty()) {
                        ++group_;
                    }
                    if (group_ == groups_.size()) {
                        return platform::fail(platform::errorKind::endOfStream, "EOF");
                    }
                    return take();
                },
                [this]() -> platform::result<std::optional<byteVector>> {
                    if (group_ < groups_.size() && !groups_[group_].empty()) {
                        return take();
                    }
                    // Reached only when the current group is used up, so the failure comes after
                    // all of its frames have been taken.
                    if (group_ < groups_.size() && failReadyAfter == group_) {
                        return platform::fail(platform::errorKind::failed, "broken frame");
                    }
                    return std::nullopt;
                }};
    }

    // One entry per wait, including the last one, which finds the end.
    std::vector<std::size_t> writesAtWait;
    std::optional<std::size_t> failReadyAfter;  // the group after which ready() fails

  private:
    // Requires a current group that is not empty; both callers check this first.
    byteVector take() {
        byteVector frame = std::move(groups_[group_].front());
        groups_[group_].erase(groups_[group_].begin());
        return frame;
    }
    std::vector<std::vector<byteVector>> groups_;
    std::size_t group_ = 0;
};

TEST(QemuLinkGathering, WritesToQemuCarryWhatArrivedTogetherUpToTheBound) {
    const byteVector a = filled(60, 1), b = filled(1514, 2), c = filled(42, 3), d = filled(100, 4);
    // A window's worth and more of full frames: more than one write's bound.
    std::vector<byteVector> window;
    for (std::uint8_t i = 0; i < 70; ++i) {
        window.push_back(filled(1514, i));
    }
    // Only whole frames count, each with its prefix. The case below expects exactly two writes for
    // the 70 frames, so the bound must admit between 35 and 69 of them.
    const std::size_t fit = qemuWriteBound / (lengthPrefixBytes + 1514);
    const std::vector<byteVector> firstWrite(window.begin(),
                                             window.begin() + static_cast<long>(fit));
    const std::vector<byteVector> secondWrite(window.begin() + static_cast<long>(fit),
                                              window.end());

    struct relayCase {
        const char* what;
        std::vector<std::vector<byteVector>> groups;
        std::vector<std::vector<byteVector>> writes;  // the frames of each write to QEMU
        // Writes made by each wait for a frame: a frame that has arrived is never held back
        // behind one that has not.
        std::vector<std::size_t> writesAtWait;
    };
    // For {a, b, c}, {d} the first wait sees 0 writes. The three frames leave in one write before
    // the second wait sees 1, and the wait that finds the end sees 2. The large window needs two
    // writes, with no wait between them, hence 0, 2, 3.
    const relayCase cases[] = {
        {"lone frames leave one by one", {{a}, {b}, {c}}, {{a}, {b}, {c}}, {0, 1, 2, 3}},
        {"frames that arrived together leave together",
         {{a, b, c}, {d}},
         {{a, b, c}, {d}},
         {0, 1, 2}},
        {"beyond the bound the rest starts the next write, not waited for",
         {window, {a}},
         {firstWrite, secondWrite, {a}},
         {0, 2, 3}},
    };
    for (const auto& c : cases) {
        piecesStream qemu;
        scriptedArrivals arrivals(c.groups);
        std::vector<byteVector> counted;
        std::size_t writes = 0;
        EXPECT_EQ(relayEnd::sourceEnded, relayToQEMU(
                                             arrivals.source(qemu), qemu,
                                             [&](byteView frame) {
                                                 // Copied because a byteView does not own its bytes
                                                 // and the frames are compared only after the relay
                                                 // has ended.
                                                 counted.emplace_back(frame.span().begin(),
                                                                      frame.span().end());
                                             },
                                             writes))
            << c.what;
        std::vector<byteVector> expected;
        std::vector<byteVector> all;
        for (const auto& write : c.writes) {
            expected.push_back(encodeStream(write));
            all.insert(all.end(), write.begin(), write.end());
        }
        EXPECT_EQ(expected, qemu.writes) << c.what;
        EXPECT_EQ(qemu.writes.size(), writes) << c.what;
        // The callback gets every frame once, in order and without its prefix, however the frames
        // were grouped into writes.
        EXPECT_EQ(all, counted) << c.what;
        for (const auto& write : qemu.writes) {
            EXPECT_LE(write.size(), qemuWriteBound) << c.what;
        }
        EXPECT_EQ(c.writesAtWait, arrivals.writesAtWait) << c.what;
    }
}

TEST(QemuLinkGathering, AFailedWriteEndsTheRelayAndABrokenSessionStillDeliversWhatCameFirst) {
    const byteVector a = filled(60, 1), b = filled(1514, 2), c = filled(42, 3);
    {
        piecesStream qemu;
        // The second write fails, the one carrying b.
        qemu.failingWrite = 1;
        scriptedArrivals arrivals({{a}, {b}, {c}});
        std::size_t writes = 0;
        EXPECT_EQ(relayEnd::writeFailed, relayToQEMU(
                                             arrivals.source(qemu), qemu, [](byteView) {}, writes));
        EXPECT_EQ((std::vector<byteVector>{encodeStream({a})}), qemu.writes);
        // The failed write is not included in the count.
        EXPECT_EQ(1u, writes);
        EXPECT_EQ(2u, arrivals.writesAtWait.size());  // nothing taken after the failure
    }
    {
        piecesStream qemu;
        scriptedArrivals arrivals({{a, b}, {c}});
        // Taking a third frame fails while a and b are gathered but not yet written. They must
        // still go out in one write, the break is reported like an ordinary end of the source, and
        // c is not relayed.
        arrivals.failReadyAfter = 0;
        std::size_t writes = 0;
        EXPECT_EQ(relayEnd::sourceEnded, relayToQEMU(
                                             arrivals.source(qemu), qemu, [](byteView) {}, writes));
        EXPECT_EQ((std::vector<byteVector>{encodeStream({a, b})}), qemu.writes);
    }
}

}  // namespace
}  // namespace veskar::qemulink
