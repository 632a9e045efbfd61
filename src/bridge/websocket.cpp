// WebSocket framing, the handshake's key checks and accept value, and Base64.
#include "bridge/websocket.h"

#include <array>
#include <cstring>
#include <utility>

#include "netcore/text.h"

namespace veskar::bridge {
namespace {

constexpr std::string_view base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of one Base64 character, or -1.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Client frame header (RFC 6455 section 5.2).
constexpr std::uint8_t finBit = 0x80;
constexpr std::uint8_t rsvBits = 0x70;
constexpr std::uint8_t opcodeBits = 0x0F;
constexpr std::uint8_t maskBit = 0x80;
constexpr std::uint8_t lengthBits = 0x7F;
constexpr std::uint8_t length16 = 126;
// The longest length that fits in the length code itself.
constexpr std::size_t longestShortLength = 125;
constexpr std::uint8_t length64 = 127;
constexpr std::size_t maskKeyBytes = 4;
constexpr std::size_t shortHeaderBytes = 2;
constexpr std::size_t longHeaderBytes = 4;

bool isControl(std::uint8_t opcode) {
    return opcode == wsClose || opcode == wsPing || opcode == wsPong;
}

}  // namespace

std::string base64Encode(byteView bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        const std::uint32_t group = (std::uint32_t{bytes.u8(i)} << 16) |
                                    (left > 1 ? std::uint32_t{bytes.u8(i + 1)} << 8 : 0) |
                                    (left > 2 ? std::uint32_t{bytes.u8(i + 2)} : 0);
        out += base64Alphabet[(group >> 18) & 0x3F];
        out += base64Alphabet[(group >> 12) & 0x3F];
        out += left > 1 ? base64Alphabet[(group >> 6) & 0x3F] : '=';
        out += left > 2 ? base64Alphabet[group & 0x3F] : '=';
    }
    return out;
}

std::optional<byteVector> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    byteVector out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::size_t padding = 0;
        if (last && text[i + 3] == '=') {
            padding = text[i + 2] == '=' ? 2 : 1;
        }
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            int value = 0;
            if (j < 4 - padding) {
                value = base64Value(text[i + j]);
                if (value < 0) {
                    return std::nullopt;  // outside the alphabet, or '=' in the middle
                }
            }
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2) {
            out.push_back(static_cast<std::uint8_t>(group >> 8));
        }
        if (padding < 1) {
            out.push_back(static_cast<std::uint8_t>(group));
        }
    }
    return out;
}

bool validKey(std::string_view key) {
    if (key.size() > wsKeyLimit) {
        return false;
    }
    auto decoded = base64Decode(key);
    return decoded && decoded->size() == wsKeyBytes;
}

std::string acceptValue(std::string_view key) {
    std::string input(key);
    input += wsHandshakeGUID;
    const auto digest = platform::sha1(netcore::asBytes(input));
    return base64Encode(byteView(std::span<const std::uint8_t>(digest)));
}

std::string switchingProtocols(std::string_view key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
           "Upgrade\r\nSec-WebSocket-Accept: " +
           acceptValue(key) + "\r\n\r\n";
}

namespace {

// XORs payload byte i with key byte i mod 4. Eight bytes go at a time, with the key laid
// twice over a word (eight is a multiple of four, so every word starts at key byte 0); a
// byte at a time this loop was the single largest cost of a small frame.
void unmask(std::span<std::uint8_t> payload, const std::array<std::uint8_t, maskKeyBytes>& key) {
    constexpr std::size_t word = sizeof(std::uint64_t);
    std::array<std::uint8_t, word> keyBytes{};
    for (std::size_t i = 0; i < word; ++i) {
        keyBytes[i] = key[i % maskKeyBytes];
    }
    std::uint64_t keyWord = 0;
    std::memcpy(&keyWord, keyBytes.data(), word);
    std::size_t i = 0;
    for (; i + word <= payload.size(); i += word) {
        const std::span<std::uint8_t> at = payload.subspan(i, word);
        std::uint64_t value = 0;
        std::memcpy(&value, at.data(), word);
        value ^= keyWord;
        std::memcpy(at.data(), &value, word);
    }
    for (; i < payload.size(); ++i) {
        payload[i] ^= key[i % maskKeyBytes];
    }
}

}  // namespace

platform::result<wsFrame> readWS(bufferedReader& reader) {
    wsFrame frame;
    if (auto err = readWS(reader, frame)) {
        return std::unexpected(err);
    }
    return frame;
}

