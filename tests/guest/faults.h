// Tools for fault tests of the gateway binary: what a process holds (threads and
// descriptors), a loopback echo destination for checked transfers, and destinations that
// misbehave in ways the platform layer does not offer (ending a connection with a reset, a
// port whose connects neither succeed nor fail).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "guest/loopback.h"
#include "platform/platform.h"

namespace veskar::testguest {

// ---- Resources of a process ----

struct resourceCount {
    std::size_t threads = 0;
    std::size_t descriptors = 0;
    std::size_t residentKiB = 0;  // resident memory; a figure only, never compared

    // Neither figure above the other's.
    bool within(const resourceCount& limit) const {
        return threads <= limit.threads && descriptors <= limit.descriptors;
    }
};

// The threads, open descriptors and resident memory of a process, read from /proc; none where the
// system has no /proc (and on Windows, where a process id of the Windows build names no process of
// /proc).
std::optional<resourceCount> processResources(long pid);

// ---- Echo destination ----

// A TCP listener on 127.0.0.1 that sends every connection back what it reads, each on a
// thread of its own, and half-closes once the client has ended its stream.
class echoServer {
  public:
    echoServer();
    ~echoServer();
    echoServer(const echoServer&) = delete;
    echoServer& operator=(const echoServer&) = delete;

    std::uint16_t port = 0;

  private:
    std::unique_ptr<platform::tcpListener> listener_;
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::shared_ptr<platform::tcpStream>> conns_;
    std::vector<std::thread> echoes_;
};

#if !defined(_WIN32)

// ---- Misbehaving destinations (socket calls of their own) ----

// A listener on 127.0.0.1 with a backlog of the caller's choice.
class rawTCPServer {
  public:
    explicit rawTCPServer(int backlog);
    ~rawTCPServer();
    rawTCPServer(const rawTCPServer&) = delete;
    rawTCPServer& operator=(const rawTCPServer&) = delete;

    // The next connection's descriptor, or -1 when none comes within the wait.
    int accept(std::chrono::milliseconds wait = patience);

    std::uint16_t port = 0;

  private:
    int fd_ = -1;
};

// Writes every byte, blocking; false on an error.
bool writeAll(int fd, std::span<const std::uint8_t> bytes);
// Writes, without blocking, as much of bytes as the socket buffers take; how much that was.
std::size_t writeWhatFits(int fd, std::span<const std::uint8_t> bytes);
// Reads and discards until the peer closes (true) or the wait is over (false).
bool peerCloses(int fd, std::chrono::milliseconds wait = patience);
// Closes with a linger time of zero: the peer gets a reset instead of a FIN, and whatever
// had not been sent yet is thrown away.
void closeWithReset(int fd);

// A port on 127.0.0.1 where a connect hangs: the listener's accept queue (backlog 0) is
// filled by a connection of its own and nobody accepts, so the kernel drops every further
// SYN and the connecting side retries until its own time-out. release() takes the filler
// out of the queue, so that the next retry gets through.
class hangingPort {
  public:
    hangingPort();
    ~hangingPort();
    hangingPort(const hangingPort&) = delete;
    hangingPort& operator=(const hangingPort&) = delete;

    void release();
    // After release(): the next connection from anyone else, or -1.
    int accept(std::chrono::milliseconds wait = patience) { return listener_.accept(wait); }

    std::uint16_t port = 0;

  private:
    rawTCPServer listener_{0};
    int filler_ = -1;
};

#endif

}  // namespace veskar::testguest
