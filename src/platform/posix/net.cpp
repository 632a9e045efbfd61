// POSIX sockets: TCP streams and listener, connected and bound UDP, name resolution.
//
// Every wait with a deadline is a poll() with the deadline as its time-out, after a call
// that does not block. A connected TCP stream is the one blocking descriptor: a read with no
// deadline (a session waiting for its guest's next frame, a relay waiting for its host)
// blocks in recv() itself, one system call per message instead of a recv() that finds
// nothing, a poll() and the recv() again; every other call on it passes MSG_DONTWAIT.
// close() never releases the descriptor while another thread may be using it: it marks the
// object closed and calls shutdown(), which wakes any poll() or recv() on the descriptor (on
// Linux a plain close() would not wake a blocked reader, and a reused descriptor could be
// read by the wrong owner). The descriptor is closed by the destructor, when the last owner
// is gone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/dial_system.h"
#include "platform/lookup.h"
#include "platform/platform.h"
#include "platform/posix/errors.h"
#include "platform/socket_common.h"

namespace veskar::platform {

error posix::systemError(int code, std::string_view what) {
    std::string text(what);
    text += ": ";
    std::string reason = std::strerror(code);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
        (reason.size() < 2 || reason[1] < 'A' || reason[1] > 'Z')) {
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    }
    text += reason;
    return error(errorKind::failed, std::move(text));
}

namespace {

using detail::closedError;
using detail::nanos;
using detail::nowNanos;
using detail::timeoutError;
using detail::toNanos;
using posix::systemError;

// Waits until fd is ready for events or the deadline passes. Returns none when ready.
error waitFor(int fd, short events, nanos deadline, const std::atomic<bool>& closed) {
    for (;;) {
        if (closed.load(std::memory_order_acquire)) {
            return closedError();
        }
        int timeoutMs = -1;
        if (deadline != 0) {
            const nanos nowNs = nowNanos();
            if (nowNs >= deadline) {
                return timeoutError();
            }
            timeoutMs = static_cast<int>(detail::roundedWaitMillis(deadline - nowNs));
        }
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, timeoutMs);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return systemError(errno, "poll");
        }
        if (closed.load(std::memory_order_acquire)) {
            return closedError();
        }
        if (n > 0) {
            return {};
        }
    }
}

sockaddr_in toSockaddr(const ipv4Address& address, std::uint16_t port) {
    return detail::ipv4Sockaddr<sockaddr_in>(address, port, AF_INET);
}

// Fixes a socket's send and receive buffers at bytes each; 0 leaves them to the system. Linux
// doubles what it is given (the other half is its bookkeeping) and stops growing the buffers
// by itself.
void fixBuffers(int fd, std::size_t bytes) {
    if (bytes == 0) {
        return;
    }
    const int value = static_cast<int>(std::min<std::size_t>(bytes, 1 << 30));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof value);
}

class posixTCPStream final : public tcpStream {
  public:
    explicit posixTCPStream(int fd, std::optional<ipv4Address> peer = std::nullopt)
        : fd_(fd), peer_(peer) {}
    ~posixTCPStream() override { ::close(fd_); }

    std::optional<ipv4Address> peerAddress() const override { return peer_; }

