// The gateway's WebSocket client and a minimal HTTP response reader. The handshake's key
// and accept value come from the gateway's own routines, which their tests check against
// the RFC 6455 sample.
#include "toolkit/ws_client.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "bridge/websocket.h"
#include "netcore/text.h"

namespace veskar::toolkit {
namespace {

using platform::error;
using platform::errorKind;

constexpr auto connectTimeout = std::chrono::seconds(5);
// This limit is started afresh for each wait: once for the 101 answer and, in open, once more for
// the ready message.
constexpr auto handshakeTimeout = std::chrono::seconds(10);
// The key travels in each masked frame, so the receiver can undo any value; a constant one makes
// the same payload give the same bytes every time.
constexpr std::array<std::uint8_t, 4> fixedMask{0x37, 0xFA, 0x21, 0x3D};

// Bounds on what a server may make this client hold, far above anything the gateway sends
// (its answers are a few hundred bytes, its messages at most one Ethernet frame), so that a
// server that is not the gateway, or a broken one, meets an error instead of taking memory.
constexpr std::size_t longestResponseHead = 64 * 1024;
constexpr std::uint64_t longestResponseBody = 1024 * 1024;
// Both receive and messageHeld test against this bound and have to agree, because a message that
// messageHeld reports must be taken or refused by receive without another read.
constexpr std::uint64_t longestMessage = 1024 * 1024;

// A decimal number that is the whole of text, or none.
std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    // from_chars skips no blanks and accepts no plus sign, and for an unsigned value no minus sign
    // either. A number too large for 64 bits comes back in ec, and "12a" stops with end before the
    // last character, so both give none.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

byteVector toBytes(std::string_view text) {
    return byteVector(text.begin(), text.end());
}

std::string toText(const byteVector& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Builds header, length, mask key and payload in wire order. With the default options, opcode 1
// and the payload "hi" give 81 82, then the key 37 FA 21 3D, then 5F 93 (0x68 ^ 0x37 and 0x69 ^
// 0xFA).
byteVector clientFrame(std::uint8_t opcode, const byteVector& payload, frameOptions options) {
    byteVector out;
    // Both fields are cut to their width so that neither spills into its neighbour: rsv 4 sets bit
    // 0x40, and an opcode above 15 loses its upper bits.
    out.push_back(static_cast<std::uint8_t>((options.fin ? 0x80 : 0) | ((options.rsv & 7) << 4) |
                                            (opcode & 0x0F)));
    const std::uint8_t maskBit = options.masked ? 0x80 : 0;
    const std::size_t size = payload.size();
    // length64 is tested first, so it wins over forceLength16 and applies even to a payload that
    // would fit a shorter form.
    if (options.length64) {
        out.push_back(maskBit | 127);
        // The most significant byte goes first: a size of 300 gives six zero bytes, then 01 2C.
        // The size is widened before the shift because shifting a 32-bit size_t by 56 would be
        // undefined.
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(std::uint64_t{size} >> shift));
        }
    } else if (size < 126 && !options.forceLength16) {
        out.push_back(static_cast<std::uint8_t>(maskBit | size));
    } else {
        out.push_back(maskBit | 126);
        out.push_back(static_cast<std::uint8_t>(size >> 8));
        out.push_back(static_cast<std::uint8_t>(size));
    }
    if (options.masked) {
        out.insert(out.end(), fixedMask.begin(), fixedMask.end());
    }
    for (std::size_t i = 0; i < size; ++i) {
        // The mask index counts from the first payload byte, not from the start of the frame, so
        // the header stays readable.
        out.push_back(options.masked ? payload[i] ^ fixedMask[i % 4] : payload[i]);
    }
    return out;
}

// ---- streamReader ------------------------------------------------------------------------

streamReader::streamReader(std::shared_ptr<platform::tcpStream> stream)
    : stream_(std::move(stream)) {}

// Does one read and appends what arrived; an empty error means success. The erase and the insert
// move the buffer, so a span taken from held() must not be used after this call.
error streamReader::fill(platform::timePoint deadline) {
    // What has been consumed goes first, so the buffer holds at most one read beyond the
    // part of a message still waited for.
    buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<long>(start_));
    start_ = 0;
    chunk_.resize(readChunk);
    stream_->setReadDeadline(deadline);
    auto got = stream_->read(chunk_);
    if (!got) {
        return got.error();
    }
    // Only the bytes of this read are taken; the rest of chunk_ may still hold data from an
    // earlier, longer read.
    buffered_.insert(buffered_.end(), chunk_.begin(), chunk_.begin() + static_cast<long>(*got));
    return {};
}

