// A client of the gateway's WebSocket link, shared by the QEMU link, the load tool and the
// test guest: connects to the gateway, performs the upgrade on /bridge, says hello and then
// exchanges Ethernet frames, one per binary message. Frames it sends are masked as a
// browser's would be; raw bytes can be sent too, to test how the gateway treats broken
// input. Also a minimal HTTP/1.1 response reader for tests of the plain HTTP side.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace veskar::toolkit {

using Bytes = std::vector<std::uint8_t>;

Bytes toBytes(std::string_view text);
std::string toText(const Bytes& bytes);

// A client frame: FIN and the opcode in byte 0 (flags may add RSV bits or clear FIN), the
// shortest length form unless forceLength16, masked with a fixed key unless masked is false.
struct frameOptions {
    bool fin = true;
    std::uint8_t rsv = 0;  // bits 6..4 of byte 0
    bool masked = true;
    bool forceLength16 = false;
    bool length64 = false;  // announce the payload with the 64-bit form
};
Bytes clientFrame(std::uint8_t opcode, const Bytes& payload, frameOptions options = {});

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
    explicit streamReader(std::shared_ptr<platform::TcpStream> stream);
    platform::Error readFull(std::span<std::uint8_t> out, platform::TimePoint deadline);
    // One response: status line, headers and a Content-Length body (if any; none is read
    // when withBody is false, as for the answer to HEAD).
    platform::Result<httpResponse> readResponse(platform::TimePoint deadline, bool withBody = true);
    // Waits for the peer to close: ok when the stream ends before the deadline with no
    // further bytes.
    platform::Error expectEnd(platform::TimePoint deadline);

  private:
    platform::Error fill(platform::TimePoint deadline);
    std::shared_ptr<platform::TcpStream> stream_;
    Bytes buffered_;
};

// Opens a plain connection to 127.0.0.1:port.
platform::Result<std::shared_ptr<platform::TcpStream>> connectLoopback(std::uint16_t port);

class wsClient {
  public:
    struct message {
        std::uint8_t opcode = 0;
        Bytes payload;
    };

    // Connects, sends the upgrade request for path with a random key (and behind it, in the
    // same write, any extra bytes) and checks the 101 answer and its accept value.
    static platform::Result<std::unique_ptr<wsClient>> connect(std::uint16_t port,
                                                               std::string_view path = "/bridge",
                                                               const Bytes& extra = {});
    // The same to a gateway at any IPv4 address (the QEMU link's case).
    static platform::Result<std::unique_ptr<wsClient>> connect(const platform::Ipv4& address,
                                                               std::uint16_t port,
                                                               std::string_view path,
                                                               const Bytes& extra = {});

    platform::Error send(std::uint8_t opcode, const Bytes& payload, frameOptions options = {});
    platform::Error sendRaw(const Bytes& bytes);

    // The next server frame. Server frames must be final and unmasked.
    platform::Result<message> receive(platform::TimePoint deadline);
    // Waits for the gateway to close the connection without sending anything more.
    platform::Error expectClosed(platform::TimePoint deadline);

    platform::Error hello(std::string_view token);
    // The ready message's text.
    platform::Result<std::string> waitReady(platform::TimePoint deadline);
    // Upgrade, hello and ready in one step.
    static platform::Result<std::unique_ptr<wsClient>> open(std::uint16_t port,
                                                            std::string_view token);

    // One Ethernet frame each way.
    platform::Error sendFrame(const Bytes& ethernet);
    platform::Result<Bytes> receiveFrame(platform::TimePoint deadline);

    void close();
    ~wsClient();

    const std::shared_ptr<platform::TcpStream> stream;

  private:
    explicit wsClient(std::shared_ptr<platform::TcpStream> stream);
    streamReader reader_;
};

}  // namespace veskar::toolkit
