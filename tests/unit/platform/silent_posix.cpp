// The port that drops SYNs, with the system's sockets: a listener with a backlog of none,
// whose one place a connection of its own takes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace veskar::platform::fixtures {

// Keeps a loopback port whose accept queue is full, so that a further connection attempt goes
// unanswered. The constructor binds and listens, then connects the filler and leaves that
// connection unaccepted. admitsAnotherWithin() frees the place and reports whether another client
// gets in. It suits one call per object: a second accept would take the client just reported, or
// block if none came.
struct silentPort::sockets {
    int listener = -1;
    int filler = -1;
    std::uint16_t port = 0;
};

silentPort::silentPort() : sockets_(std::make_unique<sockets>()) {
    sockets_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays zero, so bind picks a free port and getsockname writes it into sa, which
    // connect then uses.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(sockets_->listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(sockets_->listener, 0) != 0 ||
        ::getsockname(sockets_->listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ADD_FAILURE() << "no silent listener";
        return;
    }
    sockets_->port = ntohs(sa.sin_port);
    sockets_->filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(sockets_->filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ADD_FAILURE() << "the queue could not be filled";
    }
}

silentPort::~silentPort() {
    for (int fd : {sockets_->filler, sockets_->listener}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

std::uint16_t silentPort::port() const {
    return sockets_->port;
}

bool silentPort::admitsAnotherWithin(duration wait) {
    const int first = ::accept(sockets_->listener, nullptr, nullptr);
    if (first < 0) {
        ADD_FAILURE() << "the filler was not queued";
        return false;
    }
    ::close(first);
    // A client whose SYN was dropped gets in only when its TCP sends it again, so the wait has to
    // cover that resend.
    pollfd p{sockets_->listener, POLLIN, 0};
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    return ::poll(&p, 1, static_cast<int>(millis)) > 0;
}

}  // namespace veskar::platform::fixtures
