// Child-process control of the gateway binary. The portable part (output capture, waits,
// token scan) sits on top of a small osProcess per operating system: spawn with piped
// output, read a pipe, send a stop signal, poll for the exit status, kill.
#include "toolkit/gateway_process.h"

#include <algorithm>
#include <atomic>

#include "platform/platform.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>  // environ too (glibc declares it under _GNU_SOURCE, which g++ sets)

#include <cerrno>
#else
#include <windows.h>
#endif

namespace veskar::toolkit {

using Clock = std::chrono::steady_clock;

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
    bool reaped = false;
    long id() const { return pid; }
    int outFd = -1;
    int errFd = -1;

    ~osProcess() {
        for (int fd : {outFd, errFd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    bool spawn(const std::string& binary, const std::vector<std::string>& args) {
        int outPipe[2];
        int errPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0) {
            return false;
        }
        if (::pipe2(errPipe, O_CLOEXEC) != 0) {
            ::close(outPipe[0]);
            ::close(outPipe[1]);
            return false;
        }
        outFd = outPipe[0];
        errFd = errPipe[0];

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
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
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);

        int rc = ::posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), environ);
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
            return 128 + WTERMSIG(raw);
        }
        return -1;
    }
};

#else

// Windows: CreateProcess with pipes for standard output and error and NUL as standard input.
//
// Stop signals are console control events, and those reach only processes attached to the
// console they are raised in. Each gateway therefore gets a console of its own (hidden), and
// interrupt() attaches this process to that console for a moment, raises the event there
// and detaches again; this process ignores the events it raises itself. That route works
// on Windows and under Wine alike, where a signal sent to the Wine process from outside is
// no option for a Windows program. Wine raises Ctrl+C but not Ctrl+Break in another
// console, so terminate() falls back to Ctrl+C there: both lead to the same stop.
//
// Handles are made inheritable only for the one CreateProcess that needs them, under a lock,
// so that a gateway started on another thread never holds this one's pipes open.
struct gatewayProcess::osProcess {
    HANDLE process = nullptr;
    DWORD processId = 0;
    bool ended = false;
    long id() const { return static_cast<long>(processId); }
    HANDLE outRead = nullptr;
    HANDLE errRead = nullptr;

    ~osProcess() {
        for (HANDLE h : {process, outRead, errRead}) {
            if (h != nullptr) {
                ::CloseHandle(h);
            }
        }
    }

    static std::mutex& spawnMutex() {
        static std::mutex mu;
        return mu;
    }