// Advances the start instead of moving bytes, which leaves the shifting to the next fill. The
// count must not exceed what held() returns, or start_ would pass the end of the buffer.
void streamReader::consume(std::size_t bytes) {
    start_ += bytes;
    if (start_ == buffered_.size()) {
        buffered_.clear();
        start_ = 0;
    }
}

// Takes all of out or nothing: when a fill fails, the bytes already gathered stay held for the
// next call. An empty out returns at once without touching the stream, which is how a message
// without payload is read.
error streamReader::readFull(std::span<std::uint8_t> out, platform::timePoint deadline) {
    while (held().size() < out.size()) {
        if (auto err = fill(deadline)) {
            return err;
        }
    }
    std::copy_n(held().begin(), out.size(), out.begin());
    consume(out.size());
    return {};
}

platform::result<httpResponse> streamReader::readResponse(platform::timePoint deadline,
                                                          bool withBody) {
    static constexpr std::string_view headEnd = "\r\n\r\n";
    for (;;) {
        const auto bytes = held();
        // The search starts over after each fill, since the blank line that ends the head may be
        // split between two reads.
        auto at = std::search(bytes.begin(), bytes.end(), headEnd.begin(), headEnd.end());
        if (at != bytes.end()) {
            // The head is copied out before consume, which may clear the buffer that the iterators
            // point into.
            const std::string head(bytes.begin(), at);
            consume(static_cast<std::size_t>(at - bytes.begin()) + headEnd.size());
            httpResponse response;
            std::size_t lineEnd = head.find("\r\n");
            response.statusLine = head.substr(0, lineEnd);
            // In "HTTP/1.1 200 OK" the code stands at characters 9 to 11. The length test keeps
            // substr from throwing on a shorter line.
            const auto status = response.statusLine.size() >= 12
                                    ? decimal(std::string_view(response.statusLine).substr(9, 3))
                                    : std::nullopt;
            if (!status || response.statusLine.rfind("HTTP/1.1 ", 0) != 0 ||
                (response.statusLine.size() > 12 && response.statusLine[12] != ' ')) {
                return platform::fail(errorKind::failed, "bad status line: " + response.statusLine);
            }
            response.status = static_cast<int>(*status);
            // lineEnd stands on the line break in front of the next header. On the last header
            // next is npos, and substr clips the resulting huge count to the end of the head. A
            // head with only a status line skips the loop.
            while (lineEnd != std::string::npos) {
                const std::size_t next = head.find("\r\n", lineEnd + 2);
                const std::string line = head.substr(lineEnd + 2, next - lineEnd - 2);
                const auto colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string value = line.substr(colon + 1);
                    // A value of nothing but spaces makes the search return npos, and the erase
                    // then empties it.
                    value.erase(0, value.find_first_not_of(' '));
                    // A repeated header overwrites the earlier value, so the last one counts.
                    response.headers[netcore::asciiLower(line.substr(0, colon))] = value;
                }
                lineEnd = next;
            }
            // The length is ignored when withBody is false, because the answer to HEAD may
            // announce a body that never comes and waiting for it would run into the deadline.
            // Without the header, the body stays empty and any bytes behind the head remain held.
            if (auto length = response.headers.find("content-length");
                withBody && length != response.headers.end()) {
                const auto size = decimal(length->second);
                if (!size || *size > longestResponseBody) {
                    return platform::fail(errorKind::failed,
                                          "unusable Content-Length: " + length->second);
                }
                byteVector body(*size);
                if (auto err = readFull(body, deadline)) {
                    return std::unexpected(err);
                }
                response.body = toText(body);
            }
            return response;
        }
        // Tested only while the end of the head is still missing, and before the next read, so a
        // head may exceed the bound by up to one read and still be accepted.
        if (held().size() > longestResponseHead) {
            return platform::fail(errorKind::failed, "response header too long");
        }
        if (auto err = fill(deadline)) {
            return std::unexpected(err);
        }
    }
}

