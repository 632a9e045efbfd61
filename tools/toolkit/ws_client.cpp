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
constexpr auto handshakeTimeout = std::chrono::seconds(10);
constexpr std::array<std::uint8_t, 4> fixedMask{0x37, 0xFA, 0x21, 0x3D};

// Bounds on what a server may make this client hold, far above anything the gateway sends
// (its answers are a few hundred bytes, its messages at most one Ethernet frame), so that a
// server that is not the gateway, or a broken one, meets an error instead of taking memory.
constexpr std::size_t longestResponseHead = 64 * 1024;
constexpr std::uint64_t longestResponseBody = 1024 * 1024;
constexpr std::uint64_t longestMessage = 1024 * 1024;

// A decimal number that is the whole of text, or none.
std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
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

byteVector clientFrame(std::uint8_t opcode, const byteVector& payload, frameOptions options) {
    byteVector out;
    out.push_back(static_cast<std::uint8_t>((options.fin ? 0x80 : 0) | ((options.rsv & 7) << 4) |
                                            (opcode & 0x0F)));
    const std::uint8_t maskBit = options.masked ? 0x80 : 0;
    const std::size_t size = payload.size();
    if (options.length64) {
        out.push_back(maskBit | 127);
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
        out.push_back(options.masked ? payload[i] ^ fixedMask[i % 4] : payload[i]);
    }
    return out;
}

// ---- streamReader ------------------------------------------------------------------------

streamReader::streamReader(std::shared_ptr<platform::tcpStream> stream)
    : stream_(std::move(stream)) {}

error streamReader::fill(platform::timePoint deadline) {
    std::array<std::uint8_t, 4096> chunk{};
    stream_->setReadDeadline(deadline);
    auto got = stream_->read(chunk);
    if (!got) {
        return got.error();
    }
    buffered_.insert(buffered_.end(), chunk.begin(), chunk.begin() + *got);
    return {};
}

error streamReader::readFull(std::span<std::uint8_t> out, platform::timePoint deadline) {
    while (buffered_.size() < out.size()) {
        if (auto err = fill(deadline)) {
            return err;
        }
    }
    std::copy_n(buffered_.begin(), out.size(), out.begin());
    buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<long>(out.size()));
    return {};
}

platform::result<httpResponse> streamReader::readResponse(platform::timePoint deadline,
                                                          bool withBody) {
    static constexpr std::string_view headEnd = "\r\n\r\n";
    for (;;) {
        auto at = std::search(buffered_.begin(), buffered_.end(), headEnd.begin(), headEnd.end());
        if (at != buffered_.end()) {
            const std::string head(buffered_.begin(), at);
            buffered_.erase(buffered_.begin(), at + 4);
            httpResponse response;
            std::size_t lineEnd = head.find("\r\n");
            response.statusLine = head.substr(0, lineEnd);
            const auto status = response.statusLine.size() >= 12
                                    ? decimal(std::string_view(response.statusLine).substr(9, 3))
                                    : std::nullopt;
            if (!status || response.statusLine.rfind("HTTP/1.1 ", 0) != 0 ||
                (response.statusLine.size() > 12 && response.statusLine[12] != ' ')) {
                return platform::fail(errorKind::failed, "bad status line: " + response.statusLine);
            }
            response.status = static_cast<int>(*status);
            while (lineEnd != std::string::npos) {
                const std::size_t next = head.find("\r\n", lineEnd + 2);
                const std::string line = head.substr(lineEnd + 2, next - lineEnd - 2);
                const auto colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string value = line.substr(colon + 1);
                    value.erase(0, value.find_first_not_of(' '));
                    response.headers[netcore::asciiLower(line.substr(0, colon))] = value;
                }
                lineEnd = next;
            }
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
        if (buffered_.size() > longestResponseHead) {
            return platform::fail(errorKind::failed, "response header too long");
        }
        if (auto err = fill(deadline)) {
            return std::unexpected(err);
        }
    }
}

error streamReader::expectEnd(platform::timePoint deadline) {
    if (!buffered_.empty()) {
        return error(errorKind::failed, "unexpected bytes before the end of the stream");
    }
    auto err = fill(deadline);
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
    std::unique_ptr<wsClient> client(new wsClient(std::move(stream)));
    byteVector bytes = toBytes(request);
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    if (auto err = client->sendRaw(bytes)) {
        return std::unexpected(err);
    }
    auto response = client->reader_.readResponse(platform::now() + handshakeTimeout);
    if (!response) {
        return std::unexpected(response.error());
    }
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
    stream->setWriteDeadline(platform::now() + std::chrono::seconds(10));
    return stream->write(bytes);
}

platform::result<wsClient::message> wsClient::receive(platform::timePoint deadline) {
    std::array<std::uint8_t, 2> head{};
    if (auto err = reader_.readFull(head, deadline)) {
        return std::unexpected(err);
    }
    if ((head[0] & 0xF0) != 0x80 || (head[1] & 0x80) != 0) {
        return platform::fail(errorKind::failed, "server frame not final or masked");
    }
    std::uint64_t length = head[1] & 0x7F;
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

error wsClient::hello(std::string_view token) {
    return send(0x1, toBytes(R"({"token":")" + std::string(token) + R"("})"));
}

error wsClient::hello(std::string_view token, std::string_view members) {
    return send(
        0x1, toBytes(R"({"token":")" + std::string(token) + R"(",)" + std::string(members) + "}"));
}

platform::result<std::string> wsClient::waitReady(platform::timePoint deadline) {
    auto reply = receive(deadline);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    const std::string text = toText(reply->payload);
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

platform::result<byteVector> wsClient::receiveFrame(platform::timePoint deadline) {
    constexpr std::uint8_t binary = 0x2, ping = 0x9, pong = 0xA;
    for (;;) {
        auto reply = receive(deadline);
        if (!reply) {
            return std::unexpected(reply.error());
        }
        // A ping is answered with its payload, as RFC 6455 asks; a pong answers nothing.
        if (reply->opcode == ping) {
            if (auto err = send(pong, reply->payload)) {
                return std::unexpected(err);
            }
            continue;
        }
        if (reply->opcode == pong) {
            continue;
        }
        if (reply->opcode != binary) {
            return platform::fail(errorKind::failed, "not a binary message");
        }
        return std::move(reply->payload);
    }
}

void wsClient::close() {
    stream->close();
}

}  // namespace veskar::toolkit
