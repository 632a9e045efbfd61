// Win32 threads, the secure random source, SHA-1 and HMAC-SHA256 (all from BCrypt), console control
// events as stop signals, and error texts.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>

#include <windows.h>

// needs the types of windows.h
#include <bcrypt.h>
#include <process.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/errors.h"

#ifndef STACK_SIZE_PARAM_IS_A_RESERVATION
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000
#endif

namespace veskar::platform {

namespace win32 {

std::string_view winsockText(unsigned long code) {
    struct entry {
        unsigned long code;
        std::string_view text;
    };
    // The Winsock codes a socket, a connect, an accept or a name lookup can report, with
    // the words of their POSIX counterparts.
    static constexpr entry table[] = {
        {WSAEINTR, "interrupted system call"},
        {WSAEBADF, "bad file descriptor"},
        {WSAEACCES, "permission denied"},
        {WSAEFAULT, "bad address"},
        {WSAEINVAL, "invalid argument"},
        {WSAEMFILE, "too many open files"},
        {WSAEWOULDBLOCK, "resource temporarily unavailable"},
        {WSAEINPROGRESS, "operation now in progress"},
        {WSAEALREADY, "operation already in progress"},
        {WSAENOTSOCK, "socket operation on non-socket"},
        {WSAEDESTADDRREQ, "destination address required"},
        {WSAEMSGSIZE, "message too long"},
        {WSAEPROTOTYPE, "protocol wrong type for socket"},
        {WSAENOPROTOOPT, "protocol not available"},
        {WSAEPROTONOSUPPORT, "protocol not supported"},
        {WSAESOCKTNOSUPPORT, "socket type not supported"},
        {WSAEOPNOTSUPP, "operation not supported"},
        {WSAEPFNOSUPPORT, "protocol family not supported"},
        {WSAEAFNOSUPPORT, "address family not supported by protocol"},
        {WSAEADDRINUSE, "address already in use"},
        {WSAEADDRNOTAVAIL, "cannot assign requested address"},
        {WSAENETDOWN, "network is down"},
        {WSAENETUNREACH, "network is unreachable"},
        {WSAENETRESET, "network dropped connection on reset"},
        {WSAECONNABORTED, "software caused connection abort"},
        {WSAECONNRESET, "connection reset by peer"},
        {WSAENOBUFS, "no buffer space available"},
        {WSAEISCONN, "transport endpoint is already connected"},
        {WSAENOTCONN, "transport endpoint is not connected"},
        {WSAESHUTDOWN, "cannot send after transport endpoint shutdown"},
        {WSAETIMEDOUT, "connection timed out"},
        {WSAECONNREFUSED, "connection refused"},
        {WSAEHOSTDOWN, "host is down"},
        {WSAEHOSTUNREACH, "no route to host"},
        {WSASYSNOTREADY, "network subsystem is unavailable"},
        {WSANOTINITIALISED, "winsock is not initialised"},
        {WSAHOST_NOT_FOUND, "host not found"},
        {WSATRY_AGAIN, "temporary failure in name resolution"},
        {WSANO_RECOVERY, "non-recoverable failure in name resolution"},
        {WSANO_DATA, "no address associated with hostname"},
    };
    for (const entry& e : table) {
        if (e.code == code) {
            return e.text;
        }
    }
    return {};
}

std::string errorText(unsigned long code) {
    if (auto words = winsockText(code); !words.empty()) {
        return std::string(words);
    }
    char buf[512];
    constexpr DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n = ::FormatMessageA(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                               buf, sizeof buf, nullptr);
    if (n == 0) {
        n = ::FormatMessageA(flags, nullptr, code, 0, buf, sizeof buf, nullptr);
    }
    // System messages end in a line break; a log line must not.
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ')) {
        --n;
    }
    if (n == 0) {
        return "error " + std::to_string(code);
    }
    return std::string(buf, n);
}

error systemError(unsigned long code, std::string_view what) {
    std::string text(what);
    text += ": ";
    text += errorText(code);
    return error(errorKind::failed, std::move(text));
}

}  // namespace win32

