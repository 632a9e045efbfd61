// Child-process control for process tests. The portable part (output capture, waits,
// token scan) sits on top of a small osProcess per operating system: spawn with piped
// output, read a pipe, send a stop signal, poll for the exit status, kill.
#include "guest/process.h"

#include <algorithm>
#include <atomic>

#include "platform/platform.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// POSIX leaves declaring this variable to the program; spawn() hands it on so that the child
// inherits the caller's environment.
extern char** environ;
#endif

namespace veskar::testguest {

using Clock = std::chrono::steady_clock;

// Port 0 lets the system choose a free port. The number has to be read before the listener closes;
// a result of 0 means that listening failed.
std::uint16_t freeTcpPort() {
    auto listener = platform::listenTcp(platform::Ipv4{127, 0, 0, 1}, 0);
    if (!listener) {
        return 0;
    }
    std::uint16_t port = (*listener)->port();
    (*listener)->close();
    return port;
}

// ---- Operating-system side -------------------------------------------------------------

#if !defined(_WIN32)

struct gatewayProcess::osProcess {
    pid_t pid = -1;
    // Set once waitpid has handed over the exit status. From then on the system may give the same
    // number to an unrelated process, so signal() stops using pid.
    bool reaped = false;
    long id() const { return pid; }
    int outFd = -1;
    int errFd = -1;

    // Closes only the read ends, which spawn() stores here. A descriptor still at -1 was not
    // opened, for instance because creating a pipe failed.
    ~osProcess() {
        for (int fd : {outFd, errFd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // Starts binary with both outputs piped back and returns false if a pipe or the spawn fails.
    // The path is used as given, since posix_spawn, unlike posix_spawnp, does not search PATH.
    bool spawn(const std::string& binary, const std::vector<std::string>& args) {
        int outPipe[2];
        int errPipe[2];
        // O_CLOEXEC keeps the original pipe ends out of the child and of other programs started
        // meanwhile. The copies that dup2 makes on descriptors 1 and 2 lack the flag and so
        // survive the exec.
        if (::pipe2(outPipe, O_CLOEXEC) != 0) {
            return false;
        }
        if (::pipe2(errPipe, O_CLOEXEC) != 0) {
            ::close(outPipe[0]);
            ::close(outPipe[1]);
            return false;
        }
        // Stored only after both pipes exist: the failure path above closes the first pipe itself,
        // and the destructor must not close it again.
        outFd = outPipe[0];
        errFd = errPipe[0];

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // A child that reads its input sees end of file at once instead of sharing the test
        // runner's terminal.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

        // The test runner may have blocked or ignored the stop signals; the child must see
        // them as a user's shell would deliver them.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        // The mask and the default set above have no effect unless these flags ask for them.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        // argv borrows the strings' own buffers, which outlive the call. posix_spawn takes
        // pointers to non-const char, hence the casts, and needs the closing null.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);

        int rc = ::posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), environ);
        // Cleanup runs whether or not the spawn worked. The parent's write ends must be closed as
        // well: while one stays open, the read ends report no end of file and drain() would run
        // until it is stopped.
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        if (rc != 0) {
            pid = -1;
            return false;
        }
        return true;
    }

    // Reads whatever both pipes deliver until both have closed or stop is set, handing
    // each piece to sink(fromErr, text). stop matters when a grandchild still holds a pipe
    // after the process itself has gone.
    template <class Sink>
    void drain(Sink sink, const std::atomic<bool>& stop) {
        pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        int open = 2;
        char buf[4096];
        while (open > 0 && !stop) {
            // The limit of 100 ms bounds how long a set stop flag goes unnoticed while both pipes
            // are silent.
            int ready = ::poll(fds, 2, 100);
            if (ready == 0) {
                continue;
            }
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            for (int i = 0; i < 2; ++i) {
                // Any event leads to a read, not just POLLIN: a hang-up without data is seen as a
                // read of 0 bytes, which retires the descriptor below.
                if (fds[i].fd < 0 || fds[i].revents == 0) {
                    continue;
                }
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sink(i == 1, std::string_view(buf, static_cast<std::size_t>(n)));
                } else if (n == 0 || errno != EINTR) {
                    fds[i].fd = -1;  // poll ignores negative descriptors
                    --open;
                }
            }
        }
    }

    // The checks matter beyond saving a call: kill() with pid -1 would signal every process the
    // user may signal, and a reaped number may belong to another process.
    void signal(int number) {
        if (pid > 0 && !reaped) {
            ::kill(pid, number);
        }
    }
    void interrupt() { signal(SIGINT); }
    void terminate() { signal(SIGTERM); }
    void kill() { signal(SIGKILL); }