error streamReader::expectEnd(platform::timePoint deadline) {
    if (!held().empty()) {
        return error(errorKind::failed, "unexpected bytes before the end of the stream");
    }
    auto err = fill(deadline);
    // A reset counts as an end too: TCP may send one instead of an orderly close when the peer
    // closes with unread data. It is recognised by its error text, so this depends on that
    // wording.
    if (err.kind() == errorKind::endOfStream ||
        (err.kind() == errorKind::failed && err.text().find("reset") != std::string::npos)) {
        return {};
    }
    if (!err) {
        return error(errorKind::failed, "unexpected bytes before the end of the stream");
    }
    return err;
}

platform::result<std::shared_ptr<platform::tcpStream>> connectLoopback(std::uint16_t port) {
    return platform::connectTCP(platform::ipv4Address{127, 0, 0, 1}, port, connectTimeout);
}

// ---- wsClient ----------------------------------------------------------------------------

wsClient::wsClient(std::shared_ptr<platform::tcpStream> stream)
    : stream(std::move(stream)), reader_(this->stream) {}

// Closes the stream even if others still share it through the public member, so a holder of that
// pointer must not expect it to outlive the client.
wsClient::~wsClient() {
    close();
}

platform::result<std::unique_ptr<wsClient>> wsClient::connect(std::uint16_t port,
                                                              std::string_view path,
                                                              const byteVector& extra) {
    return connect(platform::ipv4Address{127, 0, 0, 1}, port, path, extra);
}

platform::result<std::unique_ptr<wsClient>> wsClient::connect(const platform::ipv4Address& address,
                                                              std::uint16_t port,
                                                              std::string_view path,
                                                              const byteVector& extra) {
    auto stream = platform::connectTCP(address, port, connectTimeout);
    if (!stream) {
        return std::unexpected(stream.error());
    }
    return upgrade(std::move(*stream), netcore::dotted(address), path, extra);
}

platform::result<std::unique_ptr<wsClient>> wsClient::upgrade(
    std::shared_ptr<platform::tcpStream> stream, std::string_view host, std::string_view path,
    const byteVector& extra) {
    std::array<std::uint8_t, 16> nonce{};
    if (auto err = platform::secureRandom(nonce)) {
        return std::unexpected(err);
    }
    const std::string key = bridge::base64Encode(netcore::byteView(nonce));
    const std::string request = "GET " + std::string(path) +
                                " HTTP/1.1\r\nHost: " + std::string(host) +
                                "\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: " +
                                key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // The client takes the stream before anything is sent, so each error return below destroys it
    // and thereby closes the connection.
    std::unique_ptr<wsClient> client(new wsClient(std::move(stream)));
    byteVector bytes = toBytes(request);
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    if (auto err = client->sendRaw(bytes)) {
        return std::unexpected(err);
    }
    // Read through the client's own reader, so that frames arriving right behind the 101 stay
    // buffered for the first receive.
    auto response = client->reader_.readResponse(platform::now() + handshakeTimeout);
    if (!response) {
        return std::unexpected(response.error());
    }
    // The accept value is derived from this request's random key, which ties the answer to this
    // handshake. An absent header reads as an empty string through operator[] and is compared like
    // any other value.
    if (response->status != 101 ||
        response->headers["sec-websocket-accept"] != bridge::acceptValue(key)) {
        return platform::fail(errorKind::failed, "upgrade refused: " + response->statusLine);
    }
    return client;
}

