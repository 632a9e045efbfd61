// The wait for one overlapped socket operation, with a close event and a deadline.
#include "platform/win32/overlapped.h"

namespace veskar::platform::win32 {
namespace {

using detail::nanos;
using detail::nowNanos;

// Milliseconds to wait for a deadline, or INFINITE for none.
DWORD waitMillis(nanos deadline) {
    if (deadline == 0) {
        return INFINITE;
    }
    nanos left = deadline - nowNanos();
    if (left <= 0) {
        return 0;
    }
    return static_cast<DWORD>(detail::roundedWaitMillis(left));
}

// Takes the outcome of the operation without waiting; false while it is still in progress.
bool finished(SOCKET socket, direction& dir, completion& c) {
    DWORD flags = 0;
    if (::WSAGetOverlappedResult(socket, &dir.overlapped, &c.bytes, FALSE, &flags)) {
        return true;
    }
    const int error = ::WSAGetLastError();
    if (error == WSA_IO_INCOMPLETE) {
        return false;
    }
    c.error = error;
    return true;
}

}  // namespace

completion awaitOverlapped(SOCKET socket, HANDLE closeEvent, direction& dir, nanos deadline) {
    completion c;
    HANDLE handles[2] = {dir.done.get(), closeEvent};
    for (;;) {
        DWORD w = ::WaitForMultipleObjects(2, handles, FALSE, waitMillis(deadline));
        if (w == WAIT_OBJECT_0) {
            // Normally the completion itself, taken with this one call. It is taken without
            // waiting: after a signal left over from an earlier operation (see Direction) a
            // waiting call would return at once all the same, with the operation still in
            // progress, which Windows reports as WSA_IO_INCOMPLETE and Wine as a success of no
            // bytes (to a stream, the end of the stream). Such a signal is reset and the outcome
            // looked at once more, since a completion between the first look and the reset set
            // the event before the reset cleared it; then the wait goes on.
            if (finished(socket, dir, c)) {
                return c;
            }
            ::WSAResetEvent(dir.done.get());
            if (finished(socket, dir, c)) {
                return c;
            }
            continue;
        }
        if (w == WAIT_OBJECT_0 + 1) {
            c.interrupted = errorKind::closed;
        } else if (w == WAIT_TIMEOUT) {
            if (nowNanos() < deadline) {
                continue;
            }
            c.interrupted = errorKind::timeout;
        } else {
            c.interrupted = errorKind::failed;
        }
        ::CancelIoEx(reinterpret_cast<HANDLE>(socket), &dir.overlapped);
        break;
    }
    // The wait ended before the event was set (it is the first handle, so a set event would
    // have ended the wait as such, and a stale one was reset), so only the completion of the
    // cancelled operation sets it: waiting for it here is safe.
    DWORD flags = 0;
    if (!::WSAGetOverlappedResult(socket, &dir.overlapped, &c.bytes, TRUE, &flags)) {
        c.error = ::WSAGetLastError();
    }
    return c;
}

}  // namespace veskar::platform::win32
