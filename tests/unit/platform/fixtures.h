// Loopback fixtures for the platform tests, the same on every system: byte helpers, a
// connected TCP pair, exact reads, a full send buffer, a plain UDP socket standing in for a
// remote server, a port that drops SYNs, and standard output or error redirected to a pipe.
// The last three need the system's own calls and live in their own sources; everything else
// goes through platform.h alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace veskar::platform::fixtures {

inline constexpr ipv4Address loopback{127, 0, 0, 1};

inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string textOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A connected pair: the accepted side and the dialing side.
struct streamPair {
    std::shared_ptr<tcpStream> server;
    std::shared_ptr<tcpStream> client;
};

// Listens on an ephemeral loopback port, dials it and accepts; the listener is gone again
// when this returns. Failures are reported as test failures (and the pointers left empty).
streamPair connectedPair();

// Reads until count bytes have arrived; a read error is a test failure and ends the read.
std::string readExactly(tcpStream& stream, std::size_t count);

// Reads until the stream reports an error and returns that error, so that a test can see how
// the end of a connection is reported once everything sent before it has been taken.
error readUntilError(tcpStream& stream);

// Writes into the connection, whose peer reads nothing, until a write has waited past a
// short deadline (a test failure if it never does); the write deadline is cleared again.
void fillUntilBlocked(tcpStream& writer);

// A plain UDP socket bound to a loopback port (an ephemeral one unless given), standing in
// for a remote server. It answers whoever sent it the last datagram.
class udpPeer {
  public:
    explicit udpPeer(std::uint16_t port = 0);
    ~udpPeer();
    udpPeer(const udpPeer&) = delete;
    udpPeer& operator=(const udpPeer&) = delete;

    std::uint16_t port() const;
    // One datagram, or nothing if none arrives within the wait.
    std::optional<std::string> receive(duration wait);
    void answer(std::string_view datagram);

  private:
    struct socketState;
    std::unique_ptr<socketState> socket_;
};

// A loopback port whose listener's queue is full: the system drops every further SYN, so a
// dial to it stays in progress (its SYN sent again, later and later) until it is abandoned or
// its time limit passes. The system's own calls, like the output capture.
class silentPort {
  public:
    silentPort();
    ~silentPort();
    silentPort(const silentPort&) = delete;
    silentPort& operator=(const silentPort&) = delete;

    std::uint16_t port() const;
    // Takes the connection that fills the queue and says whether another one (a dial's SYN
    // sent again) arrives within the wait.
    bool admitsAnotherWithin(duration wait);

  private:
    struct sockets;
    std::unique_ptr<sockets> sockets_;
};

// Redirects standard output or error to a pipe for the life of the object, at the level
// that writeStdout and writeStderr write to (the descriptor or the standard handle).
class capturedOutput {
  public:
    enum class stream { output, error };
    explicit capturedOutput(stream which);
    ~capturedOutput();
    capturedOutput(const capturedOutput&) = delete;
    capturedOutput& operator=(const capturedOutput&) = delete;

    // Restores the stream and returns everything written to it meanwhile.
    std::string take();

  private:
    struct pipeState;
    std::unique_ptr<pipeState> pipe_;
};

}  // namespace veskar::platform::fixtures