    // One argument as the C runtime's command-line parser reads it back.
    static void appendQuoted(std::string& line, const std::string& arg) {
        if (!line.empty()) {
            line += ' ';
        }
        if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += arg;
            return;
        }
        line += '"';
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                line.append(backslashes * 2 + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, '\\');
        line += '"';
    }

    // A path of the Linux host (as the build writes it under Wine) becomes one on the drive
    // that Wine maps to the root directory.
    static std::string windowsPath(const std::string& path) {
        if (path.empty() || path[0] != '/') {
            return path;
        }
        std::string out = "Z:" + path;
        std::replace(out.begin(), out.end(), '/', '\\');
        return out;
    }

    bool spawn(const std::string& binary, const std::vector<std::string>& args) {
        std::string line;
        appendQuoted(line, binary);  // argv[0] exactly as given
        for (const auto& arg : args) {
            appendQuoted(line, arg);
        }
        const std::string application = windowsPath(binary);

        SECURITY_ATTRIBUTES plain{sizeof plain, nullptr, FALSE};
        HANDLE outWrite = nullptr;
        HANDLE errWrite = nullptr;
        if (!::CreatePipe(&outRead, &outWrite, &plain, 0)) {
            return false;
        }
        if (!::CreatePipe(&errRead, &errWrite, &plain, 0)) {
            ::CloseHandle(outWrite);
            return false;
        }
        HANDLE nul = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &plain,
                                   OPEN_EXISTING, 0, nullptr);

        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
        startup.hStdInput = nul;
        startup.hStdOutput = outWrite;
        startup.hStdError = errWrite;
        PROCESS_INFORMATION info{};
        BOOL started;
        {
            std::lock_guard lock(spawnMutex());
            for (HANDLE h : {nul, outWrite, errWrite}) {
                if (h != INVALID_HANDLE_VALUE) {
                    ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
                }
            }
            started = ::CreateProcessA(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                                       CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &info);
            for (HANDLE h : {nul, outWrite, errWrite}) {
                if (h != INVALID_HANDLE_VALUE) {
                    ::CloseHandle(h);  // the child has its own copies now
                }
            }
        }
        if (!started) {
            return false;
        }
        ::CloseHandle(info.hThread);
        process = info.hProcess;
        processId = info.dwProcessId;
        return true;
    }

    // Reads whatever both pipes deliver until both have closed or stop is set, handing
    // each piece to sink(fromErr, text). Anonymous pipes cannot be waited on, so the loop
    // asks each pipe what it holds and naps briefly when neither has anything. Standard
    // output is asked first and standard error read first: whatever the gateway wrote to
    // standard error before a piece of standard output then reaches the sink before that
    // piece, so a test that sees the banner also sees the warnings logged ahead of it.
    template <class Sink>
    void drain(Sink sink, const std::atomic<bool>& stop) {
        HANDLE pipes[2] = {outRead, errRead};
        bool open[2] = {true, true};
        char buf[4096];
        while ((open[0] || open[1]) && !stop) {
            DWORD available[2] = {0, 0};
            for (int i = 0; i < 2; ++i) {
                if (open[i] &&
                    !::PeekNamedPipe(pipes[i], nullptr, 0, nullptr, &available[i], nullptr)) {
                    open[i] = false;  // the writer's end is gone and the pipe is empty
                }
            }
            bool any = false;
            for (int i : {1, 0}) {
                while (open[i] && available[i] > 0) {
                    DWORD got = 0;
                    DWORD want = std::min<DWORD>(available[i], sizeof buf);
                    if (!::ReadFile(pipes[i], buf, want, &got, nullptr) || got == 0) {
                        open[i] = false;
                        break;
                    }
                    available[i] -= got;
                    any = true;
                    sink(i == 1, std::string_view(buf, got));
                }
            }
            if (!any) {
                ::Sleep(5);
            }
        }
    }

    static BOOL WINAPI ignoreOwnEvents(DWORD event) {
        return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    }

    void raise(DWORD event) {
        if (process == nullptr || ended) {
            return;
        }
        static std::mutex consoleMutex;  // the console is one per process
        std::lock_guard lock(consoleMutex);
        static const bool ignoring = ::SetConsoleCtrlHandler(ignoreOwnEvents, TRUE) != FALSE;
        (void)ignoring;
        ::FreeConsole();
        if (::AttachConsole(processId)) {
            if (!::GenerateConsoleCtrlEvent(event, 0) && event != CTRL_C_EVENT) {
                ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
            }
            ::FreeConsole();
        }
        ::AttachConsole(ATTACH_PARENT_PROCESS);  // back to the console of the test run, if any
    }
    void interrupt() { raise(CTRL_C_EVENT); }
    void terminate() { raise(CTRL_BREAK_EVENT); }
    void kill() {
        if (process != nullptr && !ended) {
            ::TerminateProcess(process, 128 + 9);  // as a POSIX SIGKILL reports
        }
    }

    // The exit status if the process has ended, else nullopt. Ended by Ctrl+C without a
    // handler reads as 128 + 2, as the POSIX harness reports SIGINT.
    std::optional<int> poll(bool block) {
        if (process == nullptr) {
            return std::nullopt;
        }
        if (::WaitForSingleObject(process, block ? INFINITE : 0) != WAIT_OBJECT_0) {
            return std::nullopt;
        }
        DWORD code = 0;
        if (!::GetExitCodeProcess(process, &code)) {
            return -1;
        }
        ended = true;
        constexpr DWORD controlCExit = 0xC000013A;
        if (code == controlCExit) {
            return 128 + 2;
        }
        return static_cast<int>(code);
    }
};

#endif

// ---- Portable part ---------------------------------------------------------------------

gatewayProcess::gatewayProcess() : os_(std::make_unique<osProcess>()) {}

std::unique_ptr<gatewayProcess> gatewayProcess::start(const std::vector<std::string>& args,
                                                      const std::string& binary) {
    std::unique_ptr<gatewayProcess> process(new gatewayProcess());
    if (!process->os_->spawn(binary, args)) {
        return nullptr;
    }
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
    if (!status) {
        os_->kill();
        os_->poll(true);
    }
    stopReading_ = true;
    if (reader_.joinable()) {
        reader_.join();
    }
}

void gatewayProcess::collect() {
    os_->drain(
        [this](bool fromErr, std::string_view text) {
            std::lock_guard lock(mu_);
            (fromErr ? err_ : out_).append(text);
            changed_.notify_all();
        },
        stopReading_);
    std::lock_guard lock(mu_);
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
        status = os_->poll(false);
        if (status || Clock::now() >= deadline) {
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
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count(),
            1000)),
        [&] { return pipesClosed_; });
    return status_;
}

long gatewayProcess::processId() const {
    return os_->id();
}

std::string gatewayProcess::describe() const {
    std::lock_guard lock(mu_);
    std::string text = "--- stdout ---\n" + out_ + "--- stderr ---\n" + err_;
    if (status_) {
        text += "--- exit status " + std::to_string(*status_) + " ---\n";
    }
    return text;
}

// ---- A started gateway ------------------------------------------------------------------

platform::Result<runningGateway> runningGateway::start(const std::vector<std::string>& options,
                                                       const std::vector<std::string>& wrapper,
                                                       const std::string& binary,
                                                       std::chrono::milliseconds wait) {
    runningGateway gw;
    gw.port = freeTcpPort();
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
        return platform::fail(platform::ErrorKind::failed, "could not start " + program);
    }
    auto token = gw.process->waitForToken(wait);
    if (!token) {
        return platform::fail(platform::ErrorKind::failed,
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
