// Fault-test tools; see faults.h.
#include "guest/faults.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace veskar::testguest {

// ---- Resources ----

std::optional<resourceCount> processResources(long pid) {
#if defined(_WIN32)
    (void)pid;
    return std::nullopt;
#else
    // Zero and negative ids are turned away before they become part of a path.
    if (pid <= 0) {
        return std::nullopt;
    }
    const std::filesystem::path root = "/proc/" + std::to_string(pid);
    // Counts the entries of one directory: /proc/<pid>/task has one per thread, /proc/<pid>/fd one
    // per open descriptor. The iterator leaves out "." and "..", so the count needs no correction.
    // Asked about the calling process itself, fd also shows the descriptor that this walk holds
    // open.
    auto entries = [](const std::filesystem::path& dir) -> std::optional<std::size_t> {
        std::error_code ec;
        std::filesystem::directory_iterator it(dir, ec);
        if (ec) {
            return std::nullopt;
        }
        std::size_t count = 0;
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) {
                return std::nullopt;
            }
            ++count;
        }
        return count;
    };
    const auto threads = entries(root / "task");
    const auto descriptors = entries(root / "fd");
    // A process that has ended, or whose fd directory may not be read, gives no result rather than
    // a zero that within() would accept.
    if (!threads || !descriptors) {
        return std::nullopt;
    }
    std::size_t residentKiB = 0;
    std::ifstream status(root / "status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            // The number starts after the six characters of "VmRSS:". strtoull skips the blanks
            // before it and stops at the unit, so "VmRSS:   5120 kB" gives 5120. Without such a
            // line the figure stays 0.
            residentKiB = static_cast<std::size_t>(std::strtoull(line.c_str() + 6, nullptr, 10));
        }
    }
    return resourceCount{*threads, *descriptors, residentKiB};
#endif
}

// ---- echoServer ----

echoServer::echoServer() {
    auto made = platform::listenTCP(loopback, 0);
    if (!made) {
        return;
    }
    listener_ = std::move(*made);
    port = listener_->port();
    acceptor_ = std::thread([this] {
        for (;;) {
            auto accepted = listener_->accept();
            if (!accepted) {
                return;
            }
            std::shared_ptr<platform::tcpStream> conn = std::move(*accepted);
            std::lock_guard lock(mu_);
            conns_.push_back(conn);
            echoes_.emplace_back([conn] {
                std::array<std::uint8_t, 16384> buffer{};
                for (;;) {
                    auto got = conn->read(buffer);
                    if (!got) {
                        if (got.error().kind() == platform::errorKind::endOfStream) {
                            (void)conn->shutdownWrite();
                        }
                        return;
                    }
                    conn->setWriteDeadline(platform::now() + patience);
                    if (conn->write(std::span(buffer).first(*got))) {
                        return;
                    }
                }
            });
        }
    });
}

echoServer::~echoServer() {
    if (!listener_) {
        return;
    }
    // The order matters. Closing the listener ends the acceptor's loop, and once it is joined
    // neither vector can grow, so both are walked without the lock. Closing the connections then
    // makes blocked reads return; joining the echo threads first could wait on a client that never
    // closes.
    listener_->close();
    acceptor_.join();
    for (auto& conn : conns_) {
        conn->close();
    }
    for (auto& echo : echoes_) {
        echo.join();
    }
}

#if !defined(_WIN32)

// ---- rawTCPServer ----

rawTCPServer::rawTCPServer(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    port = ntohs(sa.sin_port);
}

rawTCPServer::~rawTCPServer() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int rawTCPServer::accept(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(wait.count())) != 1) {
        return -1;
    }
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process. send may take only part: if 4 of 10 bytes go, the loop
        // continues with the other 6.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

std::size_t writeWhatFits(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t taken = 0;
    while (taken < bytes.size()) {
        const auto rest = bytes.subspan(taken);
        // MSG_DONTWAIT makes this one call non-blocking whatever the descriptor's mode. A full
        // buffer and a broken connection both end the loop, so the count alone does not tell them
        // apart.
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        taken += static_cast<std::size_t>(n);
    }
    return taken;
}

bool peerCloses(int fd, std::chrono::milliseconds wait) {
    // One deadline for the whole call: each round polls only for what is left, so a peer that
    // keeps sending cannot stretch the wait.
    const auto deadline = platform::now() + wait;
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - platform::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
            return false;
        }
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return true;  // end of stream or a reset
        }
    }
}

void closeWithReset(int fd) {
    // Linger switched on with a time of 0 seconds is what makes close send the reset.
    const linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(fd);
}

// ---- hangingPort ----

hangingPort::hangingPort() {
    port = listener_.port;
    if (port == 0) {
        return;
    }
    // One completed connection is all that a backlog of 0 holds.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    // The kernel completes the handshake without an accept, so connect returns while the
    // connection stays in the queue. A failure sets port to 0, the same sign as a listener that
    // could not be made.
    if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        port = 0;
    }
}

hangingPort::~hangingPort() {
    if (filler_ >= 0) {
        ::close(filler_);
    }
}

void hangingPort::release() {
    // The filler was queued first, so this accept takes the filler's own server end and frees the
    // slot.
    const int queued = listener_.accept(patience);
    if (queued >= 0) {
        ::close(queued);
    }
    if (filler_ >= 0) {
        ::close(filler_);
        // Keeps the destructor from closing the number again, which may by then belong to another
        // descriptor.
        filler_ = -1;
    }
}

#endif

}  // namespace veskar::testguest