namespace {

platform::error refused(std::string text) {
    return platform::error(platform::errorKind::refused, std::move(text));
}

}  // namespace

platform::error readWS(bufferedReader& reader, wsFrame& frame) {
    std::array<std::uint8_t, shortHeaderBytes> head{};
    if (auto err = reader.readFull(head)) {
        return err;
    }
    const byteView headView{std::span<const std::uint8_t>(head)};
    const std::uint8_t flags = headView.u8(0);
    const std::uint8_t lengthByte = headView.u8(1);
    // Fragmented messages, extensions and unmasked client frames are not spoken here.
    if ((flags & finBit) == 0 || (flags & rsvBits) != 0 || (lengthByte & maskBit) == 0) {
        return refused("invalid websocket frame flags");
    }
    const std::uint8_t lengthCode = lengthByte & lengthBits;
    if (lengthCode == length64) {
        return refused("64-bit websocket frame length rejected");
    }
    std::size_t length = lengthCode;
    if (lengthCode == length16) {
        std::array<std::uint8_t, 2> extended{};
        if (auto err = reader.readFull(extended)) {
            return err;
        }
        length = byteView(std::span<const std::uint8_t>(extended)).u16(0);
    }
    const std::uint8_t opcode = flags & opcodeBits;
    if (length > wsFrameBudget || (isControl(opcode) && length > wsControlBudget)) {
        return refused("websocket frame budget exceeded");
    }
    std::array<std::uint8_t, maskKeyBytes> mask{};
    if (auto err = reader.readFull(mask)) {
        return err;
    }
    frame.opcode = opcode;
    frame.payload.resize(length);
    if (length > 0) {
        if (auto err = reader.readFull(frame.payload)) {
            return err;
        }
    }
    unmask(frame.payload, mask);
    return {};
}

wsPeer::wsPeer(std::shared_ptr<platform::tcpStream> conn) : conn(std::move(conn)) {}

platform::error wsPeer::write(std::uint8_t opcode, byteView payload) {
    if (payload.size() > wsWriteLimit) {
        return platform::error(platform::errorKind::failed, "websocket payload too large");
    }
    const bool small = payload.size() <= longestShortLength;
    std::array<std::uint8_t, longHeaderBytes> header{};
    byteWriter writer(header);
    writer.u8(0, static_cast<std::uint8_t>(finBit | opcode));
    if (small) {
        writer.u8(1, static_cast<std::uint8_t>(payload.size()));
    } else {
        writer.u8(1, length16);
        writer.u16(2, static_cast<std::uint16_t>(payload.size()));
    }
    const std::span<const std::uint8_t> head(header.data(),
                                             small ? shortHeaderBytes : longHeaderBytes);

    std::lock_guard lock(mu_);
    if (closed_) {
        return platform::error(platform::errorKind::closed, "websocket connection closed");
    }
    if (!gathering_) {
        // Header and payload leave in one call, so that no other writer's frame can come
        // between them.
        return send(head, payload.span());
    }
    if (gathered_.size() + head.size() + payload.size() > wsGatherLimit && !gathered_.empty()) {
        platform::error err = send(gathered_, {});
        gathered_.clear();
        if (err) {
            return err;
        }
    }
    gathered_.insert(gathered_.end(), head.begin(), head.end());
    gathered_.insert(gathered_.end(), payload.span().begin(), payload.span().end());
    return {};
}

void wsPeer::gather() {
    std::lock_guard lock(mu_);
    gathering_ = true;
}

platform::error wsPeer::flush() {
    std::lock_guard lock(mu_);
    gathering_ = false;
    if (gathered_.empty()) {
        return {};
    }
    platform::error err =
        closed_ ? platform::error(platform::errorKind::closed, "websocket connection closed")
                : send(gathered_, {});
    gathered_.clear();
    return err;
}

platform::error wsPeer::send(std::span<const std::uint8_t> head,
                             std::span<const std::uint8_t> body) {
    conn->setWriteDeadline(platform::now() + wsWriteTimeout);
    if (auto err = conn->write(head, body)) {
        // A write that failed or ran out of time may have left part of a frame on the
        // stream, after which the client can parse nothing more; and a client that has
        // stopped reading must hold its gateway for no more than one write deadline. So the
        // connection is closed, which also ends the session's read loop.
        closed_ = true;
        conn->close();
        return err;
    }
    return {};
}

void wsPeer::close() {
    std::lock_guard lock(mu_);
    if (closed_) {
        return;  // closed before, or given up by a failed write
    }
    closed_ = true;
    conn->close();
}

}  // namespace veskar::bridge