    std::optional<tcpEndpoint> remote() const override {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
            peer.sin_family != AF_INET) {
            return std::nullopt;
        }
        tcpEndpoint out;
        std::memcpy(out.address.data(), &peer.sin_addr.s_addr, 4);
        out.port = ntohs(peer.sin_port);
        return out;
    }

    std::optional<socketBuffers> buffers() const override {
        int send = 0;
        int receive = 0;
        socklen_t size = sizeof send;
        if (::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send, &size) != 0) {
            return std::nullopt;
        }
        size = sizeof receive;
        if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive, &size) != 0) {
            return std::nullopt;
        }
        return socketBuffers{static_cast<std::size_t>(send), static_cast<std::size_t>(receive)};
    }

    result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty()) {
            return 0;
        }
        for (;;) {
            if (closed_.load(std::memory_order_acquire)) {
                return std::unexpected(closedError());
            }
            const nanos deadline = readDeadline_.load();
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), deadline == 0 ? 0 : MSG_DONTWAIT);
            if (n > 0) {
                return static_cast<std::size_t>(n);
            }
            if (n == 0) {
                // A local close() shuts the socket down, which reads as end of stream too;
                // the flag tells the two apart.
                if (closed_.load(std::memory_order_acquire)) {
                    return std::unexpected(closedError());
                }
                return fail(errorKind::endOfStream, "EOF");
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return std::unexpected(systemError(errno, "read"));
            }
            if (auto err = waitFor(fd_, POLLIN, deadline, closed_)) {
                return std::unexpected(err);
            }
        }
    }

    error write(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) override {
        detail::twoPieceWrite left(head, body);
        while (!left.done()) {
            if (closed_.load(std::memory_order_acquire)) {
                return closedError();
            }
            iovec iov[2];
            int count = 0;
            for (auto piece : {left.head(), left.body()}) {
                if (!piece.empty()) {
                    iov[count++] = {const_cast<std::uint8_t*>(piece.data()), piece.size()};
                }
            }
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = static_cast<std::size_t>(count);
            ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    return systemError(errno, "write");
                }
                if (auto err = waitFor(fd_, POLLOUT, writeDeadline_.load(), closed_)) {
                    return err;
                }
                continue;
            }
            left.advance(static_cast<std::size_t>(n));
        }
        return {};
    }

    void setReadDeadline(std::optional<timePoint> deadline) override {
        readDeadline_.store(toNanos(deadline));
    }
    void setWriteDeadline(std::optional<timePoint> deadline) override {
        writeDeadline_.store(toNanos(deadline));
    }

    error shutdownWrite() override {
        if (closed_.load(std::memory_order_acquire)) {
            return closedError();
        }
        if (::shutdown(fd_, SHUT_WR) != 0) {
            return systemError(errno, "shutdown");
        }
        return {};
    }

    void close() override {
        if (!closed_.exchange(true, std::memory_order_acq_rel)) {
            ::shutdown(fd_, SHUT_RDWR);
        }
    }

  private:
    const int fd_;
    const std::optional<ipv4Address> peer_;
    std::atomic<bool> closed_{false};
    std::atomic<nanos> readDeadline_{0};
    std::atomic<nanos> writeDeadline_{0};
};

class posixTCPListener final : public tcpListener {
  public:
    posixTCPListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    ~posixTCPListener() override { ::close(fd_); }

    result<std::shared_ptr<tcpStream>> accept() override {
        for (;;) {
            if (closed_.load(std::memory_order_acquire)) {
                return std::unexpected(closedError());
            }
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &fromLength,
                               SOCK_CLOEXEC);  // a blocking stream
            if (fd >= 0) {
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                std::optional<ipv4Address> peer;
                if (from.sin_family == AF_INET && fromLength >= sizeof from) {
                    peer.emplace();
                    std::memcpy(peer->data(), &from.sin_addr, peer->size());
                }
                return std::make_shared<posixTCPStream>(fd, peer);
            }
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: back off briefly instead of spinning or giving up.
                ::poll(nullptr, 0, 50);
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                if (closed_.load(std::memory_order_acquire)) {
                    return std::unexpected(closedError());
                }
                return std::unexpected(systemError(errno, "accept"));
            }
            if (auto err = waitFor(fd_, POLLIN, 0, closed_)) {
                return std::unexpected(err);
            }
        }
    }

    void close() override {
        if (!closed_.exchange(true, std::memory_order_acq_rel)) {
            ::shutdown(fd_, SHUT_RDWR);  // wakes a poll() on the listening socket
        }
    }

    std::uint16_t port() const override { return port_; }

  private:
    const int fd_;
    const std::uint16_t port_;
    std::atomic<bool> closed_{false};
};

// Whether a receive's errno is the kernel passing on an ICMP error for an earlier datagram
// of a connected UDP socket (port, protocol, host or network unreachable, a parameter
// problem): the error is taken off the socket by the call that reports it, and the socket
// goes on working.
bool icmpReport(int code) {
    switch (code) {
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENONET:
        case ENOPROTOOPT:
        case EPROTO:
            return true;
        default:
            return false;
    }
}

