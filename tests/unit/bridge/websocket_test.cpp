// WebSocket framing: Base64, the handshake key and accept value, reading client frames and
// writing server frames, one by one or gathered into one write.
#include <gtest/gtest.h>

#include <thread>

#include "bridge/websocket.h"
#include "guest/ws_client.h"
#include "unit/bridge/fake_stream.h"

namespace veskar::bridge {
namespace {

using testguest::clientFrame;
using testguest::frameOptions;
using testing::scriptedStream;

byteVector repeat(std::size_t size, std::uint8_t value = 0xA5) {
    return byteVector(size, value);
}

TEST(Base64, EncodesAndDecodesTheRfc4648Vectors) {
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        const byteVector bytes(plain.begin(), plain.end());
        EXPECT_EQ(base64Encode(bytes), encoded);
        EXPECT_EQ(base64Decode(encoded), bytes) << encoded;
    }
    const byteVector everyByte = [] {
        byteVector all;
        for (int i = 0; i < 256; ++i) {
            all.push_back(static_cast<std::uint8_t>(i));
        }
        return all;
    }();
    EXPECT_EQ(base64Decode(base64Encode(everyByte)), everyByte);
}

TEST(Base64, RefusesWhatIsNotPaddedStandardBase64) {
    // The texts fail in different ways: a length that is no multiple of four, padding too long or
    // in the wrong place, characters outside the alphabet (the URL-safe '-' and '_' among them), a
    // space, and data after the padding.
    for (std::string_view text : {"Zg", "Zg=", "Zm9vY", "Z===", "Zm=v", "=Zm9", "Zm9v====", "Zm9*",
                                  "Zm9-", "Zm9_", "Zm 9", "Zg==Zg=="}) {
        EXPECT_FALSE(base64Decode(text).has_value()) << text;
    }
}

// Length alone can't decide: 16 and 17 bytes both encode to 24 characters and differ only in their
// padding, so the decoded size has to be checked.
TEST(HandshakeKey, AcceptsOnlyBase64OfSixteenBytes) {
    const struct {
        std::string key;
        bool valid;
    } cases[] = {
        {"dGhlIHNhbXBsZSBub25jZQ==", true},  // RFC 6455 sample, 16 bytes
        {"AAAAAAAAAAAAAAAAAAAAAA==", true},
        {"dGhlIHNhbXBsZSBub25jZQ", false},    // padding left out
        {"AAAAAAAAAAAAAAAAAAAA", false},      // 15 bytes
        {"AAAAAAAAAAAAAAAAAAAAAAA=", false},  // 17 bytes
        {"dGhlIHNhbXBsZSBub25jZQ=!", false},  // outside the alphabet
        {"", false},
        {std::string(129, 'A'), false},  // over the length limit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validKey(c.key), c.valid) << c.key;
    }
}

TEST(HandshakeKey, AcceptValueOfTheRfc6455Sample) {
    EXPECT_EQ(acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// ---- readWS ------------------------------------------------------------------------------

struct readCase {
    const char* name;
    byteVector input;
    std::uint8_t opcode = 0;
    byteVector payload;
    std::string error;  // empty: the frame is accepted
};

std::vector<readCase> readCases() {
    std::vector<readCase> cases;
    // RFC 6455 section 5.7: a masked text frame carrying "Hello".
    cases.push_back({"rfc sample",
                     {0x81, 0x85,              // FIN, text; MASK, length 5
                      0x37, 0xfa, 0x21, 0x3d,  // masking key
                      0x7f, 0x9f, 0x4d, 0x51, 0x58},
                     wsText,
                     testguest::toBytes("Hello"),
                     ""});
    cases.push_back({"empty binary", clientFrame(wsBinary, {}), wsBinary, {}, ""});
    // A length that would fit the one-byte form is still accepted in the longer one; the reader
    // does not insist on the shortest encoding.
    cases.push_back({"16-bit form for 5 bytes",
                     clientFrame(wsBinary, repeat(5), {.forceLength16 = true}), wsBinary, repeat(5),
                     ""});
    // Unmasking goes a word at a time: every tail length after whole words must come out.
    for (std::size_t length : {7, 8, 9, 15}) {
        cases.push_back(
            {"short payload", clientFrame(wsBinary, repeat(length)), wsBinary, repeat(length), ""});
    }
    // 126 is the smallest payload that needs the 16-bit length, because the values 126 and 127 in
    // the 7-bit field announce longer forms.
    cases.push_back({"126 bytes", clientFrame(wsBinary, repeat(126)), wsBinary, repeat(126), ""});
    // The largest data payload accepted; the 2049-byte case below is the other side of the same
    // limit.
    cases.push_back(
        {"2048 bytes", clientFrame(wsBinary, repeat(2048)), wsBinary, repeat(2048), ""});
    // Control frames have a lower limit than data frames: 125 bytes pass here and 126 are refused
    // below.
    cases.push_back({"ping of 125", clientFrame(wsPing, repeat(125)), wsPing, repeat(125), ""});
    cases.push_back(
        {"continuation", clientFrame(wsContinuation, repeat(3)), wsContinuation, repeat(3), ""});
    // The reader hands reserved opcodes on unchanged, so judging the opcode is left to its caller.
    cases.push_back({"reserved data opcode", clientFrame(0x3, repeat(1)), 0x3, repeat(1), ""});
    cases.push_back({"reserved control opcode", clientFrame(0xB, repeat(1)), 0xB, repeat(1), ""});

    const std::string flags = "invalid websocket frame flags";
    const std::string budget = "websocket frame budget exceeded";
    cases.push_back({"FIN clear", clientFrame(wsBinary, repeat(4), {.fin = false}), 0, {}, flags});
    // 1, 2 and 4 set one of the three reserved bits each, so a check that missed a single bit
    // would show.
    for (std::uint8_t rsv : {1, 2, 4}) {
        cases.push_back({"RSV bit", clientFrame(wsBinary, repeat(4), {.rsv = rsv}), 0, {}, flags});
    }
    cases.push_back(
        {"unmasked", clientFrame(wsBinary, repeat(4), {.masked = false}), 0, {}, flags});
    // This frame breaks two rules at once; the expected text fixes that the flags are tested
    // before the length form.
    cases.push_back({"flags before length",
                     clientFrame(wsBinary, repeat(4), {.fin = false, .length64 = true}),
                     0,
                     {},
                     flags});
    // The payload is only four bytes, so it is the 64-bit form itself that is refused, not the
    // size.
    cases.push_back({"64-bit length",
                     clientFrame(wsBinary, repeat(4), {.length64 = true}),
                     0,
                     {},
                     "64-bit websocket frame length rejected"});
    cases.push_back({"2049 bytes", clientFrame(wsBinary, repeat(2049)), 0, {}, budget});
    for (std::uint8_t control : {wsClose, wsPing, wsPong}) {
        cases.push_back({"control of 126", clientFrame(control, repeat(126)), 0, {}, budget});
    }
    // The budget is enforced from the header alone: nothing behind it is awaited.
    cases.push_back({"budget from the header", {0x82, 0xFE, 0xFF, 0xFF}, 0, {}, budget});
    cases.push_back({"stream ends in the header", {0x82}, 0, {}, "EOF"});
    // 0x83 announces a masked payload of three bytes; 1 to 4 are the key, and 5 is the only
    // payload byte that arrives.
    cases.push_back({"stream ends in the payload", {0x82, 0x83, 1, 2, 3, 4, 5}, 0, {}, "EOF"});
    return cases;
}

platform::result<wsFrame> readFrom(std::deque<byteVector> chunks) {
    auto stream = std::make_shared<scriptedStream>();
    stream->chunks = std::move(chunks);
    bufferedReader reader(stream, {});
    return readWS(reader);
}

void expectOutcome(const readCase& c, const platform::result<wsFrame>& got,
                   const std::string& how) {
    if (c.error.empty()) {
        ASSERT_TRUE(got.has_value()) << c.name << how << ": " << got.error().text();
        EXPECT_EQ(got->opcode, c.opcode) << c.name << how;
        EXPECT_EQ(got->payload, c.payload) << c.name << how;
    } else {
        ASSERT_FALSE(got.has_value()) << c.name << how;
        EXPECT_EQ(got.error().text(), c.error) << c.name << how;
        // A refused frame is told apart from the connection's own read errors.
        EXPECT_EQ(got.error().kind() == platform::errorKind::refused, c.error != "EOF")
            << c.name << how;
    }
}

TEST(ReadWS, AcceptsAndRefusesFramesWhateverTheReadBoundaries) {
    for (const auto& c : readCases()) {
        expectOutcome(c, readFrom({c.input}), " in one piece");
        for (std::size_t split = 1; split < c.input.size(); ++split) {
            const byteVector head(c.input.begin(), c.input.begin() + static_cast<long>(split));
            const byteVector tail(c.input.begin() + static_cast<long>(split), c.input.end());
            expectOutcome(c, readFrom({head, tail}), " split at " + std::to_string(split));
        }
    }
}

TEST(ReadWS, ReadsFramesBackToBackFromBytesAlreadyBuffered) {
    // Bytes that arrived behind the upgrade request are the reader's first input.
    byteVector pending = clientFrame(wsText, testguest::toBytes("one"));
    const byteVector second = clientFrame(wsBinary, repeat(300));
    pending.insert(pending.end(), second.begin(), second.begin() + 10);
    auto stream = std::make_shared<scriptedStream>();
    stream->chunks = {byteVector(second.begin() + 10, second.end())};
    bufferedReader reader(stream, pending);

    auto first = readWS(reader);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(testguest::toText(first->payload), "one");
    auto next = readWS(reader);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->payload, repeat(300));
    auto end = readWS(reader);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind(), platform::errorKind::endOfStream);
}

// A session reads every message into one frame: a short message after a long one must
// leave nothing of the long one behind.
TEST(ReadWS, AReusedFrameHoldsOnlyTheLatestMessage) {
    byteVector input = clientFrame(wsBinary, repeat(300));
    for (const byteVector& next :
         {clientFrame(wsPing, testguest::toBytes("abc")), clientFrame(wsText, {})}) {
        input.insert(input.end(), next.begin(), next.end());
    }
    auto stream = std::make_shared<scriptedStream>();
    bufferedReader reader(stream, input);
    wsFrame frame;
    ASSERT_FALSE(readWS(reader, frame));
    EXPECT_EQ(frame.payload, repeat(300));
    ASSERT_FALSE(readWS(reader, frame));
    EXPECT_EQ(frame.opcode, wsPing);
    EXPECT_EQ(testguest::toText(frame.payload), "abc");
    ASSERT_FALSE(readWS(reader, frame));
    EXPECT_EQ(frame.opcode, wsText);
    EXPECT_TRUE(frame.payload.empty());
    EXPECT_EQ(readWS(reader, frame).kind(), platform::errorKind::endOfStream);
}

// ---- wsPeer ------------------------------------------------------------------------------

TEST(WsPeer, WritesEachMessageAsOneFrameInOneCall) {
    const struct {
        std::size_t size;
        byteVector header;
    } cases[] = {
        {0, {0x82, 0x00}},
        {125, {0x82, 125}},
        {126, {0x82, 126, 0x00, 126}},
        {65535, {0x82, 126, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        auto stream = std::make_shared<scriptedStream>();
        wsPeer peer(stream);
        const byteVector payload = repeat(c.size, 0x5C);
        const auto before = platform::now();
        ASSERT_FALSE(peer.write(wsBinary, payload)) << c.size;
        const auto after = platform::now();
        ASSERT_EQ(stream->writes.size(), 1u) << c.size;
        byteVector expected = c.header;
        expected.insert(expected.end(), payload.begin(), payload.end());
        EXPECT_EQ(stream->writes[0], expected) << c.size;
        ASSERT_TRUE(stream->writeDeadline.has_value());
        EXPECT_GE(*stream->writeDeadline, before + wsWriteTimeout);
        EXPECT_LE(*stream->writeDeadline, after + wsWriteTimeout);
    }
}

TEST(WsPeer, RefusesOversizedPayloadsAndEveryWriteAfterClose) {
    auto stream = std::make_shared<scriptedStream>();
    wsPeer peer(stream);
    auto tooLarge = peer.write(wsBinary, repeat(65536));
    EXPECT_EQ(tooLarge.text(), "websocket payload too large");

    ASSERT_FALSE(peer.write(wsText, testguest::toBytes("x")));
    EXPECT_EQ(stream->writes, (std::vector<byteVector>{{0x81, 0x01, 'x'}}));

    peer.close();
    peer.close();  // later calls do nothing
    EXPECT_TRUE(stream->closed);
    stream->closed = false;  // so that a write reaching the stream would be recorded
    auto afterClose = peer.write(wsBinary, repeat(1));
    EXPECT_EQ(afterClose.kind(), platform::errorKind::closed);
    EXPECT_EQ(stream->writes.size(), 1u);
    // The size test comes first, whatever the state of the peer.
    EXPECT_EQ(peer.write(wsBinary, repeat(65536)).text(), "websocket payload too large");
}

// A write that runs out of time may have left part of a frame on the stream: the peer gives
// the connection up, so that nothing more is sent after the broken frame and the session's
// reader ends.
TEST(WsPeer, AFailedWriteClosesTheConnection) {
    auto stream = std::make_shared<scriptedStream>();
    stream->failingWrite = 0;
    wsPeer peer(stream);
    EXPECT_EQ(peer.write(wsBinary, repeat(10)).kind(), platform::errorKind::timeout);
    EXPECT_TRUE(stream->closed);
    stream->closed = false;  // so that a write reaching the stream would be recorded
    EXPECT_EQ(peer.write(wsBinary, repeat(10)).kind(), platform::errorKind::closed);
    EXPECT_TRUE(stream->writes.empty());
}

// The frame of one message as the peer writes it.
byteVector serverFrame(std::uint8_t opcode, const byteVector& payload) {
    auto stream = std::make_shared<scriptedStream>();
    wsPeer peer(stream);
    EXPECT_FALSE(peer.write(opcode, payload));
    return stream->writes.at(0);
}

byteVector joined(const std::vector<byteVector>& pieces) {
    byteVector out;
    for (const auto& piece : pieces) {
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

// Gathered frames leave at flush in one call, byte for byte the frames written one by one and
// in the order written; beyond the limit what is gathered goes first, so no write is longer
// than the limit unless one frame is; nothing is gathered once the flush is done.
TEST(WsPeer, GatheredFramesLeaveTogetherInOrderAtFlush) {
    const byteVector a = serverFrame(wsBinary, repeat(60, 1));
    const byteVector b = serverFrame(wsBinary, repeat(1514, 2));
    const byteVector pong = serverFrame(wsPong, repeat(3, 3));
    const byteVector full = serverFrame(wsBinary, repeat(1514, 4));
    const std::size_t fit = wsGatherLimit / full.size();

    auto stream = std::make_shared<scriptedStream>();
    wsPeer peer(stream);
    peer.gather();
    ASSERT_FALSE(peer.flush());  // nothing gathered: nothing written
    EXPECT_TRUE(stream->writes.empty());

    // A lone frame leaves at the flush that follows it.
    peer.gather();
    ASSERT_FALSE(peer.write(wsBinary, repeat(60, 1)));
    EXPECT_TRUE(stream->writes.empty());
    ASSERT_FALSE(peer.flush());
    EXPECT_EQ(stream->writes, (std::vector<byteVector>{a}));

    stream->writes.clear();
    peer.gather();
    ASSERT_FALSE(peer.write(wsBinary, repeat(1514, 2)));
    // Another thread's frame (a relay's reader, say) joins what is gathered, in its place.
    std::thread([&] { EXPECT_FALSE(peer.write(wsPong, repeat(3, 3))); }).join();
    ASSERT_FALSE(peer.write(wsBinary, repeat(60, 1)));
    ASSERT_FALSE(peer.flush());
    EXPECT_EQ(stream->writes, (std::vector<byteVector>{joined({b, pong, a})}));

    stream->writes.clear();
    peer.gather();
    for (std::size_t i = 0; i < fit + 1; ++i) {
        ASSERT_FALSE(peer.write(wsBinary, repeat(1514, 4)));
    }
    ASSERT_EQ(stream->writes.size(), 1u);  // the frame beyond the limit waits for the flush
    EXPECT_EQ(stream->writes[0], joined(std::vector<byteVector>(fit, full)));
    EXPECT_LE(stream->writes[0].size(), wsGatherLimit);
    ASSERT_FALSE(peer.flush());
    EXPECT_EQ(stream->writes.at(1), full);

    stream->writes.clear();
    ASSERT_FALSE(peer.write(wsBinary, repeat(60, 1)));  // not gathering: at once
    EXPECT_EQ(stream->writes, (std::vector<byteVector>{a}));
}

// A gathered write that fails gives the connection up as a single write does: the error
// comes from the call that wrote (the flush, or the write that went beyond the limit), and
// every later call fails as closed without reaching the stream.
TEST(WsPeer, AFailedGatheredWriteClosesTheConnection) {
    const std::size_t fit = wsGatherLimit / serverFrame(wsBinary, repeat(1514)).size();
    for (const bool atLimit : {false, true}) {
        auto stream = std::make_shared<scriptedStream>();
        stream->failingWrite = 0;
        wsPeer peer(stream);
        peer.gather();
        for (std::size_t i = 0; i < (atLimit ? fit : 2); ++i) {
            ASSERT_FALSE(peer.write(wsBinary, repeat(1514))) << atLimit;
        }
        if (atLimit) {
            EXPECT_EQ(peer.write(wsBinary, repeat(1514)).kind(), platform::errorKind::timeout);
            EXPECT_FALSE(peer.flush());  // what was gathered is gone with the connection
        } else {
            EXPECT_EQ(peer.flush().kind(), platform::errorKind::timeout);
        }
        EXPECT_TRUE(stream->closed) << atLimit;
        stream->closed = false;  // so that a write reaching the stream would be recorded
        peer.gather();
        EXPECT_EQ(peer.write(wsBinary, repeat(10)).kind(), platform::errorKind::closed);
        EXPECT_FALSE(peer.flush()) << atLimit;  // nothing was gathered
        EXPECT_EQ(peer.write(wsBinary, repeat(10)).kind(), platform::errorKind::closed);
        EXPECT_TRUE(stream->writes.empty()) << atLimit;
    }
}

}  // namespace
}  // namespace veskar::bridge
