// Winsock 2: TCP streams and listener, connected and bound UDP, name resolution.
//
// Streams and UDP sockets do their reads and writes as overlapped operations and wait for
// them together with a per-object close event, so that close() wakes a waiting reader or
// writer at once and a deadline is simply the wait's time limit; an operation cut short is
// cancelled with CancelIoEx and its outcome collected before the call returns, so no byte
// that did arrive is lost. close() never releases the socket while another thread may be
// using it: it sets the closed flag and the event and shuts the connection down, so that the
// peer sees the end at once; closesocket runs in the destructor, when the last owner is gone.
// The listener is the one exception: see winTCPListener.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// The dialer waits for all dials in progress with one select(): room for every one of them and
// its wake-up socket in each set.
#define FD_SETSIZE 1040
// Winsock 2 must come before windows.h, and the extensions after both.
#include <winsock2.h>

#include <windows.h>

#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/dial_system.h"
#include "platform/lookup.h"
#include "platform/platform.h"
#include "platform/socket_common.h"
#include "platform/win32/errors.h"
#include "platform/win32/overlapped.h"

// The switch for reports of an ICMP time exceeded on a UDP socket, missing from some
// versions of the mingw-w64 headers.
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif
#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace veskar::platform {
static_assert(FD_SETSIZE > dialLimit);
namespace {

using detail::closedError;
using detail::nanos;
using detail::timeoutError;
using detail::toNanos;
using win32::awaitOverlapped;
using win32::completion;
using win32::direction;
using win32::event;

// Winsock is started once, by the first operation that needs it, from whichever thread.
error ensureWinsock() {
    static const int startup = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (startup != 0) {
        return win32::systemError(static_cast<unsigned long>(startup), "WSAStartup");
    }
    return {};
}

error lastSocketError(std::string_view what) {
    return win32::systemError(static_cast<unsigned long>(::WSAGetLastError()), what);
}

sockaddr_in toSockaddr(const ipv4Address& address, std::uint16_t port) {
    return detail::ipv4Sockaddr<sockaddr_in>(address, port, AF_INET);
}

// Fixes a socket's send and receive buffers at bytes each; 0 leaves them to the system, which
// grows them with the connection (auto-tuning and the ideal send backlog stop for a socket
// whose buffer was set).
void fixBuffers(SOCKET s, std::size_t bytes) {
    if (bytes == 0) {
        return;
    }
    const int value = static_cast<int>(std::min<std::size_t>(bytes, 1 << 30));
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&value), sizeof value);
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&value), sizeof value);
}

// The state that every socket object shares: the socket, the closed flag and the event that
// close() sets.
class socketCore {
  public:
    explicit socketCore(SOCKET s) : socket_(s) {}
    ~socketCore() { release(); }
    socketCore(const socketCore&) = delete;
    socketCore& operator=(const socketCore&) = delete;

    SOCKET socket() const { return socket_; }
    bool closed() const { return closed_.load(std::memory_order_acquire); }
    bool valid() const { return closeEvent_.valid(); }
    HANDLE closeEvent() const { return closeEvent_.get(); }

    // True for the first caller only.
    bool markClosed() {
        if (closed_.exchange(true, std::memory_order_acq_rel)) {
            return false;
        }
        ::WSASetEvent(closeEvent_.get());
        return true;
    }

    // Closes the socket itself. Only for an owner that makes sure no other thread can be
    // using it at that moment.
    void release() {
        if (socket_ != INVALID_SOCKET) {
            ::closesocket(socket_);
            socket_ = INVALID_SOCKET;
        }
    }

  private:
    SOCKET socket_;
    std::atomic<bool> closed_{false};
    event closeEvent_;
};

