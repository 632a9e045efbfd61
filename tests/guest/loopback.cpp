// Loopback destinations for relay tests; see loopback.h.
#include "guest/loopback.h"

#include <algorithm>
#include <array>

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace veskar::testguest {

// A linear congruential generator whose arithmetic wraps at 32 bits. Each byte is the top one of
// the new state, because the low bits of such a generator repeat after short periods. With seed 1
// the first state is 1015568748, and shifted right by 24 that gives 60.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> out(size);
    for (auto& byte : out) {
        seed = seed * 1664525 + 1013904223;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    return out;
}

// ---- tcpServer ----

tcpServer::tcpServer() {
    auto made = platform::listenTCP(loopback, 0);
    if (!made) {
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

// Once the acceptor is joined nothing else adds to accepted_, so it is walked without the lock.
// Only connections nobody took are closed here; those handed out may still be in the test's hands.
tcpServer::~tcpServer() {
    if (listener_) {
        listener_->close();
        acceptor_.join();
    }
    for (auto& conn : accepted_) {
        conn->close();
    }
}

std::shared_ptr<platform::tcpStream> tcpServer::accept() {
    std::unique_lock lock(mu_);
    if (!arrived_.wait_for(lock, patience, [&] { return !accepted_.empty(); })) {
        return nullptr;
    }
    auto conn = accepted_.front();
    accepted_.pop_front();
    kept_.push_back(conn);
    return conn;
}

std::size_t tcpServer::waiting() {
    std::lock_guard lock(mu_);
    return accepted_.size();
}

// ---- Host-side reads ----

streamEnd readToEnd(platform::tcpStream& conn) {
    streamEnd out;
    conn.setReadDeadline(platform::now() + patience);
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
        auto got = conn.read(buffer);
        if (!got) {
            out.ended = got.error().kind() == platform::errorKind::endOfStream;
            return out;
        }
        out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + *got);
    }
}

std::vector<std::uint8_t> readExactly(platform::tcpStream& conn, std::size_t count) {
    std::vector<std::uint8_t> out;
    conn.setReadDeadline(platform::now() + patience);
    std::array<std::uint8_t, 4096> buffer{};
    while (out.size() < count) {
        auto got = conn.read(std::span(buffer).first(std::min(buffer.size(), count - out.size())));
        if (!got) {
            break;
        }
        out.insert(out.end(), buffer.begin(), buffer.begin() + *got);
    }
    return out;
}

// ---- udpServer ----

#if !defined(_WIN32)

udpServer::udpServer(std::uint16_t wanted) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(wanted);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
}

udpServer::~udpServer() {
    ::close(fd_);
}

std::optional<udpServer::datagram> udpServer::receive(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) {
        return std::nullopt;
    }
    // Larger than any datagram, so that the test sees exactly what was sent.
    std::vector<std::uint8_t> buffer(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n =
        ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A length of 0 is a valid, empty datagram and is returned as one.
    if (n < 0) {
        return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    datagram out;
    out.bytes = std::move(buffer);
    const std::uint32_t address = ntohl(from.sin_addr.s_addr);
    out.fromAddress = {static_cast<std::uint8_t>(address >> 24),
                       static_cast<std::uint8_t>(address >> 16),
                       static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    out.fromPort = ntohs(from.sin_port);
    return out;
}

void udpServer::sendTo(const datagram& to, std::span<const std::uint8_t> bytes) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The reverse of the split in receive(). Octets are widened to unsigned first, since one of
    // 128 or more shifted by 24 as an int would reach the sign bit.
    sa.sin_addr.s_addr =
        htonl((std::uint32_t{to.fromAddress[0]} << 24) | (std::uint32_t{to.fromAddress[1]} << 16) |
              (std::uint32_t{to.fromAddress[2]} << 8) | to.fromAddress[3]);
    sa.sin_port = htons(to.fromPort);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

#endif

}  // namespace veskar::testguest
