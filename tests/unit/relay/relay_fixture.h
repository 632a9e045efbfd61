// What the relay tests share besides the test guest's loopback servers: a clock that only
// moves when told, a UDP host socket that never hears anything, a listener of plain descriptors
// (one that can stall dials), and a way to wait for the gateway's background tasks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "guest/loopback.h"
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
using netcore::byteVector;
using netcore::byteView;
using platform::ipv4Address;

using testguest::eventually;
using testguest::loopback;
using testguest::patience;
using testguest::pattern;
using testguest::readExactly;
using testguest::readToEnd;
using testguest::streamEnd;
using testguest::tcpServer;
#if !defined(_WIN32)
using testguest::udpServer;
#endif

// Time as the gateway sees it: starts at the real present and moves only by advance().
class manualClock {
  public:
    manualClock() : state_(std::make_shared<state>()) {}
    std::function<platform::timePoint()> function() const {
        return [s = state_] { return s->base + std::chrono::nanoseconds(s->offset.load()); };
    }
    void advance(platform::duration by) {
        state_->offset += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
    }

  private:
    struct state {
        platform::timePoint base = platform::now();
        std::atomic<std::int64_t> offset{0};
    };
    std::shared_ptr<state> state_;
};

// A flow's host socket that takes every datagram and never receives one.
class silentUDPSocket final : public platform::udpSocket {
  public:
    platform::error send(std::span<const std::uint8_t>) override { return {}; }
    platform::result<std::size_t> receive(std::span<std::uint8_t>,
                                          platform::timePoint deadline) override {
        std::unique_lock lock(mu_);
        if (!changed_.wait_until(lock, deadline, [&] { return closed_; })) {
            return platform::fail(platform::errorKind::timeout, "i/o timeout");
        }
        return platform::fail(platform::errorKind::closed, "closed");
    }
    void close() override {
        std::lock_guard lock(mu_);
        closed_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable changed_;
    bool closed_ = false;
};

// Waits until every task of the gateway has let go of it.
inline bool released(std::weak_ptr<netcore::gateway> gw) {
    return eventually([&] { return gw.expired(); });
}

#if !defined(_WIN32)
// A listener on 127.0.0.1 whose connections are plain descriptors, for what the platform's
// streams do not offer. A stalled one has a full accept queue (backlog 0, one connection
// waiting): the kernel drops further SYNs, so a dial to it hangs until the test makes room
// and the dialer's SYN is retransmitted, about a second later.
class rawListener {
  public:
    explicit rawListener(bool stalled = false) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd_, stalled ? 0 : 16);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        if (stalled) {
            filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
            ::connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        }
    }
    ~rawListener() {
        for (int fd : accepted_) {
            ::close(fd);
        }
        if (filler_ >= 0) {
            ::close(filler_);
        }
        ::close(fd_);
    }
    rawListener(const rawListener&) = delete;
    rawListener& operator=(const rawListener&) = delete;

    // Takes the oldest waiting connection, making room for one more; -1 if none comes within
    // the wait.
    int acceptOne(std::chrono::milliseconds wait = patience) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) {
            return -1;
        }
        int fd = ::accept(fd_, nullptr, nullptr);
        if (fd >= 0) {
            accepted_.push_back(fd);
        }
        return fd;
    }
    // Closes an accepted connection with a reset instead of an orderly end.
    void reset(int fd) {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
        std::erase(accepted_, fd);
    }
    // What the peer of an accepted connection sends first: its bytes, or empty at its end.
    static byteVector firstRead(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) != 1) {
            return byteVector{'?'};
        }
        byteVector out(256);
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
