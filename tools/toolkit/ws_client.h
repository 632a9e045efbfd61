// A client of the gateway's WebSocket link, shared by the QEMU link, the load tool and the
// test guest: connects to the gateway, performs the upgrade on /bridge, says hello and then
// exchanges Ethernet frames, one per binary message. Frames it sends are masked as a
// browser's would be; raw bytes can be sent too, to test how the gateway treats broken
// input. Also a minimal HTTP/1.1 response reader for tests of the plain HTTP side.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace veskar::toolkit {

using byteVector = std::vector<std::uint8_t>;

byteVector toBytes(std::string_view text);
std::string toText(const byteVector& bytes);

// A client frame: FIN and the opcode in byte 0 (flags may add RSV bits or clear FIN), the
// shortest length form unless forceLength16, masked with a fixed key unless masked is false.
struct frameOptions {
    bool fin = true;
    std::uint8_t rsv = 0;  // bits 6..4 of byte 0
    bool masked = true;
    bool forceLength16 = false;
    bool length64 = false;  // announce the payload with the 64-bit form
};
byteVector clientFrame(std::uint8_t opcode, const byteVector& payload, frameOptions options = {});

// One HTTP response as read from a connection.
struct httpResponse {
    int status = 0;
    std::string statusLine;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

// Reads from a stream with a carry-over buffer, so that bytes behind one response (a
// WebSocket frame right after the 101, a pipelined answer) are kept for the next read.
class streamReader {
  public:
    explicit streamReader(std::shared_ptr<platform::tcpStream> stream);
    platform::error readFull(std::span<std::uint8_t> out, platform::timePoint deadline);
    // One response: status line, headers and a Content-Length body (if any; none is read
    // when withBody is false, as for the answer to HEAD).
    platform::result<httpResponse> readResponse(platform::timePoint deadline, bool withBody = true);
    // Waits for the peer to close: ok when the stream ends before the deadline with no
    // further bytes.
    platform::error expectEnd(platform::timePoint deadline);
    // The bytes read from the stream and not yet consumed.
    std::span<const std::uint8_t> held() const { return std::span(buffered_).subspan(start_); }

  private:
    // Each read asks for this much, so that one read takes whatever the system holds for a
    // reader that has fallen behind (a window of frames, say).
    static constexpr std::size_t readChunk = 65536;
    platform::error fill(platform::timePoint deadline);
    void consume(std::size_t bytes);
    std::shared_ptr<platform::tcpStream> stream_;
    byteVector buffered_;
    std::size_t start_ = 0;  // buffered_ before it is consumed
    byteVector chunk_;       // what one read lands in
};

// Opens a plain connection to 127.0.0.1:port.
platform::result<std::shared_ptr<platform::tcpStream>> connectLoopback(std::uint16_t port);

class wsClient {
  public:
    struct message {
        std::uint8_t opcode = 0;
        byteVector payload;
    };

    // Connects, sends the upgrade request for path with a random key (and behind it, in the
    // same write, any extra bytes) and checks the 101 answer and its accept value.
    static platform::result<std::unique_ptr<wsClient>> connect(std::uint16_t port,
                                                               std::string_view path = "/bridge",
                                                               const byteVector& extra = {});
    // The same to a gateway at any IPv4 address (the QEMU link's case).
    static platform::result<std::unique_ptr<wsClient>> connect(const platform::ipv4Address& address,
                                                               std::uint16_t port,
                                                               std::string_view path,
                                                               const byteVector& extra = {});

    // The upgrade over a stream already open (a TLS stream, say); host is the Host header.
    static platform::result<std::unique_ptr<wsClient>> upgrade(
        std::shared_ptr<platform::tcpStream> stream, std::string_view host,
        std::string_view path = "/bridge", const byteVector& extra = {});

    platform::error send(std::uint8_t opcode, const byteVector& payload, frameOptions options = {});
    platform::error sendRaw(const byteVector& bytes);

    // The next server frame. Server frames must be final and unmasked.
    platform::result<message> receive(platform::timePoint deadline);
    // Waits for the gateway to close the connection without sending anything more.
    platform::error expectClosed(platform::timePoint deadline);

    platform::error hello(std::string_view token);
    // A hello with more members behind the token: members is JSON text such as
    // "\"name\":\"value\"", put after a comma.
    platform::error hello(std::string_view token, std::string_view members);
    // The ready message's text.
    platform::result<std::string> waitReady(platform::timePoint deadline);
    // Upgrade, hello and ready in one step.
    static platform::result<std::unique_ptr<wsClient>> open(std::uint16_t port,
                                                            std::string_view token);
    // The same with more members in the hello; the ready message's text in ready.
    static platform::result<std::unique_ptr<wsClient>> open(std::uint16_t port,
                                                            std::string_view token,
                                                            std::string_view members,
                                                            std::string* ready);

    // One Ethernet frame each way.
    platform::error sendFrame(const byteVector& ethernet);
    platform::result<byteVector> receiveFrame(platform::timePoint deadline);
    // The next frame as receiveFrame gives it, but only from bytes that have arrived already:
    // none, without waiting, when they end before a whole message does. A caller that has
    // one frame at hand gathers the ones right behind it this way.
    platform::result<std::optional<byteVector>> takeBufferedFrame();

    void close();
    ~wsClient();

    const std::shared_ptr<platform::tcpStream> stream;

  private:
    explicit wsClient(std::shared_ptr<platform::tcpStream> stream);
    // Whether the bytes held make up a whole message (or a header that receive refuses), so
    // that receive takes it without reading.
    bool messageHeld() const;
    // A received message as receiveFrame passes it on: the frame of a binary message, none
    // for a control message (a ping answered), an error for anything else.
    platform::result<std::optional<byteVector>> frameOf(message reply);
    streamReader reader_;
    std::mutex sending_;  // one writer at a time
};

}  // namespace veskar::toolkit
