// Loopback fixtures for the platform tests, the same on every system: byte helpers, a
// connected TCP pair, exact reads, a full send buffer, a plain UDP socket standing in for a
// remote server, and standard output or error redirected to a pipe. The last two need the
// system's own calls and live in their own sources; everything else goes through
// platform.h alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace veskar::platform::fixtures {

inline constexpr Ipv4 loopback{127, 0, 0, 1};

inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string textOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A connected pair: the accepted side and the dialing side.
struct StreamPair {
    std::shared_ptr<TcpStream> server;
    std::shared_ptr<TcpStream> client;
};

// Listens on an ephemeral loopback port, dials it and accepts; the listener is gone again
// when this returns. Failures are reported as test failures (and the pointers left empty).
StreamPair connectedPair();

// Reads until count bytes have arrived; a read error is a test failure and ends the read.
std::string readExactly(TcpStream& stream, std::size_t count);

// Reads until the stream reports an error and returns that error, so that a test can see how
// the end of a connection is reported once everything sent before it has been taken.
Error readUntilError(TcpStream& stream);

// Writes into the connection, whose peer reads nothing, until a write has waited past a
// short deadline (a test failure if it never does); the write deadline is cleared again.
void fillUntilBlocked(TcpStream& writer);

// A plain UDP socket bound to a loopback port (an ephemeral one unless given), standing in
// for a remote server. It answers whoever sent it the last datagram.
class UdpPeer {
  public:
    explicit UdpPeer(std::uint16_t port = 0);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    std::uint16_t port() const;
    // One datagram, or nothing if none arrives within the wait.
    std::optional<std::string> receive(Duration wait);
    void answer(std::string_view datagram);

  private:
    struct Socket;
    std::unique_ptr<Socket> socket_;
};

// Redirects standard output or error to a pipe for the life of the object, at the level
// that writeStdout and writeStderr write to (the descriptor or the standard handle).
class CapturedOutput {
  public:
    enum class Stream { output, error };
    explicit CapturedOutput(Stream which);
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // Restores the stream and returns everything written to it meanwhile.
    std::string take();

  private:
    struct Pipe;
    std::unique_ptr<Pipe> pipe_;
};

}  // namespace veskar::platform::fixtures