    // The exit status if the process has ended (reaping it), else nullopt.
    std::optional<int> poll(bool block) {
        if (pid <= 0) {
            return std::nullopt;
        }
        int raw = 0;
        pid_t got;
        // With WNOHANG waitpid returns 0 while the child still runs, which ends up as nullopt
        // below. Only an interrupted call is repeated.
        do {
            got = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
        } while (got < 0 && errno == EINTR);
        if (got != pid) {
            return std::nullopt;
        }
        reaped = true;
        if (WIFEXITED(raw)) {
            return WEXITSTATUS(raw);
        }
        if (WIFSIGNALED(raw)) {
            // The shell's convention for death by signal: SIGKILL is 9 and gives 137, SIGTERM is
            // 15 and gives 143.
            return 128 + WTERMSIG(raw);
        }
        return -1;
    }
};

#else

// Not yet written for Windows (CreateProcess with piped handles, ReadFile,
// GenerateConsoleCtrlEvent, WaitForSingleObject): until then no process starts, so process
// tests fail there instead of the build.
struct gatewayProcess::osProcess {
    bool spawn(const std::string&, const std::vector<std::string>&) { return false; }
    template <class Sink>
    void drain(Sink, const std::atomic<bool>&) {}
    void interrupt() {}
    void terminate() {}
    void kill() {}
    std::optional<int> poll(bool) { return std::nullopt; }
    long id() const { return -1; }
};

#endif

// ---- Portable part ---------------------------------------------------------------------

gatewayProcess::gatewayProcess() : os_(std::make_unique<osProcess>()) {}

// Returns null when the spawn fails; otherwise the reader thread is already collecting output when
// the caller gets the object.
std::unique_ptr<gatewayProcess> gatewayProcess::start(const std::vector<std::string>& args,
                                                      const std::string& binary) {
    std::unique_ptr<gatewayProcess> process(new gatewayProcess());
    if (!process->os_->spawn(binary, args)) {
        return nullptr;
    }
    // Started only after spawn() has set the descriptors. The raw pointer stays valid when the
    // unique_ptr is moved, and the destructor joins the thread before the object goes.
    process->reader_ = std::thread([p = process.get()] { p->collect(); });
    return process;
}

// Runs the program to its end and returns its status and output. After a time-out status stays
// empty, but out and err still hold what was written up to the kill.
processOutcome gatewayProcess::run(const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout, const std::string& binary) {
    processOutcome outcome;
    auto process = start(args, binary);
    if (!process) {
        outcome.err = "could not start " + binary;
        return outcome;
    }
    outcome.status = process->waitExit(timeout);
    if (!outcome.status) {
        process->kill();
        // Reaps the killed process and gives the reader time to take the last output before it is
        // copied. The status of the kill is dropped on purpose: an empty status is what marks the
        // time-out.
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
    // With no recorded status the child may still run, so it is killed and reaped with a blocking
    // wait, which leaves no zombie behind.
    if (!status) {
        os_->kill();
        os_->poll(true);
    }
    // Must come before the join: a grandchild holding a pipe open would otherwise keep drain()
    // going.
    stopReading_ = true;
    if (reader_.joinable()) {
        reader_.join();
    }
}

// Body of the reader thread. Each piece is appended under mu_ and announced, so the waiting
// methods look at the text again after every read.
void gatewayProcess::collect() {
    os_->drain(
        [this](bool fromErr, std::string_view text) {
            std::lock_guard lock(mu_);
            (fromErr ? err_ : out_).append(text);
            changed_.notify_all();
        },
        stopReading_);
    std::lock_guard lock(mu_);
    // Also set when drain() stops early, so that waiters give up instead of sitting out their time
    // limit.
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

bool gatewayProcess::waitFor(std::string_view needle, bool fromErr,
                             std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // Closed pipes end the wait early because no more text can come. The needle is therefore
    // looked up once more afterwards: closed pipes without it give false, not true.
    return changed_.wait_for(lock, timeout, [&] {
        const std::string& text = fromErr ? err_ : out_;
        return text.find(needle) != std::string::npos || pipesClosed_;
    }) && (fromErr ? err_ : out_).find(needle) != std::string::npos;
}

bool gatewayProcess::waitForOut(std::string_view needle, std::chrono::milliseconds timeout) {
    return waitFor(needle, false, timeout);
}

bool gatewayProcess::waitForErr(std::string_view needle, std::chrono::milliseconds timeout) {
    return waitFor(needle, true, timeout);
}

std::optional<std::string> gatewayProcess::waitForToken(std::chrono::milliseconds timeout) {
    constexpr std::string_view label = "Connection token: ";
    std::unique_lock lock(mu_);
    std::optional<std::string> token;
    changed_.wait_for(lock, timeout, [&] {
        auto at = out_.find(label);
        if (at != std::string::npos) {
            // A read may end in the middle of the token, so it counts only once its newline is
            // there. The label is 18 characters long: for "Connection token: abcd\n" at is 0, end
            // is 22, and substr(18, 4) gives "abcd".
            auto end = out_.find('\n', at);
            if (end != std::string::npos) {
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

// Waits for the exit, then for the rest of the output. The status is kept in status_ because a
// process can be reaped only once; later calls return the stored value.
std::optional<int> gatewayProcess::waitExit(std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(mu_);
        if (status_) {
            return status_;
        }
    }
    auto deadline = Clock::now() + timeout;
    std::optional<int> status;
    for (;;) {
        // Polled before the clock is checked, so a timeout of zero still notices a process that
        // has already ended. mu_ is not held here, which lets the reader go on storing output.
        status = os_->poll(false);
        if (status || Clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (!status) {
        return std::nullopt;
    }
    // The reader gets what is left of the timeout, but at least one second. With a timeout of 5 s,
    // an exit after 2 s leaves about 3 s and an exit after 4.9 s leaves 1 s, so the call may
    // outlast its timeout. The status is returned even if a pipe is still open by then.
    std::unique_lock lock(mu_);
    status_ = status;
    // The process is gone, so its pipes close as soon as the reader has taken the rest.
    changed_.wait_for(
        lock,
        std::chrono::milliseconds(std::max<std::int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count(),
            1000)),
        [&] { return pipesClosed_; });
    return status_;
}

long gatewayProcess::processId() const {
    return os_->id();
}

// Gives both outputs, and the status once waitExit() has recorded it, as one text for a failure
// message.
std::string gatewayProcess::describe() const {
    std::lock_guard lock(mu_);
    std::string text = "--- stdout ---\n" + out_ + "--- stderr ---\n" + err_;
    if (status_) {
        text += "--- exit status " + std::to_string(*status_) + " ---\n";
    }
    return text;
}

}  // namespace veskar::testguest
