// The port that drops SYNs, with Winsock: a listener with a backlog of none, whose one place a
// connection of its own takes (under Wine, the host system's listener behind it drops further
// SYNs as on Linux).
#include <winsock2.h>

#include <chrono>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace veskar::platform::fixtures {

// Fills the accept queue of a loopback listener with one unaccepted connection, so that later
// clients find no room until admitsAnotherWithin() takes it out. Winsock is started before the
// first socket is made and released after both are closed. The port stays zero if the listener
// could not be set up.
struct silentPort::sockets {
    SOCKET listener = INVALID_SOCKET;
    SOCKET filler = INVALID_SOCKET;
    std::uint16_t port = 0;
};

silentPort::silentPort() : sockets_(std::make_unique<sockets>()) {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    sockets_->listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int len = sizeof sa;
    if (::bind(sockets_->listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(sockets_->listener, 0) != 0 ||
        ::getsockname(sockets_->listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ADD_FAILURE() << "no silent listener";
        return;
    }
    sockets_->port = ::ntohs(sa.sin_port);
    sockets_->filler = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (::connect(sockets_->filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ADD_FAILURE() << "the queue could not be filled";
    }
}

silentPort::~silentPort() {
    // After a failed set-up the filler is still INVALID_SOCKET and is skipped.
    for (SOCKET s : {sockets_->filler, sockets_->listener}) {
        if (s != INVALID_SOCKET) {
            ::closesocket(s);
        }
    }
    ::WSACleanup();
}

std::uint16_t silentPort::port() const {
    return sockets_->port;
}

bool silentPort::admitsAnotherWithin(duration wait) {
    // The filler's connect has already completed, so this finds it waiting; on an empty queue it
    // would block.
    const SOCKET first = ::accept(sockets_->listener, nullptr, nullptr);
    if (first == INVALID_SOCKET) {
        ADD_FAILURE() << "the filler was not queued";
        return false;
    }
    ::closesocket(first);
    fd_set waiting;
    FD_ZERO(&waiting);
    FD_SET(sockets_->listener, &waiting);
    // timeval takes whole seconds and the remainder apart: 1500ms is 1,500,000 microseconds, hence
    // 1 and 500,000.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
    timeval tv{static_cast<long>(micros / 1'000'000), static_cast<long>(micros % 1'000'000)};
    // A listener reads as ready once a connection waits to be accepted; a timeout gives 0 and an
    // error a negative value, so both return false.
    return ::select(0, &waiting, nullptr, nullptr, &tv) > 0;
}

}  // namespace veskar::platform::fixtures