namespace {

unsigned __stdcall runThread(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return 0;
}

std::string statusText(std::string_view what, NTSTATUS status) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(status));
    return std::string(what) + ": status " + hex;
}

// The SHA-1 provider is opened once and kept for the life of the process; BCrypt allows
// one provider to serve any number of threads.
struct sha1Provider {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    DWORD objectBytes = 0;

    sha1Provider() {
        if (!BCRYPT_SUCCESS(
                ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0))) {
            algorithm = nullptr;
            return;
        }
        ULONG got = 0;
        ::BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectBytes),
                            sizeof objectBytes, &got, 0);
    }
};

// The queue of stop signals: room for one. The console control handler runs on a thread
// that Windows starts for each event, so the queue is a flag under a lock. It is never
// destroyed, because a handler may still run while the process exits.
struct stopSignalQueue {
    std::mutex mu;
    std::condition_variable arrived;
    bool pending = false;
};

stopSignalQueue& stopQueue() {
    static stopSignalQueue* queue = new stopSignalQueue;
    return *queue;
}

// Windows ends the process as soon as the handler returns from a close, log-off or
// shut-down event; holding the handler gives the main thread time for its orderly stop
// (the system itself allows a few seconds before it ends the process anyway).
constexpr DWORD closeEventHoldMillis = 10'000;

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    {
        stopSignalQueue& queue = stopQueue();
        std::lock_guard lock(queue.mu);
        queue.pending = true;
        queue.arrived.notify_all();
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        ::Sleep(closeEventHoldMillis);
    }
    return TRUE;
}

// The handles of the threads started, kept until the thread is seen to have exited, so that
// awaitThreads waits for a thread's very end (the runtime's and the loader's clean-up after the
// body included) rather than for a mark the body leaves. Never destroyed: a thread may still
// start or end while the process exits.
struct startedThreads {
    std::mutex mu;
    std::vector<HANDLE> started;
    // The next sweep for ended threads is due when this many handles are kept: twice what the
    // last sweep left, so that sweeping costs a constant number of calls per thread started.
    std::size_t sweepAt = 64;
};

startedThreads& threadHandles() {
    static startedThreads* handles = new startedThreads;
    return *handles;
}

// Closes the handles of threads that have exited; with mu held.
void sweepEnded(startedThreads& handles) {
    std::erase_if(handles.started, [](HANDLE thread) {
        if (::WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) {
            return false;
        }
        ::CloseHandle(thread);
        return true;
    });
    handles.sweepAt = std::max<std::size_t>(64, 2 * handles.started.size());
}

}  // namespace

error startThread(std::function<void()> body, std::size_t stackBytes) {
    auto holder = std::make_unique<std::function<void()>>(std::move(body));
    // The size is a reservation, so a small stack costs only what the thread touches.
    std::uintptr_t handle =
        ::_beginthreadex(nullptr, static_cast<unsigned>(stackBytes), runThread, holder.get(),
                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) {
        return error(errorKind::failed, std::string("thread start: ") + std::strerror(errno));
    }
    static_cast<void>(holder.release());  // the thread owns it now
    startedThreads& handles = threadHandles();
    std::lock_guard lock(handles.mu);
    handles.started.push_back(reinterpret_cast<HANDLE>(handle));
    if (handles.started.size() >= handles.sweepAt) {
        sweepEnded(handles);
    }
    return {};
}

bool awaitThreads(timePoint until) {
    startedThreads& handles = threadHandles();
    for (;;) {
        // Waited for through copies, so that a sweep by a thread starting meanwhile cannot
        // close a handle under the wait.
        std::vector<HANDLE> waiting;
        {
            std::lock_guard lock(handles.mu);
            sweepEnded(handles);
            if (handles.started.empty()) {
                return true;
            }
            if (now() >= until) {
                return false;
            }
            for (HANDLE thread : handles.started) {
                HANDLE copy = nullptr;
                if (::DuplicateHandle(::GetCurrentProcess(), thread, ::GetCurrentProcess(), &copy,
                                      SYNCHRONIZE, FALSE, 0)) {
                    waiting.push_back(copy);
                }
            }
        }
        bool waited = !waiting.empty();
        for (std::size_t at = 0; at < waiting.size() && waited; at += MAXIMUM_WAIT_OBJECTS) {
            const auto count = static_cast<DWORD>(
                std::min<std::size_t>(MAXIMUM_WAIT_OBJECTS, waiting.size() - at));
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now()).count();
            const DWORD millis =
                left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 1'000'000'000));
            const DWORD w = ::WaitForMultipleObjects(count, waiting.data() + at, TRUE, millis);
            waited = w >= WAIT_OBJECT_0 && w < WAIT_OBJECT_0 + count;
        }
        for (HANDLE copy : waiting) {
            ::CloseHandle(copy);
        }
        if (!waited) {
            ::Sleep(1);  // timed out (the next round says so) or could not wait: no busy loop
        }
        // Threads started while these were waited for are waited for in the next round.
    }
}

