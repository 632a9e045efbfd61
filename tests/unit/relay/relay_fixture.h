// What the relay tests share: a clock that only moves when told, loopback servers for
// TCP and UDP, and a way to wait for the gateway's background tasks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "guest/tcp_endpoint.h"
#include "netcore/gateway.h"
#include "platform/platform.h"

#if !defined(_WIN32)
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace veskar::relaytest {

using namespace std::chrono_literals;
using netcore::Bytes;
using netcore::ByteView;
using platform::Ipv4;

inline constexpr Ipv4 loopback{127, 0, 0, 1};
// Upper bound for anything a test waits for; reached only when the code under test is wrong.
inline constexpr auto patience = 10s;

// Time as the gateway sees it: starts at the real present and moves only by advance().
class manualClock {
  public:
    manualClock() : state_(std::make_shared<state>()) {}
    std::function<platform::TimePoint()> function() const {
        return [s = state_] { return s->base + std::chrono::nanoseconds(s->offset.load()); };
    }
    void advance(platform::Duration by) {
        state_->offset += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
    }

  private:
    struct state {
        platform::TimePoint base = platform::now();
        std::atomic<std::int64_t> offset{0};
    };
    std::shared_ptr<state> state_;
};

// Polls a condition until it holds or patience runs out.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = platform::now() + patience;
    while (!condition()) {
        if (platform::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A TCP listener on 127.0.0.1 whose connections the test takes one by one.
class tcpServer {
  public:
    tcpServer() {
        auto made = platform::listenTcp(loopback, 0);
        if (!made) {
            ADD_FAILURE() << made.error().text();
            return;
        }
        listener_ = std::move(*made);
        port = listener_->port();
        acceptor_ = std::thread([this] {
            for (;;) {
                auto conn = listener_->accept();
                if (!conn) {
                    return;
                }
                {
                    std::lock_guard lock(mu_);
                    accepted_.push_back(std::move(*conn));
                }
                arrived_.notify_all();
            }
        });
    }
    ~tcpServer() {
        if (listener_) {
            listener_->close();
            acceptor_.join();
        }
        for (auto& conn : accepted_) {
            conn->close();
        }
    }

    std::shared_ptr<platform::TcpStream> accept() {
        std::unique_lock lock(mu_);
        if (!arrived_.wait_for(lock, patience, [&] { return !accepted_.empty(); })) {
            return nullptr;
        }
        auto conn = accepted_.front();
        accepted_.pop_front();
        kept_.push_back(conn);
        return conn;
    }
    std::size_t waiting() {
        std::lock_guard lock(mu_);
        return accepted_.size();
    }

    std::uint16_t port = 0;

  private:
    std::unique_ptr<platform::TcpListener> listener_;
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable arrived_;
    std::deque<std::shared_ptr<platform::TcpStream>> accepted_;
    std::vector<std::shared_ptr<platform::TcpStream>> kept_;
};

// Reads until end of stream (or error); what arrived, and whether the stream really ended.
struct streamEnd {
    Bytes bytes;
    bool ended = false;
};
inline streamEnd readToEnd(platform::TcpStream& conn) {
    streamEnd out;
    conn.setReadDeadline(platform::now() + patience);
    std::uint8_t buffer[4096];
    for (;;) {
        auto got = conn.read(buffer);
        if (!got) {
            out.ended = got.error().kind() == platform::ErrorKind::endOfStream;
            return out;
        }
        out.bytes.insert(out.bytes.end(), buffer, buffer + *got);
    }
}
inline Bytes readExactly(platform::TcpStream& conn, std::size_t count) {
    Bytes out;
    conn.setReadDeadline(platform::now() + patience);
    std::uint8_t buffer[4096];
    while (out.size() < count) {
        auto got = conn.read(std::span(buffer, std::min(sizeof buffer, count - out.size())));
        if (!got) {
            break;
        }
        out.insert(out.end(), buffer, buffer + *got);
    }
    return out;
}

inline Bytes pattern(std::size_t size, std::uint32_t seed = 1) {
    Bytes out(size);
    for (auto& byte : out) {
        seed = seed * 1664525 + 1013904223;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    return out;
}

// A port on 127.0.0.1 where nothing listens (it was free a moment ago).
inline std::uint16_t closedPort() {
    auto listener = platform::listenTcp(loopback, 0);
    std::uint16_t port = listener ? (*listener)->port() : 1;
    if (listener) {
        (*listener)->close();
    }
    return port;
}

// Waits until every task of the gateway has let go of it.
inline bool released(std::weak_ptr<netcore::gateway> gw) {
    return eventually([&] { return gw.expired(); });
}

#if !defined(_WIN32)
// A UDP socket on 127.0.0.1 that answers whoever wrote to it.
class udpServer {
  public:
    udpServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~udpServer() { ::close(fd_); }

    struct datagram {
        Bytes bytes;
        sockaddr_in from{};
        std::uint16_t fromPort() const { return ntohs(from.sin_port); }
    };
    // The next datagram, or none within the wait.
    std::optional<datagram> receive(std::chrono::milliseconds wait = patience) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) {
            return std::nullopt;
        }
        datagram out;
        out.bytes.resize(65536);
        socklen_t len = sizeof out.from;
        ssize_t n = ::recvfrom(fd_, out.bytes.data(), out.bytes.size(), 0,
                               reinterpret_cast<sockaddr*>(&out.from), &len);
        if (n < 0) {
            return std::nullopt;
        }
        out.bytes.resize(static_cast<std::size_t>(n));
        return out;
    }
    void sendTo(const datagram& to, ByteView bytes) {
        ::sendto(fd_, bytes.span().data(), bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to.from), sizeof to.from);
    }

    std::uint16_t port = 0;

  private:
    int fd_ = -1;
};

// A listener whose accept queue is full (backlog 0, one connection waiting): the kernel
// drops further SYNs, so a dial to it hangs until the test makes room and the dialer's
// SYN is retransmitted, about a second later.
class stalledListener {
  public:
    stalledListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd_, 0);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ~stalledListener() {
        for (int fd : accepted_) {
            ::close(fd);
        }
        ::close(filler_);
        ::close(fd_);
    }
    // Takes the oldest waiting connection, making room for one more; -1 if none comes.
    int acceptOne() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) != 1) {
            return -1;
        }
        int fd = ::accept(fd_, nullptr, nullptr);
        if (fd >= 0) {
            accepted_.push_back(fd);
        }
        return fd;
    }
    // What the peer of an accepted connection sends first: its bytes, or empty at its end.
    static Bytes firstRead(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) != 1) {
            return Bytes{'?'};
        }
        Bytes out(256);
        ssize_t n = ::read(fd, out.data(), out.size());
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }

    std::uint16_t port = 0;

  private:
    int fd_ = -1;
    int filler_ = -1;
    std::vector<int> accepted_;
};
#endif

}  // namespace veskar::relaytest
