// Internal to the platform layer: what the dialer (dial.cpp) needs of each system. A dial is
// a non-blocking socket whose connect is in progress; one waiter watches all of them at once
// and can be woken from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/platform.h"

namespace veskar::platform::detail {

// A socket as the system knows it (a descriptor, or a SOCKET on Windows).
using socketHandle = std::uint64_t;

// Watches connecting sockets. One thread waits; wake() may come from any thread.
class dialWaiter {
  public:
    virtual ~dialWaiter() = default;
    // Waits until one of sockets has finished connecting (connected or failed), until wake()
    // is called, or until timeoutMillis have passed (negative: no limit); sets ready[i] for
    // every socket that has finished. A wake() before the wait ends it at once.
    virtual error wait(std::span<const socketHandle> sockets, int timeoutMillis,
                       std::vector<std::uint8_t>& ready) = 0;
    virtual void wake() = 0;
};

result<std::unique_ptr<dialWaiter>> makeDialWaiter();

// Opens a non-blocking socket (with the buffers asked for, see dialRequest) and starts
// connecting it to address and port. A connection that the system refused at once is an
// error; one that finished at once is handed on too, and the waiter finds it ready.
result<socketHandle> beginConnect(const ipv4Address& address, std::uint16_t port,
                                  std::size_t bufferBytes = 0);

// The outcome of a connect that the waiter found finished: the connected stream (owning the
// socket from then on), or the error, the socket closed.
result<std::shared_ptr<tcpStream>> finishConnect(socketHandle socket);

void closeSocket(socketHandle socket);

}  // namespace veskar::platform::detail