error wsClient::send(std::uint8_t opcode, const byteVector& payload, frameOptions options) {
    return sendRaw(clientFrame(opcode, payload, options));
}

error wsClient::sendRaw(const byteVector& bytes) {
    // One frame, one write: the pongs of the receiving thread never split another's frame.
    std::lock_guard lock(sending_);
    // The deadline belongs to the stream, not to the call, so it is set under the lock, where no
    // other sender can change it before this write.
    stream->setWriteDeadline(platform::now() + std::chrono::seconds(10));
    return stream->write(bytes);
}

// Takes no lock, so only one thread may receive at a time. A deadline that passes before two bytes
// have arrived consumes nothing and the call can be repeated; once the header is taken, a failure
// leaves the reader inside the frame.
platform::result<wsClient::message> wsClient::receive(platform::timePoint deadline) {
    std::array<std::uint8_t, 2> head{};
    if (auto err = reader_.readFull(head, deadline)) {
        return std::unexpected(err);
    }
    // The first test demands FIN set and all three RSV bits clear: 0x82 passes, while 0x02 and
    // 0xC2 are refused. The opcode is left for the caller to judge.
    if ((head[0] & 0xF0) != 0x80 || (head[1] & 0x80) != 0) {
        return platform::fail(errorKind::failed, "server frame not final or masked");
    }
    std::uint64_t length = head[1] & 0x7F;
    // 126 and 127 are markers, not lengths: the real one follows in 2 or 8 bytes, most significant
    // first. The bytes 7E 05 DC announce 1500.
    if (length >= 126) {
        std::array<std::uint8_t, 8> extended{};
        const std::size_t bytes = length == 126 ? 2 : 8;
        if (auto err = reader_.readFull(std::span(extended.data(), bytes), deadline)) {
            return std::unexpected(err);
        }
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            length = (length << 8) | extended[i];
        }
    }
    // Checked before the resize, so an announced length alone cannot claim the memory.
    if (length > longestMessage) {
        return platform::fail(errorKind::failed,
                              "server message of " + std::to_string(length) + " bytes");
    }
    message out;
    out.opcode = head[0] & 0x0F;
    out.payload.resize(static_cast<std::size_t>(length));
    if (auto err = reader_.readFull(out.payload, deadline)) {
        return std::unexpected(err);
    }
    return out;
}

error wsClient::expectClosed(platform::timePoint deadline) {
    return reader_.expectEnd(deadline);
}

// The token goes between the quotes as given, so it must be text that needs no JSON escaping.
error wsClient::hello(std::string_view token) {
    return send(0x1, toBytes(R"({"token":")" + std::string(token) + R"("})"));
}

// The comma is written unconditionally, so members must not be empty.
error wsClient::hello(std::string_view token, std::string_view members) {
    return send(
        0x1, toBytes(R"({"token":")" + std::string(token) + R"(",)" + std::string(members) + "}"));
}

// Looks at the very next message only; even a ping arriving first is an error here, unlike in
// receiveFrame.
platform::result<std::string> wsClient::waitReady(platform::timePoint deadline) {
    auto reply = receive(deadline);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    const std::string text = toText(reply->payload);
    // The match is on exact characters, without a space after the colon.
    if (reply->opcode != 0x1 || text.find(R"("type":"ready")") == std::string::npos) {
        return platform::fail(errorKind::failed, "not a ready message: " + text);
    }
    return text;
}

platform::result<std::unique_ptr<wsClient>> wsClient::open(std::uint16_t port,
                                                           std::string_view token,
                                                           std::string_view members,
                                                           std::string* ready) {
    auto client = connect(port);
    if (!client) {
        return client;
    }
    if (auto err = (*client)->hello(token, members)) {
        return std::unexpected(err);
    }
    auto answer = (*client)->waitReady(platform::now() + handshakeTimeout);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    // The pointer may be null, and the text is written only after every step has succeeded.
    if (ready) {
        *ready = *answer;
    }
    return client;
}

