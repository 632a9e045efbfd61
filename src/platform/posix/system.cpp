// POSIX threads, the descriptor limit, the secure random source, SHA-1 and HMAC-SHA256
// (OpenSSL's libcrypto) and stop signals.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <time.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

namespace veskar::platform {
namespace {

// The threads started and not yet ended, for awaitThreads. Never destroyed: a thread may
// still end while the process exits.
struct runningThreads {
    std::mutex mu;
    std::condition_variable ended;
    std::size_t running = 0;
};

runningThreads& threadCount() {
    static runningThreads* count = new runningThreads;
    return *count;
}

void threadEnded() {
    runningThreads& count = threadCount();
    std::lock_guard lock(count.mu);
    --count.running;
    count.ended.notify_all();
}

void* runThread(void* arg) {
    {
        std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
        (*body)();
    }
    // Counted out only once the body and everything it held are gone.
    threadEnded();
    return nullptr;
}

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

error startThread(std::function<void()> body, std::size_t stackBytes) {
    auto holder = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) {
        return error(errorKind::failed, std::strerror(rc));
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, stackBytes);
    {
        // Counted before it starts, so that it cannot end before it was counted.
        runningThreads& count = threadCount();
        std::lock_guard lock(count.mu);
        ++count.running;
    }
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, runThread, holder.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        threadEnded();
        return error(errorKind::failed, std::string("thread start: ") + std::strerror(rc));
    }
    static_cast<void>(holder.release());  // the thread owns it now
    return {};
}

bool awaitThreads(timePoint until) {
    runningThreads& count = threadCount();
    std::unique_lock lock(count.mu);
    return count.ended.wait_until(lock, until, [&] { return count.running == 0; });
}

std::optional<std::uint64_t> raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return std::nullopt;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // Refused (a hard limit above what the kernel allows, say): the old one stays.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    if (limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

error secureRandom(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return error(errorKind::failed, std::string("getrandom: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 20> digest{};
    ::SHA1(data.data(), data.size(), digest.data());
    return digest;
}

std::optional<std::array<std::uint8_t, 32>> hmacSHA256(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> digest{};
    unsigned length = 0;
    // HMAC() wants a key pointer even for an empty key.
    static constexpr std::uint8_t noKey = 0;
    if (::HMAC(::EVP_sha256(), key.empty() ? &noKey : key.data(), static_cast<int>(key.size()),
               data.data(), data.size(), digest.data(), &length) == nullptr ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

error installStopSignals() {
    // Blocked in this thread and so in every thread started after it; the main loop takes
    // them with sigtimedwait, which also gives the queue of one that the design asks for.
    sigset_t set = stopSignals();
    if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
        return error(errorKind::failed, std::strerror(rc));
    }
    return {};
}

bool waitForStopSignal(timePoint until) {
    sigset_t set = stopSignals();
    for (;;) {
        auto left = until - clock::now();
        if (left <= duration::zero()) {
            // Still take a signal that is already pending.
            timespec zero{0, 0};
            return ::sigtimedwait(&set, nullptr, &zero) > 0;
        }
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        int sig = ::sigtimedwait(&set, nullptr, &ts);
        if (sig > 0) {
            return true;
        }
        if (errno != EINTR && errno != EAGAIN) {
            return false;
        }
    }
}

error installReloadSignal() {
    // Blocked like the stop signals; the main loop takes it with takeReloadSignal.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
        return error(errorKind::failed, std::strerror(rc));
    }
    return {};
}

bool takeReloadSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    timespec zero{0, 0};
    return ::sigtimedwait(&set, nullptr, &zero) > 0;
}

}  // namespace veskar::platform