// Starts a receive into buf and waits for it. A datagram longer than buf counts as buf's
// size (truncated), as on POSIX.
// With from set: the sender's address, as WSARecvFrom reports it (the record and its length
// are written when the receive completes, before this returns).
result<std::size_t> receiveOverlapped(const socketCore& core, direction& dir,
                                      std::span<std::uint8_t> buf, nanos deadline,
                                      std::string_view what, int* failedCode = nullptr,
                                      sockaddr_in* from = nullptr) {
    std::lock_guard lock(dir.mu);
    if (core.closed()) {
        return std::unexpected(closedError());
    }
    dir.overlapped = WSAOVERLAPPED{};
    dir.overlapped.hEvent = dir.done.get();
    WSABUF wsabuf{static_cast<ULONG>(std::min<std::size_t>(buf.size(), 0x7fff'ffff)),
                  reinterpret_cast<char*>(buf.data())};
    DWORD flags = 0;
    DWORD got = 0;
    completion c;
    INT fromLength = sizeof(sockaddr_in);
    const int started = from == nullptr ? ::WSARecv(core.socket(), &wsabuf, 1, &got, &flags,
                                                    &dir.overlapped, nullptr)
                                        : ::WSARecvFrom(core.socket(), &wsabuf, 1, &got, &flags,
                                                        reinterpret_cast<sockaddr*>(from),
                                                        &fromLength, &dir.overlapped, nullptr);
    if (started == 0) {
        c.bytes = got;  // finished at once
    } else if (::WSAGetLastError() != WSA_IO_PENDING) {
        c.error = ::WSAGetLastError();
    } else {
        c = awaitOverlapped(core.socket(), core.closeEvent(), dir, deadline);
    }
    if (core.closed() || c.interrupted == errorKind::closed) {
        return std::unexpected(closedError());
    }
    if (c.error == WSAEMSGSIZE) {
        return wsabuf.len;
    }
    if (c.error != 0) {
        if (c.interrupted == errorKind::timeout && c.error == ERROR_OPERATION_ABORTED) {
            return std::unexpected(timeoutError());
        }
        if (failedCode != nullptr) {
            *failedCode = c.error;
        }
        return std::unexpected(win32::systemError(static_cast<unsigned long>(c.error), what));
    }
    return static_cast<std::size_t>(c.bytes);
}

class winTCPStream final : public tcpStream {
  public:
    explicit winTCPStream(SOCKET s, std::optional<ipv4Address> peer = std::nullopt)
        : core_(s), peer_(peer) {}

    std::optional<ipv4Address> peerAddress() const override { return peer_; }

    std::optional<tcpEndpoint> remote() const override {
        sockaddr_in peer{};
        int size = sizeof peer;
        if (::getpeername(core_.socket(), reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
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
        int size = sizeof send;
        if (::getsockopt(core_.socket(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&send),
                         &size) != 0) {
            return std::nullopt;
        }
        size = sizeof receive;
        if (::getsockopt(core_.socket(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&receive),
                         &size) != 0) {
            return std::nullopt;
        }
        return socketBuffers{static_cast<std::size_t>(send), static_cast<std::size_t>(receive)};
    }

    bool valid() const { return core_.valid() && reader_.done.valid() && writer_.done.valid(); }

    result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty()) {
            return 0;
        }
        auto got = receiveOverlapped(core_, reader_, buf, readDeadline_.load(), "read");
        if (got && *got == 0) {
            return fail(errorKind::endOfStream, "EOF");
        }
        return got;
    }

    error write(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) override {
        std::lock_guard lock(writer_.mu);
        detail::twoPieceWrite left(head, body);
        while (!left.done()) {
            if (core_.closed()) {
                return closedError();
            }
            WSABUF bufs[2];
            DWORD count = 0;
            for (auto part : {left.head(), left.body()}) {
                if (!part.empty()) {
                    bufs[count++] = piece(part);
                }
            }
            writer_.overlapped = WSAOVERLAPPED{};
            writer_.overlapped.hEvent = writer_.done.get();
            DWORD sent = 0;
            completion c;
            if (::WSASend(core_.socket(), bufs, count, &sent, 0, &writer_.overlapped, nullptr) ==
                0) {
                c.bytes = sent;  // finished at once
            } else if (::WSAGetLastError() != WSA_IO_PENDING) {
                c.error = ::WSAGetLastError();
            } else {
                c = awaitOverlapped(core_.socket(), core_.closeEvent(), writer_,
                                    writeDeadline_.load());
            }
            if (core_.closed() || c.interrupted == errorKind::closed) {
                return closedError();
            }
            if (c.error != 0) {
                if (c.interrupted == errorKind::timeout && c.error == ERROR_OPERATION_ABORTED) {
                    return timeoutError();
                }
                return win32::systemError(static_cast<unsigned long>(c.error), "write");
            }
            left.advance(c.bytes);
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
        if (core_.closed()) {
            return closedError();
        }
        if (::shutdown(core_.socket(), SD_SEND) != 0) {
            return lastSocketError("shutdown");
        }
        return {};
    }

    void close() override {
        if (core_.markClosed()) {
            ::shutdown(core_.socket(), SD_BOTH);
        }
    }

  private:
    static WSABUF piece(std::span<const std::uint8_t> bytes) {
        // One WSABUF holds at most 4 GiB; a longer piece goes out over several rounds.
        return WSABUF{static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 0x7fff'ffff)),
                      reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes.data()))};
    }

    socketCore core_;
    const std::optional<ipv4Address> peer_;
    direction reader_;
    direction writer_;
    std::atomic<nanos> readDeadline_{0};
    std::atomic<nanos> writeDeadline_{0};
};

result<std::shared_ptr<winTCPStream>> makeStream(SOCKET s,
                                                 std::optional<ipv4Address> peer = std::nullopt) {
    auto stream = std::make_shared<winTCPStream>(s, peer);  // owns s from here on
    if (!stream->valid()) {
        return std::unexpected(lastSocketError("WSACreateEvent"));
    }
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return stream;
}

// The listening socket is in event-select mode (which also makes it non-blocking): the one
// accepting thread waits for its accept event and the close event together. Windows cannot
// stop a socket listening short of closing it, so close() does close it, at once, so that
// new connections are refused from then on; the lock keeps accept() from touching the
// socket while that happens, and so from ever using a handle that was closed.
class winTCPListener final : public tcpListener {
  public:
    winTCPListener(SOCKET s, std::uint16_t port) : core_(s), port_(port) {}

    bool valid() const { return core_.valid() && acceptReady_.valid(); }
    error watch() {
        if (::WSAEventSelect(core_.socket(), acceptReady_.get(), FD_ACCEPT) != 0) {
            return lastSocketError("WSAEventSelect");
        }
        return {};
    }

    result<std::shared_ptr<tcpStream>> accept() override {
        for (;;) {
            SOCKET s = INVALID_SOCKET;
            int code = 0;
            sockaddr_in from{};
            int fromLength = 0;
            {
                std::lock_guard lock(mu_);
                if (core_.closed()) {
                    return std::unexpected(closedError());
                }
                fromLength = sizeof from;
                s = ::accept(core_.socket(), reinterpret_cast<sockaddr*>(&from), &fromLength);
                code = s == INVALID_SOCKET ? ::WSAGetLastError() : 0;
            }
            if (s != INVALID_SOCKET) {
                std::optional<ipv4Address> peer;
                if (from.sin_family == AF_INET && fromLength >= static_cast<int>(sizeof from)) {
                    peer.emplace();
                    std::memcpy(peer->data(), &from.sin_addr, peer->size());
                }
                // The new socket inherits the listener's event selection; take it back and
                // make the socket blocking, as overlapped I/O expects.
                ::WSAEventSelect(s, nullptr, 0);
                u_long blocking = 0;
                ::ioctlsocket(s, FIONBIO, &blocking);
                ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
                auto stream = makeStream(s, peer);
                if (!stream) {
                    return std::unexpected(stream.error());
                }
                return std::shared_ptr<tcpStream>(std::move(*stream));
            }
            if (code == WSAECONNRESET || code == WSAEINTR) {
                continue;  // a connection that went before it was taken
            }
            if (code == WSAEMFILE || code == WSAENOBUFS) {
                // Out of sockets: back off briefly instead of spinning or giving up.
                ::WaitForSingleObject(core_.closeEvent(), 50);
                continue;
            }
            if (code != WSAEWOULDBLOCK) {
                if (core_.closed()) {
                    return std::unexpected(closedError());
                }
                return std::unexpected(
                    win32::systemError(static_cast<unsigned long>(code), "accept"));
            }
            HANDLE handles[2] = {acceptReady_.get(), core_.closeEvent()};
            DWORD w = ::WaitForMultipleObjects(2, handles, FALSE, acceptRecheckMillis);
            if (w == WAIT_TIMEOUT) {
                continue;
            }
            if (w == WAIT_OBJECT_0) {
                std::lock_guard lock(mu_);
                if (!core_.closed()) {
                    WSANETWORKEVENTS seen;
                    ::WSAEnumNetworkEvents(core_.socket(), acceptReady_.get(), &seen);
                }
            } else if (w != WAIT_OBJECT_0 + 1) {
                return std::unexpected(win32::systemError(::GetLastError(), "accept wait"));
            }
        }
    }

    void close() override {
        std::lock_guard lock(mu_);
        if (core_.markClosed()) {
            core_.release();
        }
    }

    std::uint16_t port() const override { return port_; }

  private:
    // The accept event is not the only word on a waiting connection: under load its
    // re-arming has been seen to miss one (under Wine), after which the listener would wait
    // for ever with connections queued. A periodic look at the queue bounds that miss.
    static constexpr DWORD acceptRecheckMillis = 100;

    std::mutex mu_;  // held only around calls on the socket, never while waiting
    socketCore core_;
    const std::uint16_t port_;
    event acceptReady_;
};

// Whether a receive's error code is Winsock passing on an ICMP error for an earlier
// datagram of a connected UDP socket. Windows itself reports port unreachable as a reset
// (WSAECONNRESET) and an expired time to live as WSAENETRESET, unless switched off (see
// connectUDP); Wine reports port unreachable as a refused connection whatever the switch.
bool icmpReport(int code) {
    switch (code) {
        case WSAECONNRESET:
        case WSAENETRESET:
        case WSAECONNREFUSED:
        case WSAEHOSTUNREACH:
        case WSAENETUNREACH:
        case ERROR_PORT_UNREACHABLE:
        case ERROR_HOST_UNREACHABLE:
        case ERROR_NETWORK_UNREACHABLE:
            return true;
        default:
            return false;
    }
}

class winUDPSocket final : public udpSocket {
  public:
    explicit winUDPSocket(SOCKET s) : core_(s) {}

    bool valid() const { return core_.valid() && reader_.done.valid(); }

    error send(std::span<const std::uint8_t> datagram) override {
        if (core_.closed()) {
            return closedError();
        }
        int n = ::send(core_.socket(), reinterpret_cast<const char*>(datagram.data()),
                       static_cast<int>(std::min<std::size_t>(datagram.size(), 0x7fff'ffff)), 0);
        if (n == SOCKET_ERROR) {
            return lastSocketError("write");
        }
        return {};
    }

    result<std::size_t> receive(std::span<std::uint8_t> buf, timePoint deadline) override {
        int code = 0;
        auto got = receiveOverlapped(core_, reader_, buf, toNanos(deadline), "read", &code);
        if (!got && icmpReport(code)) {
            return std::unexpected(error(errorKind::unreachable, got.error().text()));
        }
        return got;
    }

    void close() override {
        if (core_.markClosed()) {
            ::shutdown(core_.socket(), SD_BOTH);
        }
    }

  private:
    socketCore core_;
    direction reader_;
};

// A bound, unconnected UDP socket. Windows reports an ICMP port unreachable for a datagram
// sent to any address as a failed receive on such a socket too (switched off as for a
// connected one, see connectUDP); what is reported all the same is told apart from a failure.
class winUDPBoundSocket final : public udpBoundSocket {
  public:
    winUDPBoundSocket(SOCKET s, std::uint16_t port) : core_(s), port_(port) {}

    bool valid() const { return core_.valid() && reader_.done.valid(); }

    error sendTo(std::span<const std::uint8_t> datagram, const udpEndpoint& to) override {
        if (core_.closed()) {
            return closedError();
        }
        const sockaddr_in sa = toSockaddr(to.address, to.port);
        const int n =
            ::sendto(core_.socket(), reinterpret_cast<const char*>(datagram.data()),
                     static_cast<int>(std::min<std::size_t>(datagram.size(), 0x7fff'ffff)), 0,
                     reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        if (n == SOCKET_ERROR) {
            return lastSocketError("write");
        }
        return {};
    }

    result<std::size_t> receiveFrom(std::span<std::uint8_t> buf, udpEndpoint& from,
                                    std::optional<timePoint> deadline) override {
        int code = 0;
        sockaddr_in sa{};
        auto got = receiveOverlapped(core_, reader_, buf, toNanos(deadline), "read", &code, &sa);
        if (!got) {
            if (icmpReport(code)) {
                return std::unexpected(error(errorKind::unreachable, got.error().text()));
            }
            return got;
        }
        std::memcpy(from.address.data(), &sa.sin_addr.s_addr, 4);
        from.port = ::ntohs(sa.sin_port);
        return got;
    }

    void close() override {
        if (core_.markClosed()) {
            ::shutdown(core_.socket(), SD_BOTH);
        }
    }

    std::uint16_t port() const override { return port_; }

  private:
    socketCore core_;
    direction reader_;
    const std::uint16_t port_;
};

// Switches off Windows' reports of an ICMP port unreachable or time exceeded for an earlier
// datagram, which would otherwise fail a receive.
void quietICMPReports(SOCKET s) {
    for (const DWORD control : {DWORD{SIO_UDP_CONNRESET}, DWORD{SIO_UDP_NETRESET}}) {
        BOOL report = FALSE;
        DWORD unused = 0;
        ::WSAIoctl(s, control, &report, sizeof report, nullptr, 0, &unused, nullptr, nullptr);
    }
}

result<SOCKET> openSocket(int type, int protocol) {
    if (auto err = ensureWinsock()) {
        return std::unexpected(err);
    }
    // Not inherited: a child process must never hold one of the gateway's connections open.
    SOCKET s = ::WSASocketW(AF_INET, type, protocol, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        return std::unexpected(lastSocketError("socket"));
    }
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return s;
}

// Waits for a non-blocking connect to finish; select() is used because it reports a failed
// connect through the exception set on every Windows version.
error awaitConnect(SOCKET s, timePoint deadline) {
    for (;;) {
        auto left = deadline - clock::now();
        if (left <= duration::zero()) {
            return timeoutError();
        }
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1;
        us = std::min<long long>(us, 1'000'000'000);
        timeval tv{static_cast<long>(us / 1'000'000), static_cast<long>(us % 1'000'000)};
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        int n = ::select(0, nullptr, &writable, &failed, &tv);
        if (n == SOCKET_ERROR) {
            return lastSocketError("dial");
        }
        if (n == 0) {
            continue;
        }
        int soError = 0;
        int len = sizeof soError;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0) {
            return lastSocketError("dial");
        }
        if (soError != 0) {
            return win32::systemError(static_cast<unsigned long>(soError), "dial");
        }
        if (FD_ISSET(s, &failed)) {
            return error(errorKind::failed, "dial: connection failed");
        }
        return {};
    }
}

}  // namespace

result<std::shared_ptr<tcpStream>> connectTCP(const ipv4Address& address, std::uint16_t port,
                                              duration timeout) {
    const timePoint deadline = clock::now() + timeout;
    auto s = detail::beginConnect(address, port);
    if (!s) {
        return std::unexpected(s.error());
    }
    if (auto err = awaitConnect(static_cast<SOCKET>(*s), deadline)) {
        detail::closeSocket(*s);
        return std::unexpected(err);
    }
    return detail::finishConnect(*s);
}

namespace detail {

result<socketHandle> beginConnect(const ipv4Address& address, std::uint16_t port,
                                  std::size_t bufferBytes) {
    auto s = openSocket(SOCK_STREAM, IPPROTO_TCP);
    if (!s) {
        const int code = ::WSAGetLastError();
        if (code == WSAEMFILE || code == WSAENOBUFS) {
            return fail(errorKind::exhausted, s.error().text());
        }
        return std::unexpected(s.error());
    }
    fixBuffers(*s, bufferBytes);
    u_long nonBlocking = 1;
    ::ioctlsocket(*s, FIONBIO, &nonBlocking);
    sockaddr_in sa = toSockaddr(address, port);
    if (::connect(*s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 &&
        ::WSAGetLastError() != WSAEWOULDBLOCK) {
        error err = lastSocketError("dial");
        ::closesocket(*s);
        return std::unexpected(err);
    }
    return static_cast<socketHandle>(*s);
}

result<std::shared_ptr<tcpStream>> finishConnect(socketHandle socket) {
    const auto s = static_cast<SOCKET>(socket);
    auto stream = makeStream(s);  // owns s from here on, even when it fails
    if (!stream) {
        return std::unexpected(stream.error());
    }
    int soError = 0;
    int len = sizeof soError;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0) {
        return std::unexpected(lastSocketError("dial"));
    }
    if (soError != 0) {
        return std::unexpected(win32::systemError(static_cast<unsigned long>(soError), "dial"));
    }
    // A failed connect does not always leave its error behind (select reports it through the
    // exception set): only a connected socket has a peer.
    sockaddr_in peer{};
    int peerLength = sizeof peer;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        return fail(errorKind::failed, "dial: connection failed");
    }
    u_long blocking = 0;
    ::ioctlsocket(s, FIONBIO, &blocking);
    return std::shared_ptr<tcpStream>(std::move(*stream));
}

void closeSocket(socketHandle socket) {
    ::closesocket(static_cast<SOCKET>(socket));
}

namespace {

// Waits with select(), which reports a failed connect through the exception set on every
// Windows version (WSAPoll did not until Windows 10 2004) and takes FD_SETSIZE sockets per
// set. wake() sends a datagram to a loopback UDP socket connected to itself, which every wait
// watches besides the dials.
class winDialWaiter final : public dialWaiter {
  public:
    explicit winDialWaiter(SOCKET wakeSocket) : wake_(wakeSocket) {}
    ~winDialWaiter() override { ::closesocket(wake_); }

    error wait(std::span<const socketHandle> sockets, int timeoutMillis,
               std::vector<std::uint8_t>& ready) override {
        FD_ZERO(&wakeSet_);
        FD_ZERO(&connected_);
        FD_ZERO(&failed_);
        FD_SET(wake_, &wakeSet_);
        for (const socketHandle socket : sockets) {
            FD_SET(static_cast<SOCKET>(socket), &connected_);
            FD_SET(static_cast<SOCKET>(socket), &failed_);
        }
        timeval tv{timeoutMillis / 1000, (timeoutMillis % 1000) * 1000};
        const int n =
            ::select(0, &wakeSet_, &connected_, &failed_, timeoutMillis < 0 ? nullptr : &tv);
        if (n == SOCKET_ERROR) {
            return lastSocketError("select");
        }
        if (FD_ISSET(wake_, &wakeSet_)) {
            char drain[64];
            while (::recv(wake_, drain, sizeof drain, 0) > 0) {
            }
        }
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            const auto s = static_cast<SOCKET>(sockets[i]);
            ready[i] = FD_ISSET(s, &connected_) || FD_ISSET(s, &failed_) ? 1 : 0;
        }
        return {};
    }

    void wake() override {
        const char one = 1;
        ::send(wake_, &one, 1, 0);  // a full buffer wakes the waiter all the same
    }

  private:
    const SOCKET wake_;
    // Large (FD_SETSIZE sockets each), so kept here rather than on the waiting thread's stack.
    fd_set wakeSet_;
    fd_set connected_;
    fd_set failed_;
};

}  // namespace

result<std::unique_ptr<dialWaiter>> makeDialWaiter() {
    auto s = openSocket(SOCK_DGRAM, IPPROTO_UDP);
    if (!s) {
        return std::unexpected(s.error());
    }
    sockaddr_in sa = toSockaddr({127, 0, 0, 1}, 0);
    int len = sizeof sa;
    u_long nonBlocking = 1;
    if (::bind(*s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(*s, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        ::connect(*s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::ioctlsocket(*s, FIONBIO, &nonBlocking) != 0) {
        error err = lastSocketError("dial waiter");
        ::closesocket(*s);
        return std::unexpected(err);
    }
    return std::unique_ptr<dialWaiter>(std::make_unique<winDialWaiter>(*s));
}

}  // namespace detail

result<std::unique_ptr<tcpListener>> listenTCP(const ipv4Address& address, std::uint16_t port) {
    return listenTCPBuffered(address, port, 0);
}

result<std::unique_ptr<tcpListener>> listenTCPBuffered(const ipv4Address& address,
                                                       std::uint16_t port,
                                                       std::size_t bufferBytes) {
    auto s = openSocket(SOCK_STREAM, IPPROTO_TCP);
    if (!s) {
        return std::unexpected(s.error());
    }
    fixBuffers(*s, bufferBytes);
    // Exclusive use: without it Windows lets a second socket bind the same port, so a port in
    // use would not fail. Windows has no TIME_WAIT hold on a listening port to lift.
    BOOL one = TRUE;
    ::setsockopt(*s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                 sizeof one);
    sockaddr_in sa = toSockaddr(address, port);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, address.data(), text, sizeof text);
    std::string where = "listen tcp4 " + std::string(text) + ":" + std::to_string(port);
    if (::bind(*s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        error err = lastSocketError(where + ": bind");
        ::closesocket(*s);
        return std::unexpected(err);
    }
    if (::listen(*s, SOMAXCONN) != 0) {
        error err = lastSocketError(where + ": listen");
        ::closesocket(*s);
        return std::unexpected(err);
    }
    int len = sizeof sa;
    ::getsockname(*s, reinterpret_cast<sockaddr*>(&sa), &len);
    auto listener = std::make_unique<winTCPListener>(*s, ::ntohs(sa.sin_port));
    if (!listener->valid()) {
        return std::unexpected(lastSocketError("WSACreateEvent"));
    }
    if (auto err = listener->watch()) {
        return std::unexpected(err);
    }
    return std::unique_ptr<tcpListener>(std::move(listener));
}

result<std::shared_ptr<udpSocket>> connectUDP(const ipv4Address& address, std::uint16_t port) {
    auto s = openSocket(SOCK_DGRAM, IPPROTO_UDP);
    if (!s) {
        return std::unexpected(s.error());
    }
    auto socket = std::make_shared<winUDPSocket>(*s);
    if (!socket->valid()) {
        return std::unexpected(lastSocketError("WSACreateEvent"));
    }
    // Windows reports an ICMP port unreachable or time exceeded for an earlier datagram as
    // a failed receive. Both reports are switched off: the socket has no use for them, and
    // without them no receive is cut short by one (each would cost the reader a wake-up and
    // a new overlapped receive). What is reported all the same (Wine ignores the switches)
    // receive() tells apart from a failure of the socket.
    quietICMPReports(*s);
    sockaddr_in sa = toSockaddr(address, port);
    if (::connect(*s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        return std::unexpected(lastSocketError("dial udp"));
    }
    return std::shared_ptr<udpSocket>(std::move(socket));
}

result<std::shared_ptr<udpBoundSocket>> bindUDP(const ipv4Address& address, std::uint16_t port) {
    auto s = openSocket(SOCK_DGRAM, IPPROTO_UDP);
    if (!s) {
        return std::unexpected(s.error());
    }
    // Exclusive use, as for a listener: otherwise a second socket could bind the same port.
    BOOL one = TRUE;
    ::setsockopt(*s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                 sizeof one);
    quietICMPReports(*s);
    sockaddr_in sa = toSockaddr(address, port);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, address.data(), text, sizeof text);
    const std::string where = "listen udp4 " + std::string(text) + ":" + std::to_string(port);
    if (::bind(*s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        error err = lastSocketError(where + ": bind");
        ::closesocket(*s);
        return std::unexpected(err);
    }
    int length = sizeof sa;
    ::getsockname(*s, reinterpret_cast<sockaddr*>(&sa), &length);
    auto socket = std::make_shared<winUDPBoundSocket>(*s, ::ntohs(sa.sin_port));
    if (!socket->valid()) {
        return std::unexpected(lastSocketError("WSACreateEvent"));
    }
    return std::shared_ptr<udpBoundSocket>(std::move(socket));
}

namespace detail {

result<std::vector<std::vector<std::uint8_t>>> blockingLookupIPv4(const std::string& name) {
    if (auto err = ensureWinsock()) {
        return std::unexpected(err);
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        error err = win32::systemError(static_cast<unsigned long>(rc), "lookup " + name);
        // Out of sockets or memory, the resolver could not ask anyone: that says nothing
        // about the name.
        if (rc == WSA_NOT_ENOUGH_MEMORY || rc == WSAENOBUFS || rc == WSAEMFILE) {
            return fail(errorKind::exhausted, err.text());
        }
        return std::unexpected(std::move(err));
    }
    auto out = ipv4AddressesOf<sockaddr_in>(list, AF_INET);
    ::freeaddrinfo(list);
    return out;
}

std::string hostsFilePath() {
    // In the system folder, wherever Windows is installed.
    wchar_t folder[MAX_PATH + 1] = {};
    const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length > MAX_PATH) {
        return {};
    }
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, folder, static_cast<int>(length), nullptr,
                                            0, nullptr, nullptr);
    std::string path(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, folder, static_cast<int>(length), path.data(), bytes, nullptr,
                          nullptr);
    return path + "\\drivers\\etc\\hosts";
}

}  // namespace detail

}  // namespace veskar::platform