// One datagram from a UDP socket: tries `receive` (one call of recv or recvfrom that does not
// block, as the socket does not) and waits for the socket between tries, until a datagram, the
// deadline (0: none) or close().
template <class Receive>
result<std::size_t> receiveDatagram(int fd, const std::atomic<bool>& closed, nanos deadline,
                                    const Receive& receive) {
    for (;;) {
        if (closed.load(std::memory_order_acquire)) {
            return std::unexpected(closedError());
        }
        const ssize_t n = receive();
        if (n >= 0) {
            // A shutdown by close() also reads as an empty datagram.
            if (n == 0 && closed.load(std::memory_order_acquire)) {
                return std::unexpected(closedError());
            }
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (icmpReport(errno)) {
            return std::unexpected(
                error(errorKind::unreachable, systemError(errno, "read").text()));
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::unexpected(systemError(errno, "read"));
        }
        if (auto err = waitFor(fd, POLLIN, deadline, closed)) {
            return std::unexpected(err);
        }
    }
}

class posixUDPSocket final : public udpSocket {
  public:
    explicit posixUDPSocket(int fd) : fd_(fd) {}
    ~posixUDPSocket() override { ::close(fd_); }

    error send(std::span<const std::uint8_t> datagram) override {
        if (closed_.load(std::memory_order_acquire)) {
            return closedError();
        }
        bool reportTaken = false;
        for (;;) {
            ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                return {};
            }
            // An ICMP error still pending for an earlier datagram fails this send instead of
            // a receive, and the call that reports it clears it: this datagram goes once more.
            if (errno == EINTR || (icmpReport(errno) && !std::exchange(reportTaken, true))) {
                continue;
            }
            return systemError(errno, "write");
        }
    }

    result<std::size_t> receive(std::span<std::uint8_t> buf, timePoint deadline) override {
        return receiveDatagram(fd_, closed_, toNanos(deadline),
                               [&] { return ::recv(fd_, buf.data(), buf.size(), 0); });
    }

    void close() override {
        if (!closed_.exchange(true, std::memory_order_acq_rel)) {
            ::shutdown(fd_, SHUT_RDWR);  // wakes a poll() on a connected UDP socket
        }
    }

  private:
    const int fd_;
    std::atomic<bool> closed_{false};
};

// A bound, unconnected UDP socket. Linux reports no ICMP errors on such a socket (that takes
// IP_RECVERR, which is not set); should a system report one all the same, it is told apart
// as on a connected socket. shutdown() of an unconnected socket fails with ENOTCONN but still wakes
// a waiting poll(), and the closed flag, tested after every wake-up, does the rest.
class posixUDPBoundSocket final : public udpBoundSocket {
  public:
    posixUDPBoundSocket(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    ~posixUDPBoundSocket() override { ::close(fd_); }

    error sendTo(std::span<const std::uint8_t> datagram, const udpEndpoint& to) override {
        if (closed_.load(std::memory_order_acquire)) {
            return closedError();
        }
        const sockaddr_in sa = toSockaddr(to.address, to.port);
        for (;;) {
            const ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                       reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
            if (n >= 0) {
                return {};
            }
            if (errno != EINTR) {
                return systemError(errno, "write");
            }
        }
    }

    result<std::size_t> receiveFrom(std::span<std::uint8_t> buf, udpEndpoint& from,
                                    std::optional<timePoint> deadline) override {
        sockaddr_in sa{};
        auto got = receiveDatagram(fd_, closed_, toNanos(deadline), [&] {
            socklen_t length = sizeof sa;
            return ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa),
                              &length);
        });
        if (got) {
            std::memcpy(from.address.data(), &sa.sin_addr.s_addr, 4);
            from.port = ntohs(sa.sin_port);
        }
        return got;
    }

    void close() override {
        if (!closed_.exchange(true, std::memory_order_acq_rel)) {
            ::shutdown(fd_, SHUT_RDWR);
        }
    }

    std::uint16_t port() const override { return port_; }

  private:
    const int fd_;
    const std::uint16_t port_;
    std::atomic<bool> closed_{false};
};

}  // namespace

result<std::shared_ptr<tcpStream>> connectTCP(const ipv4Address& address, std::uint16_t port,
                                              duration timeout) {
    const timePoint deadline = clock::now() + timeout;
    auto fd = detail::beginConnect(address, port);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    std::atomic<bool> never{false};
    if (auto err = waitFor(static_cast<int>(*fd), POLLOUT, toNanos(deadline), never)) {
        detail::closeSocket(*fd);
        return std::unexpected(err);
    }
    return detail::finishConnect(*fd);
}

namespace detail {

result<socketHandle> beginConnect(const ipv4Address& address, std::uint16_t port,
                                  std::size_t bufferBytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int code = errno;
        error err = systemError(code, "socket");
        if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
            return fail(errorKind::exhausted, err.text());
        }
        return std::unexpected(err);
    }
    fixBuffers(fd, bufferBytes);
    sockaddr_in sa = toSockaddr(address, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS &&
        errno != EINTR) {
        const int code = errno;
        ::close(fd);
        return std::unexpected(systemError(code, "dial"));
    }
    return static_cast<socketHandle>(fd);
}

result<std::shared_ptr<tcpStream>> finishConnect(socketHandle socket) {
    const int fd = static_cast<int>(socket);
    auto stream = std::make_shared<posixTCPStream>(fd);  // owns fd from here on
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
        return std::unexpected(systemError(errno, "dial"));
    }
    if (soError != 0) {
        return std::unexpected(systemError(soError, "dial"));
    }
    // Connected: from here on a blocking stream, like an accepted one.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(systemError(errno, "dial"));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return stream;
}

void closeSocket(socketHandle socket) {
    ::close(static_cast<int>(socket));
}

