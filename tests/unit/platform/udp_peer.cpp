// The UDP peer on the Berkeley socket calls that both systems have; only the handle type,
// the length type, closing and Winsock's start-up differ.
#include <algorithm>
#include <array>
#include <chrono>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "fixtures.h"

namespace veskar::platform::fixtures {
namespace {

#ifdef _WIN32
using SocketHandle = SOCKET;
using AddressLength = int;
constexpr SocketHandle noSocket = INVALID_SOCKET;
void closeSocket(SocketHandle s) {
    ::closesocket(s);
}
// Winsock counts its users; the peer is one of them for as long as it lives.
struct SocketLibrary {
    SocketLibrary() {
        WSADATA data;
        started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~SocketLibrary() {
        if (started) {
            ::WSACleanup();
        }
    }
    bool started = false;
};
#else
using SocketHandle = int;
using AddressLength = socklen_t;
constexpr SocketHandle noSocket = -1;
void closeSocket(SocketHandle s) {
    ::close(s);
}
struct SocketLibrary {};
#endif

}  // namespace

struct UdpPeer::Socket {
    SocketLibrary library;
    SocketHandle handle = noSocket;
    std::uint16_t port = 0;
    sockaddr_in sender{};
    AddressLength senderLength = 0;
};

UdpPeer::UdpPeer(std::uint16_t port) : socket_(std::make_unique<Socket>()) {
    Socket& s = *socket_;
    s.handle = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s.handle == noSocket) {
        ADD_FAILURE() << "UDP peer: no socket";
        return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    AddressLength length = sizeof sa;
    if (::bind(s.handle, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(s.handle, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        ADD_FAILURE() << "UDP peer: no loopback port";
        return;
    }
    s.port = ntohs(sa.sin_port);
}

UdpPeer::~UdpPeer() {
    if (socket_->handle != noSocket) {
        closeSocket(socket_->handle);
    }
}

std::uint16_t UdpPeer::port() const {
    return socket_->port;
}

std::optional<std::string> UdpPeer::receive(Duration wait) {
    Socket& s = *socket_;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
    timeval limit{static_cast<long>(us / 1'000'000), static_cast<long>(us % 1'000'000)};
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s.handle, &readable);
    // The first argument counts descriptors on POSIX and is ignored by Winsock.
    if (::select(static_cast<int>(s.handle) + 1, &readable, nullptr, nullptr, &limit) != 1) {
        return std::nullopt;
    }
    std::array<char, 2048> buf{};
    s.senderLength = sizeof s.sender;
    auto n = ::recvfrom(s.handle, buf.data(), static_cast<int>(buf.size()), 0,
                        reinterpret_cast<sockaddr*>(&s.sender), &s.senderLength);
    if (n < 0) {
        return std::nullopt;
    }
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

void UdpPeer::answer(std::string_view datagram) {
    Socket& s = *socket_;
    auto n = ::sendto(s.handle, datagram.data(), static_cast<int>(datagram.size()), 0,
                      reinterpret_cast<sockaddr*>(&s.sender), s.senderLength);
    EXPECT_EQ(n, static_cast<decltype(n)>(datagram.size())) << "UDP peer: answer not sent";
}

}  // namespace veskar::platform::fixtures
