// The WebSocket framing the gateway speaks (RFC 6455 base framing only): client frames are
// unfragmented, masked and small; server frames are unfragmented and unmasked. Also the
// opening handshake's key checks and accept value, and standard Base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/http_server.h"
#include "netcore/bytes.h"
#include "platform/platform.h"

namespace veskar::bridge {

using netcore::byteVector;
using netcore::byteView;
using netcore::byteWriter;

inline constexpr std::uint8_t wsContinuation = 0x0;
inline constexpr std::uint8_t wsText = 0x1;
inline constexpr std::uint8_t wsBinary = 0x2;
inline constexpr std::uint8_t wsClose = 0x8;
inline constexpr std::uint8_t wsPing = 0x9;
inline constexpr std::uint8_t wsPong = 0xA;

// Longest payload of any frame read: every Ethernet frame fits, and it bounds what one frame
// can make the process allocate.
inline constexpr std::size_t wsFrameBudget = 2048;
// Control frames carry at most this much (RFC 6455 section 5.5).
inline constexpr std::size_t wsControlBudget = 125;
// Longest payload written: the 16-bit length form is the longest one the writer builds.
inline constexpr std::size_t wsWriteLimit = 65535;
inline constexpr auto wsWriteTimeout = std::chrono::seconds(5);
// Most bytes of frames that a peer gathers before they leave in one write: a whole window of
// the windowed TCP (64 KiB of segments) with its headers.
inline constexpr std::size_t wsGatherLimit = 96 * 1024;

inline constexpr std::size_t wsKeyLimit = 128;
inline constexpr std::size_t wsKeyBytes = 16;
inline constexpr std::string_view wsHandshakeGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Standard alphabet with padding.
std::string base64Encode(byteView bytes);
// Strict about the alphabet and padding: the length must be a multiple of four and '='
// may appear only as the last one or two characters. None when the text is not Base64.
std::optional<byteVector> base64Decode(std::string_view text);

// Whether a Sec-WebSocket-Key value is acceptable: at most 128 bytes, Base64 of exactly
// 16 bytes.
bool validKey(std::string_view key);
// The Sec-WebSocket-Accept value for a key, exactly as received.
std::string acceptValue(std::string_view key);
// The whole 101 answer that completes the handshake for a key.
std::string switchingProtocols(std::string_view key);

struct wsFrame {
    std::uint8_t opcode = 0;
    byteVector payload;  // unmasked
};

// Reads exactly one client frame. Read errors are returned unchanged; a frame this side
// does not accept is an error of kind refused, which tells it apart from them: fragmented,
// extended or unmasked frames, the 64-bit length form, and payloads over the budget.
platform::result<wsFrame> readWS(bufferedReader& reader);
// The same into a frame that is used again and again: its payload keeps its storage, so a
// session reading one frame after another does not allocate for each of them.
platform::error readWS(bufferedReader& reader, wsFrame& frame);

// The writing side of one WebSocket connection, shared by the session and by every thread
// that sends frames to the guest. Each message is one frame written whole under mu, so
// messages from different writers never interleave: with one write call each, or, between
// gather() and flush(), gathered and written together.
class wsPeer {
  public:
    explicit wsPeer(std::shared_ptr<platform::tcpStream> conn);

    // Sends one unfragmented frame, bounded by the write deadline. While gathering, the frame
    // is added to what flush() writes instead (after what is gathered is written first when
    // the frame would take it beyond wsGatherLimit), and a write that failed shows at a later
    // call.
    platform::error write(std::uint8_t opcode, byteView payload);
    // Frames written from now until flush(), from any thread, are gathered in the order of
    // the calls. The caller flushes as soon as the frames that belong together are written
    // (those the gateway sends for one message from the guest): a frame is never held to
    // wait for others.
    void gather();
    // Writes what was gathered, in one call, bounded by the write deadline, and ends the
    // gathering.
    platform::error flush();
    // Marks the peer closed (later writes fail at once) and closes the connection. Waits
    // for a write in progress. Does nothing once the peer is closed.
    void close();

    const std::shared_ptr<platform::tcpStream> conn;

  private:
    // With mu held: writes bytes (the gathered frames, or one frame's header and payload),
    // giving the connection up when that fails.
    platform::error send(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);

    std::mutex mu_;
    bool closed_ = false;     // by close() or by a failed write; guarded by mu
    bool gathering_ = false;  // guarded by mu, as is gathered_
    byteVector gathered_;
};

}  // namespace veskar::bridge