platform::result<std::unique_ptr<wsClient>> wsClient::open(std::uint16_t port,
                                                           std::string_view token) {
    auto client = connect(port);
    if (!client) {
        return client;
    }
    if (auto err = (*client)->hello(token)) {
        return std::unexpected(err);
    }
    if (auto ready = (*client)->waitReady(platform::now() + handshakeTimeout); !ready) {
        return std::unexpected(ready.error());
    }
    return client;
}

error wsClient::sendFrame(const byteVector& ethernet) {
    return send(0x2, ethernet);
}

// The result has three outcomes: an error, an empty optional for a control message, or a frame. A
// binary message without payload still counts as a frame, since the optional then holds an empty
// vector.
platform::result<std::optional<byteVector>> wsClient::frameOf(message reply) {
    constexpr std::uint8_t binary = 0x2, ping = 0x9, pong = 0xA;
    // A ping is answered with its payload, as RFC 6455 asks; a pong answers nothing.
    if (reply.opcode == ping) {
        // The pong goes through send, and so takes the same lock as frames sent from other
        // threads.
        if (auto err = send(pong, reply.payload)) {
            return std::unexpected(err);
        }
        return std::nullopt;
    }
    if (reply.opcode == pong) {
        return std::nullopt;
    }
    // Text and close messages end up here as well.
    if (reply.opcode != binary) {
        return platform::fail(errorKind::failed, "not a binary message");
    }
    return std::move(reply.payload);
}

// The deadline is one fixed moment for the whole loop, so pings and pongs in between do not extend
// the wait.
platform::result<byteVector> wsClient::receiveFrame(platform::timePoint deadline) {
    for (;;) {
        auto reply = receive(deadline);
        if (!reply) {
            return std::unexpected(reply.error());
        }
        auto frame = frameOf(std::move(*reply));
        if (!frame) {
            return std::unexpected(frame.error());
        }
        if (*frame) {
            return std::move(**frame);
        }
    }
}

// Parses the header as receive does, but without consuming it; the two must be changed together.
// If this reported a message too early, receive would have to read from the stream.
bool wsClient::messageHeld() const {
    const auto bytes = reader_.held();
    constexpr std::size_t head = 2;
    if (bytes.size() < head) {
        return false;
    }
    const std::uint8_t code = bytes[1] & 0x7F;
    // Reported as held so that receive is called and returns the error, instead of the bad header
    // sitting unnoticed in the buffer.
    if ((bytes[0] & 0xF0) != 0x80 || (bytes[1] & 0x80) != 0) {
        return true;  // refused from its first two bytes
    }
    const std::size_t extended = code == 127 ? 8 : code == 126 ? 2 : 0;
    // Passing this test also keeps the subtraction in the last line from wrapping. A 1500-byte
    // payload has code 126 and 2 extended bytes, so 1504 bytes must be held in all.
    if (bytes.size() < head + extended) {
        return false;
    }
    std::uint64_t length = code;
    if (extended != 0) {
        length = 0;
        for (std::size_t i = 0; i < extended; ++i) {
            length = (length << 8) | bytes[head + i];
        }
    }
    // A length beyond the bound is refused once the header is read.
    return length > longestMessage || bytes.size() - head - extended >= length;
}

// Never reads from the stream, but may write to it, since a held ping is answered on the way to
// the next frame.
platform::result<std::optional<byteVector>> wsClient::takeBufferedFrame() {
    while (messageHeld()) {
        // Everything receive needs is held, so its deadline never comes into play.
        auto reply = receive(platform::now());
        if (!reply) {
            return std::unexpected(reply.error());
        }
        auto frame = frameOf(std::move(*reply));
        // Errors and frames are passed on as they are; only a control message continues the loop.
        if (!frame || *frame) {
            return frame;
        }
    }
    // A success holding no frame, distinct from an error. An incomplete message stays buffered for
    // a later call.
    return std::nullopt;
}

// The destructor calls this again, so after an explicit close the stream is closed a second time.
void wsClient::close() {
    stream->close();
}

}  // namespace veskar::toolkit
