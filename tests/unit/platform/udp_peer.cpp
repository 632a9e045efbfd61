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
using socketHandle = SOCKET;
using addressLength = int;
constexpr socketHandle noSocket = INVALID_SOCKET;
void closeSocket(socketHandle s) {
    ::closesocket(s);
}
// Winsock counts its users; the peer is one of them for as long as it lives.
struct socketLibrary {
    socketLibrary() {
        WSADATA data;
        started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~socketLibrary() {
        if (started) {
            ::WSACleanup();
        }
    }
    bool started = false;
};
#else
using socketHandle = int;
using addressLength = socklen_t;
constexpr socketHandle noSocket = -1;
void closeSocket(socketHandle s) {
    ::close(s);
}
// POSIX sockets need no start-up; the empty type lets socketState have the same member on both
// systems.
struct socketLibrary {};
#endif

}  // namespace

// The library member comes first so that Winsock is up before a socket is made, and is released
// only after ~udpPeer() has closed the handle. receive() fills in the sender and its length, and
// answer() reads them.
struct udpPeer::socketState {
    socketLibrary library;
    socketHandle handle = noSocket;
    std::uint16_t port = 0;
    sockaddr_in sender{};
    addressLength senderLength = 0;
};

// Port 0 lets the system choose a free one, which getsockname then reports. A failed step records
// a test failure and leaves port() at 0.
udpPeer::udpPeer(std::uint16_t port) : socket_(std::make_unique<socketState>()) {
    socketState& s = *socket_;
    s.handle = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s.handle == noSocket) {
        ADD_FAILURE() << "UDP peer: no socket";
        return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    addressLength length = sizeof sa;
    if (::bind(s.handle, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(s.handle, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        ADD_FAILURE() << "UDP peer: no loopback port";
        return;
    }
    s.port = ntohs(sa.sin_port);
}

udpPeer::~udpPeer() {
    if (socket_->handle != noSocket) {
        closeSocket(socket_->handle);
    }
}

std::uint16_t udpPeer::port() const {
    return socket_->port;
}

// Returns the next datagram, or nullopt on a timeout or an error. An empty datagram is a result
// too: recvfrom gives 0 and the string is empty.
std::optional<std::string> udpPeer::receive(duration wait) {
    socketState& s = *socket_;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
    timeval limit{static_cast<long>(us / 1'000'000), static_cast<long>(us % 1'000'000)};
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s.handle, &readable);
    // The first argument counts descriptors on POSIX and is ignored by Winsock.
    if (::select(static_cast<int>(s.handle) + 1, &readable, nullptr, nullptr, &limit) != 1) {
        return std::nullopt;
    }
    // A datagram over 2048 bytes is cut to that size on POSIX, while Winsock reports an error for
    // it, which ends as nullopt.
    std::array<char, 2048> buf{};
    // recvfrom takes the room for the address here and overwrites it with the length used, so it
    // is set again before each call.
    s.senderLength = sizeof s.sender;
    auto n = ::recvfrom(s.handle, buf.data(), static_cast<int>(buf.size()), 0,
                        reinterpret_cast<sockaddr*>(&s.sender), &s.senderLength);
    if (n < 0) {
        return std::nullopt;
    }
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

// Sends to the source of the last datagram received, so a receive() must have succeeded first. One
// that merely times out returns before touching the sender, and the earlier address still holds.
void udpPeer::answer(std::string_view datagram) {
    socketState& s = *socket_;
    auto n = ::sendto(s.handle, datagram.data(), static_cast<int>(datagram.size()), 0,
                      reinterpret_cast<sockaddr*>(&s.sender), s.senderLength);
    // The result is an int on Winsock and a ssize_t on POSIX; casting the size to its type keeps
    // the comparison signed, so a failure's -1 cannot match.
    EXPECT_EQ(n, static_cast<decltype(n)>(datagram.size())) << "UDP peer: answer not sent";
}

}  // namespace veskar::platform::fixtures
