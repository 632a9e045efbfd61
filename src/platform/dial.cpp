// The process's one dialer: every dial in progress is a non-blocking socket whose connect the
// system carries out, and one thread waits for all of them at once (dial_system.h says what
// each system provides). A thread per dial would cost a stack and a wake-up per dial, and a
// dial blocked in connect() cannot be abandoned: its socket and thread would live on until the
// time limit, however soon its owner lost interest. Here an abandoned dial is closed at once
// and costs nothing more. The thread runs while dials are in progress and ends a moment after
// the last one, so that a process at rest runs no thread of the dialer's and holds none of its
// descriptors.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dial_system.h"
#include "platform/platform.h"
#include "platform/socket_common.h"

namespace veskar::platform {
namespace {

using detail::socketHandle;

// How long the thread waits for a new dial before it ends, once none is left.
constexpr auto dialerLinger = std::chrono::milliseconds(20);

// Who owns a dial's socket: the dial while connecting; then whoever ended the connecting
// (cancel, the time limit, or the finished connect), which closes it or hands it on.
enum class dialState : std::uint8_t { connecting, cancelled, ended };

class dialRecord final : public pendingDial {
  public:
    dialRecord(socketHandle socket, timePoint deadline, dialCompletion done)
        : deadline(deadline), done(std::move(done)), socket_(socket) {}

    void cancel() override;

    // Moves the dial out of connecting, for the caller to close or finish its socket; false
    // when it had left it already.
    bool end(socketHandle& socket) {
        std::lock_guard lock(mu_);
        if (state_ != dialState::connecting) {
            return false;
        }
        state_ = dialState::ended;
        socket = socket_;
        return true;
    }
    dialState state() {
        std::lock_guard lock(mu_);
        return state_;
    }
    socketHandle socket() const { return socket_; }

    const timePoint deadline;
    // Touched only by the dialer's thread once the dial is filed.
    dialCompletion done;

  private:
    std::mutex mu_;  // guards state_, and with it who may close socket_
    dialState state_ = dialState::connecting;
    const socketHandle socket_;
};

class dialer {
  public:
    result<std::shared_ptr<pendingDial>> start(const dialRequest& request, dialCompletion done) {
        std::lock_guard lock(mu_);
        if (dials_.size() >= dialLimit) {
            return fail(errorKind::exhausted,
                        "dial: " + std::to_string(dialLimit) + " dials in progress");
        }
        if (!waiter_) {
            auto made = detail::makeDialWaiter();
            if (!made) {
                return fail(errorKind::exhausted, made.error().text());
            }
            waiter_ = std::move(*made);
        }
        auto socket = detail::beginConnect(request.address, request.port, request.bufferBytes);
        if (!socket) {
            return std::unexpected(socket.error());
        }
        auto dial =
            std::make_shared<dialRecord>(*socket, clock::now() + request.timeout, std::move(done));
        dials_.push_back(dial);
        if (running_) {
            waiter_->wake();
        } else if (startThread([this] { run(); })) {
            dials_.pop_back();
            detail::closeSocket(*socket);
            return fail(errorKind::exhausted, "dial: no thread to wait for it");
        } else {
            running_ = true;
        }
        return dial;
    }

    std::size_t inFlight() {
        std::lock_guard lock(mu_);
        return dials_.size();
    }

    void wake() {
        std::lock_guard lock(mu_);
        if (waiter_) {
            waiter_->wake();
        }
    }

  private:
    // The thread: reaps cancelled and expired dials, waits, finishes connected ones.
    void run() {
        std::vector<std::shared_ptr<dialRecord>> watched;
        std::vector<socketHandle> sockets;
        std::vector<std::uint8_t> ready;
        std::vector<std::pair<std::shared_ptr<dialRecord>, result<std::shared_ptr<tcpStream>>>>
            outcomes;
        timePoint lastBusy = clock::now();
        std::unique_lock lock(mu_);
        for (;;) {
            const timePoint now = clock::now();
            watched.clear();
            sockets.clear();
            std::optional<timePoint> earliest;
            for (auto& dial : dials_) {
                socketHandle socket = 0;
                if (dial->state() == dialState::cancelled) {
                    outcomes.emplace_back(std::move(dial), std::unexpected(detail::closedError()));
                } else if (dial->deadline <= now && dial->end(socket)) {
                    detail::closeSocket(socket);
                    outcomes.emplace_back(
                        std::move(dial),
                        std::unexpected(error(errorKind::timeout, "dial: i/o timeout")));
                } else {
                    earliest = earliest ? std::min(*earliest, dial->deadline) : dial->deadline;
                    sockets.push_back(dial->socket());
                    watched.push_back(std::move(dial));
                }
            }
            dials_.assign(watched.begin(), watched.end());
            if (!outcomes.empty()) {
                lock.unlock();
                complete(outcomes);
                lock.lock();
                continue;  // new dials may have come meanwhile
            }
            int timeoutMillis = 0;
            if (dials_.empty()) {
                if (now - lastBusy >= dialerLinger) {
                    // At rest the dialer holds nothing: the next dial makes a new waiter.
                    running_ = false;
                    waiter_.reset();
                    return;
                }
                timeoutMillis = millisUntil(lastBusy + dialerLinger, now);
            } else {
                lastBusy = now;
                timeoutMillis = millisUntil(*earliest, now);
            }
            lock.unlock();
            ready.assign(sockets.size(), 0);
            if (waiter_->wait(sockets, timeoutMillis, ready)) {
                // The wait itself failed (a socket cancelled under it, on some systems): the
                // next round watches what is left; a moment's pause keeps a lasting fault
                // from spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            for (std::size_t i = 0; i < watched.size(); ++i) {
                socketHandle socket = 0;
                if (ready[i] != 0 && watched[i]->end(socket)) {
                    outcomes.emplace_back(watched[i], detail::finishConnect(socket));
                }
            }
            complete(outcomes);
            lock.lock();
            std::erase_if(dials_,
                          [](const auto& dial) { return dial->state() == dialState::ended; });
        }
    }

    // Runs the completions, without the dialer's lock: one may start another dial.
    static void complete(
        std::vector<std::pair<std::shared_ptr<dialRecord>, result<std::shared_ptr<tcpStream>>>>&
            outcomes) {
        for (auto& [dial, outcome] : outcomes) {
            dialCompletion done = std::move(dial->done);
            if (done) {
                done(std::move(outcome));
            }
        }
        outcomes.clear();  // what the completions held goes here, on this thread
    }

    static int millisUntil(timePoint when, timePoint now) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(when - now).count();
        return left <= 0 ? 0 : static_cast<int>(detail::roundedWaitMillis(left));
    }

    std::mutex mu_;
    std::vector<std::shared_ptr<dialRecord>> dials_;  // in progress, or cancelled and not reaped
    std::unique_ptr<detail::dialWaiter> waiter_;
    bool running_ = false;  // the thread runs (or is about to)
};

// Never destroyed: its thread may still be ending while the process exits.
dialer& theDialer() {
    static dialer* const instance = new dialer;
    return *instance;
}

void dialRecord::cancel() {
    {
        std::lock_guard lock(mu_);
        if (state_ != dialState::connecting) {
            return;
        }
        state_ = dialState::cancelled;
        detail::closeSocket(socket_);
    }
    theDialer().wake();
}

}  // namespace

result<std::shared_ptr<pendingDial>> startDial(const dialRequest& request, dialCompletion done) {
    return theDialer().start(request, std::move(done));
}

std::size_t dialsInFlight() {
    return theDialer().inFlight();
}

}  // namespace veskar::platform
