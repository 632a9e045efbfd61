// Child-process control of the gateway binary: output capture, bounded waits and the token
// scan, on top of the platform layer's child processes.
#include "toolkit/gateway_process.h"

#include <algorithm>
#include <atomic>
#include <random>

#include "platform/platform.h"
#include "platform/process.h"

namespace veskar::toolkit {

using clock = std::chrono::steady_clock;

std::uint16_t freeTCPPort() {
    // The probe looks below the systems' ephemeral ranges (Linux 32768-60999, Windows from
    // 49152): a port there cannot be taken by another program's outgoing connection between
    // this probe and the caller's bind, which a port the system picked could (tests that run
    // side by side open thousands of connections). A random start per process and a stride
    // keep probes of tests running at once apart.
    constexpr unsigned first = 20000;
    constexpr unsigned count = 32768 - first;
    static std::atomic<unsigned> next{std::random_device{}()};
    const platform::ipv4Address loopback{127, 0, 0, 1};
    for (int attempt = 0; attempt < 64; ++attempt) {
        const auto port = static_cast<std::uint16_t>(first + next.fetch_add(7919) % count);
        if (auto listener = platform::listenTCP(loopback, port)) {
            (*listener)->close();
            return port;
        }
    }
    auto listener = platform::listenTCP(loopback, 0);
    if (!listener) {
        return 0;
    }
    std::uint16_t port = (*listener)->port();
    (*listener)->close();
    return port;
}

gatewayProcess::gatewayProcess(std::unique_ptr<platform::childProcess> os) : os_(std::move(os)) {}

// The object lives on the heap because the reader thread keeps a raw pointer to it; the thread
// starts only once the object is complete, and the destructor joins it.
std::unique_ptr<gatewayProcess> gatewayProcess::start(const std::vector<std::string>& args,
                                                      const std::string& binary) {
    auto child = platform::startProcess(binary, args);
    if (!child) {
        return nullptr;
    }
    std::unique_ptr<gatewayProcess> process(new gatewayProcess(std::move(*child)));
    process->reader_ = std::thread([p = process.get()] { p->collect(); });
    return process;
}

processOutcome gatewayProcess::run(const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout, const std::string& binary) {
    processOutcome outcome;
    auto process = start(args, binary);
    if (!process) {
        outcome.err = "could not start " + binary;
        return outcome;
    }
    outcome.status = process->waitExit(timeout);
    // The result of the second wait is thrown away, so status stays empty for a process that had
    // to be killed. That wait still matters: it gives the reader time to take the last output
    // before it is copied.
    if (!outcome.status) {
        process->kill();
        process->waitExit(5s);
    }
    outcome.out = process->out();
    outcome.err = process->err();
    return outcome;
}

gatewayProcess::~gatewayProcess() {
    std::optional<int> status;
    {
        std::lock_guard lock(mu_);
        status = status_;
    }
    // A process that ended by itself but was never waited for has no status here either, and goes
    // through the same kill and poll.
    if (!status) {
        os_->kill();
        os_->poll(true);
    }
    // Must be set before the join, which waits for collect() to return from drain. The join in
    // turn must come before the members go, because the reader uses the mutex and both strings.
    stopReading_ = true;
    if (reader_.joinable()) {
        reader_.join();
    }
}

void gatewayProcess::collect() {
    os_->drain(
        [this](bool fromErr, std::string_view text) {
            // Locked for one piece at a time, so out(), err() and the waits get their turn while
            // drain is running.
            std::lock_guard lock(mu_);
            (fromErr ? err_ : out_).append(text);
            changed_.notify_all();
        },
        stopReading_);
    std::lock_guard lock(mu_);
    // Set under the lock, so that a waiter cannot test the flag, miss the change and then sleep
    // through the signal.
    pipesClosed_ = true;
    changed_.notify_all();
}

std::string gatewayProcess::out() const {
    std::lock_guard lock(mu_);
    return out_;
}

std::string gatewayProcess::err() const {
    std::lock_guard lock(mu_);
    return err_;
}

bool gatewayProcess::waitForOut(std::string_view needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The search is repeated after the wait because closed pipes also end it, and the last piece
    // may or may not have held the needle.
    return changed_.wait_for(lock, timeout, [&] {
        return out_.find(needle) != std::string::npos || pipesClosed_;
    }) && out_.find(needle) != std::string::npos;
}

std::optional<std::string> gatewayProcess::waitForToken(std::chrono::milliseconds timeout) {
    constexpr std::string_view label = "Connection token: ";
    std::unique_lock lock(mu_);
    std::optional<std::string> token;
    changed_.wait_for(lock, timeout, [&] {
        auto at = out_.find(label);
        if (at != std::string::npos) {
            auto end = out_.find('\n', at);
            // The token counts only once its line is complete; a piece that ends in the middle of
            // the token would otherwise give a shortened one.
            if (end != std::string::npos) {
                // The label has 18 characters: for "Connection token: abc" at 0 the newline is at
                // 21, and 21 - 0 - 18 = 3 characters are taken.
                token = out_.substr(at + label.size(), end - at - label.size());
                return true;
            }
        }
        return pipesClosed_;
    });
    return token;
}

void gatewayProcess::interrupt() {
    os_->interrupt();
}

void gatewayProcess::terminate() {
    os_->terminate();
}

void gatewayProcess::kill() {
    os_->kill();
}

std::optional<int> gatewayProcess::waitExit(std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(mu_);
        if (status_) {
            return status_;
        }
    }
    auto deadline = clock::now() + timeout;
    std::optional<int> status;
    for (;;) {
        status = os_->poll(false);
        if (status || clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (!status) {
        return std::nullopt;
    }
    std::unique_lock lock(mu_);
    status_ = status;
    // The process is gone, so its pipes close as soon as the reader has taken the rest.
    changed_.wait_for(
        lock,
        std::chrono::milliseconds(std::max<std::int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count(),
            1000)),
        [&] { return pipesClosed_; });
    return status_;
}

long gatewayProcess::processID() const {
    return os_->id();
}

std::string gatewayProcess::describe() const {
    std::lock_guard lock(mu_);
    // Reads the strings directly: out() and err() would lock mu_ a second time on this thread.
    std::string text = "--- stdout ---\n" + out_ + "--- stderr ---\n" + err_;
    if (status_) {
        text += "--- exit status " + std::to_string(*status_) + " ---\n";
    }
    return text;
}

// ---- A started gateway ------------------------------------------------------------------

platform::result<runningGateway> runningGateway::start(const std::vector<std::string>& options,
                                                       const std::vector<std::string>& wrapper,
                                                       const std::string& binary,
                                                       std::chrono::milliseconds wait) {
    runningGateway gw;
    gw.port = freeTCPPort();
    std::vector<std::string> args;
    std::string program = binary;
    if (!wrapper.empty()) {
        args.assign(wrapper.begin() + 1, wrapper.end());
        args.push_back(binary);
        program = wrapper.front();
    }
    args.insert(args.end(), {"--port", std::to_string(gw.port)});
    args.insert(args.end(), options.begin(), options.end());
    gw.process = gatewayProcess::start(args, program);
    if (!gw.process) {
        return platform::fail(platform::errorKind::failed, "could not start " + program);
    }
    auto token = gw.process->waitForToken(wait);
    if (!token) {
        return platform::fail(platform::errorKind::failed,
                              "the gateway printed no token:\n" + gw.process->describe());
    }
    gw.token = *token;
    return gw;
}

std::optional<int> runningGateway::stop(std::chrono::milliseconds wait) {
    process->interrupt();
    return process->waitExit(wait);
}

}  // namespace veskar::toolkit