// Sockets are handles, bounded only by memory: there is no descriptor limit to raise.
std::optional<std::uint64_t> raiseDescriptorLimit() {
    return std::nullopt;
}

error secureRandom(std::span<std::uint8_t> out) {
    constexpr std::size_t maxChunk = 1u << 30;
    while (!out.empty()) {
        std::size_t chunk = std::min(out.size(), maxChunk);
        NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(chunk),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status)) {
            return error(errorKind::failed, statusText("BCryptGenRandom", status));
        }
        out = out.subspan(chunk);
    }
    return {};
}

std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> data) {
    static sha1Provider provider;
    std::array<std::uint8_t, 20> digest{};
    if (provider.algorithm == nullptr) {
        return digest;  // no provider: a digest that matches nothing
    }
    std::vector<std::uint8_t> object(provider.objectBytes);
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(provider.algorithm, &hash, object.data(),
                                           static_cast<ULONG>(object.size()), nullptr, 0, 0))) {
        return digest;
    }
    bool ok = true;
    constexpr std::size_t maxChunk = 1u << 30;
    while (ok && !data.empty()) {
        std::size_t chunk = std::min(data.size(), maxChunk);
        ok = BCRYPT_SUCCESS(
            ::BCryptHashData(hash, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(chunk), 0));
        data = data.subspan(chunk);
    }
    if (!ok || !BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest.data(), digest.size(), 0))) {
        digest.fill(0);
    }
    ::BCryptDestroyHash(hash);
    return digest;
}

std::optional<std::array<std::uint8_t, 32>> hmacSHA256(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> data) {
    // Opened once with the HMAC flag; each digest is a hash object keyed with key.
    static const BCRYPT_ALG_HANDLE algorithm = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                          BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
            return BCRYPT_ALG_HANDLE{nullptr};
        }
        return opened;
    }();
    if (algorithm == nullptr || key.size() > 0xFFFFFFFFu || data.size() > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    BCRYPT_HASH_HANDLE hash = nullptr;
    // An empty key still needs a pointer.
    static std::uint8_t noKey = 0;
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0,
                                           key.empty() ? &noKey : const_cast<PUCHAR>(key.data()),
                                           static_cast<ULONG>(key.size()), 0))) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 32> digest{};
    const bool ok = BCRYPT_SUCCESS(::BCryptHashData(hash, const_cast<PUCHAR>(data.data()),
                                                    static_cast<ULONG>(data.size()), 0)) &&
                    BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest.data(), digest.size(), 0));
    ::BCryptDestroyHash(hash);
    if (!ok) {
        return std::nullopt;
    }
    return digest;
}

error installStopSignals() {
    stopQueue();  // created before any handler can run
    // A process started in a new process group has Ctrl+C ignored by default; turn it back
    // on, since Ctrl+C is how the user stops the gateway.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
        return win32::systemError(::GetLastError(), "SetConsoleCtrlHandler");
    }
    return {};
}

bool waitForStopSignal(timePoint until) {
    stopSignalQueue& queue = stopQueue();
    std::unique_lock lock(queue.mu);
    if (!queue.arrived.wait_until(lock, until, [&] { return queue.pending; })) {
        return false;
    }
    queue.pending = false;
    return true;
}

error installReloadSignal() {
    return {};
}

bool takeReloadSignal() {
    return false;
}

}  // namespace veskar::platform
