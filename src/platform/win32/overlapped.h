// Internal to the Win32 platform code: the events, the per-direction records and the wait of
// the overlapped socket operations that streams and UDP sockets are built on (net.cpp).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// Winsock 2 must come before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <mutex>

#include "platform/platform.h"
#include "platform/socket_common.h"

namespace veskar::platform::win32 {

// A manual-reset event owned by one object.
class event {
  public:
    event() : handle_(::WSACreateEvent()) {}
    ~event() {
        if (handle_ != WSA_INVALID_EVENT) {
            ::WSACloseEvent(handle_);
        }
    }
    event(const event&) = delete;
    event& operator=(const event&) = delete;
    bool valid() const { return handle_ != WSA_INVALID_EVENT; }
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

// One direction of overlapped I/O on a socket: its OVERLAPPED record and completion event.
// Calls in one direction are serialised by its lock. The event is not reset before each
// operation: issuing an overlapped operation clears its event (the I/O manager does so before
// the request reaches the socket, and Wine when it files the request), so a reset of our own
// would cost one more call per read and per write (under Wine, one more wineserver round
// trip). Where that does not hold (a layered provider may leave the event alone), the event
// can still be set from an earlier operation that finished at once; awaitOverlapped tells
// such a stale signal from a completion and resets the event only then.
struct direction {
    std::mutex mu;
    event done;
    WSAOVERLAPPED overlapped{};
};

struct completion {
    errorKind interrupted = errorKind::none;  // timeout or closed when the wait was cut short
    DWORD bytes = 0;
    int error = 0;  // the operation's own error, 0 when it succeeded
};

// Waits for the overlapped operation of dir on socket to finish, for closeEvent or for the
// deadline (0: none), whichever comes first. Only a pending operation is waited for: a call
// that returns 0 has finished already and reported its byte count, and waiting for it anyway
// would cost two more calls into the system for every read or write that found data or buffer
// space at once, which is most of them under load (under Wine each is a round trip to the
// wineserver). Its event is set all the same; issuing the next operation normally clears it.
// An operation cut short is cancelled and then waited for, so that its buffers are no longer in
// use when this returns.
completion awaitOverlapped(SOCKET socket, HANDLE closeEvent, direction& dir,
                           detail::nanos deadline);

}  // namespace veskar::platform::win32
