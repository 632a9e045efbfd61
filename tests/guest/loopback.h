// The destinations that relay tests talk to: servers on 127.0.0.1 that stand in for the
// outside world, and the host-side helpers that read from them. Shared by the in-process
// relay tests and the process tests of the gateway binary.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace veskar::testguest {

using std::chrono_literals::operator""s;

inline constexpr platform::ipv4Address loopback{127, 0, 0, 1};
// Upper bound for anything a test waits for; reached only when the code under test is wrong.
inline constexpr std::chrono::milliseconds patience = 10s;

// Polls a condition that another thread brings about until it holds or limit runs out.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = patience) {
    const auto until = platform::now() + limit;
    while (!condition()) {
        if (platform::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// size bytes of a reproducible pseudo-random pattern; different seeds give different bytes.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed = 1);

// A TCP listener on 127.0.0.1 whose connections the test takes one by one. port is 0 when
// no listener could be made (every later dial to it then fails).
class tcpServer {
  public:
    tcpServer();
    ~tcpServer();
    tcpServer(const tcpServer&) = delete;
    tcpServer& operator=(const tcpServer&) = delete;

    // The oldest connection not taken yet, waiting for one up to patience; null if none.
    std::shared_ptr<platform::tcpStream> accept();
    // How many connections wait to be taken.
    std::size_t waiting();

    std::uint16_t port = 0;

  private:
    std::unique_ptr<platform::tcpListener> listener_;
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable arrived_;
    std::deque<std::shared_ptr<platform::tcpStream>> accepted_;
    std::vector<std::shared_ptr<platform::tcpStream>> kept_;
};

// Reads until end of stream (or error, or patience): what arrived, and whether the stream
// really ended.
struct streamEnd {
    std::vector<std::uint8_t> bytes;
    bool ended = false;
};
streamEnd readToEnd(platform::tcpStream& conn);
// Reads until count bytes have come, or the stream ends or fails first.
std::vector<std::uint8_t> readExactly(platform::tcpStream& conn, std::size_t count);

#if !defined(_WIN32)
// A UDP socket on 127.0.0.1 that answers whoever wrote to it.
class udpServer {
  public:
    struct datagram {
        std::vector<std::uint8_t> bytes;
        platform::ipv4Address fromAddress{};
        std::uint16_t fromPort = 0;
    };

    // On the given loopback port, or an ephemeral one; port is 0 if it could not be bound.
    explicit udpServer(std::uint16_t wanted = 0);
    ~udpServer();
    udpServer(const udpServer&) = delete;
    udpServer& operator=(const udpServer&) = delete;

    // The next datagram, or none within the wait.
    std::optional<datagram> receive(std::chrono::milliseconds wait = patience);
    // Sends bytes back to where the datagram came from.
    void sendTo(const datagram& to, std::span<const std::uint8_t> bytes);

    std::uint16_t port = 0;

  private:
    int fd_ = -1;
};
#endif

}  // namespace veskar::testguest