namespace {

// Waits with poll(); wake() writes a byte to a pipe that every wait watches besides the
// sockets.
class posixDialWaiter final : public dialWaiter {
  public:
    posixDialWaiter(int readEnd, int writeEnd) : readEnd_(readEnd), writeEnd_(writeEnd) {}
    ~posixDialWaiter() override {
        ::close(readEnd_);
        ::close(writeEnd_);
    }

    error wait(std::span<const socketHandle> sockets, int timeoutMillis,
               std::vector<std::uint8_t>& ready) override {
        polled_.assign(1, pollfd{readEnd_, POLLIN, 0});
        for (const socketHandle socket : sockets) {
            polled_.push_back(pollfd{static_cast<int>(socket), POLLOUT, 0});
        }
        const int n = ::poll(polled_.data(), polled_.size(), timeoutMillis);
        if (n < 0) {
            return errno == EINTR ? error() : systemError(errno, "poll");
        }
        if ((polled_[0].revents & POLLIN) != 0) {
            std::uint8_t drain[64];
            while (::read(readEnd_, drain, sizeof drain) > 0) {
            }
        }
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            ready[i] = polled_[i + 1].revents != 0 ? 1 : 0;
        }
        return {};
    }

    void wake() override {
        const std::uint8_t one = 1;
        // A full pipe wakes the waiter all the same.
        (void)!::write(writeEnd_, &one, 1);
    }

  private:
    const int readEnd_;
    const int writeEnd_;
    std::vector<pollfd> polled_;  // only the waiting thread touches it
};

}  // namespace

result<std::unique_ptr<dialWaiter>> makeDialWaiter() {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
        return std::unexpected(systemError(errno, "pipe"));
    }
    return std::make_unique<posixDialWaiter>(ends[0], ends[1]);
}

}  // namespace detail

result<std::unique_ptr<tcpListener>> listenTCP(const ipv4Address& address, std::uint16_t port) {
    return listenTCPBuffered(address, port, 0);
}

result<std::unique_ptr<tcpListener>> listenTCPBuffered(const ipv4Address& address,
                                                       std::uint16_t port,
                                                       std::size_t bufferBytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected(systemError(errno, "socket"));
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    fixBuffers(fd, bufferBytes);
    sockaddr_in sa = toSockaddr(address, port);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, address.data(), text, sizeof text);
    std::string where = "listen tcp4 " + std::string(text) + ":" + std::to_string(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int code = errno;
        ::close(fd);
        return std::unexpected(systemError(code, where + ": bind"));
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        int code = errno;
        ::close(fd);
        return std::unexpected(systemError(code, where + ": listen"));
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return std::make_unique<posixTCPListener>(fd, ntohs(sa.sin_port));
}

result<std::shared_ptr<udpSocket>> connectUDP(const ipv4Address& address, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected(systemError(errno, "socket"));
    }
    auto socket = std::make_shared<posixUDPSocket>(fd);
    sockaddr_in sa = toSockaddr(address, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        return std::unexpected(systemError(errno, "dial udp"));
    }
    return socket;
}

result<std::shared_ptr<udpBoundSocket>> bindUDP(const ipv4Address& address, std::uint16_t port) {
    // No SO_REUSEADDR: on a UDP socket it would let a second socket share the port.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected(systemError(errno, "socket"));
    }
    sockaddr_in sa = toSockaddr(address, port);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, address.data(), text, sizeof text);
    const std::string where = "listen udp4 " + std::string(text) + ":" + std::to_string(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        const int code = errno;
        ::close(fd);
        return std::unexpected(systemError(code, where + ": bind"));
    }
    socklen_t length = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    return std::make_shared<posixUDPBoundSocket>(fd, ntohs(sa.sin_port));
}

namespace detail {

result<std::vector<std::vector<std::uint8_t>>> blockingLookupIPv4(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        const int code = errno;
        // Out of descriptors or memory, the resolver could not ask anyone: that says nothing
        // about the name.
        const bool exhausted =
            rc == EAI_MEMORY || (rc == EAI_SYSTEM && (code == EMFILE || code == ENFILE ||
                                                      code == ENOMEM || code == ENOBUFS));
        std::string text = "lookup " + name + ": ";
        text += rc == EAI_SYSTEM ? std::strerror(code) : ::gai_strerror(rc);
        return fail(exhausted ? errorKind::exhausted : errorKind::failed, std::move(text));
    }
    auto out = ipv4AddressesOf<sockaddr_in>(list, AF_INET);
    ::freeaddrinfo(list);
    return out;
}

std::string hostsFilePath() {
    return "/etc/hosts";
}

}  // namespace detail

}  // namespace veskar::platform
