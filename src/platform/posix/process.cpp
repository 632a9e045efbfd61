// Child processes on POSIX: posix_spawn with piped output, poll(2) over the two pipes,
// kill(2) for the stop signals, waitpid(2) for the status; CPU pinning through
// sched_setaffinity on every thread listed under /proc.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>  // environ too (glibc declares it under _GNU_SOURCE, which g++ sets)

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/posix/errors.h"
#include "platform/posix/spawn.h"

namespace veskar::platform {
namespace {

// Runs a child process and captures its output. spawn() comes first: it makes two pipes, starts
// the binary, and leaves the read ends and the process id in the object. drain() then passes
// output to the caller's sink until both pipes end or the stop flag is set, while the signal calls
// and poll() work from the process id alone. Once poll() has reaped the child, no more signals are
// sent. The destructor closes the pipes but neither stops the child nor waits for it.
class posixChild final : public childProcess {
  public:
    ~posixChild() override {
        for (int fd : {outFd_, errFd_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    error spawn(const std::string& binary, const std::vector<std::string>& args) {
        int outPipe[2];
        int errPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0) {
            return posix::systemError(errno, "pipe");
        }
        if (::pipe2(errPipe, O_CLOEXEC) != 0) {
            error failed = posix::systemError(errno, "pipe");
            ::close(outPipe[0]);
            ::close(outPipe[1]);
            return failed;
        }
        // Stored only once both pipes exist: the failure path above closes the first pair itself,
        // and the destructor must not close it again.
        outFd_ = outPipe[0];
        errFd_ = errPipe[0];

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // The pipe ends are close-on-exec, but dup2 clears that flag on the copies, so the child
        // keeps just its standard descriptors.
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

        // The caller (a test runner, say) may have blocked or ignored the stop signals; the
        // child must see them as a user's shell would deliver them.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix::defaultChildSignals(attr);

        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);

        // posix_spawn returns its error number instead of setting errno, and takes binary as a
        // path without searching PATH. The parent's write ends are closed afterwards, or drain()
        // would not see end of stream when the child exits.
        int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        if (rc != 0) {
            pid_ = -1;
            return posix::systemError(rc, binary);
        }
        return {};
    }

    // Watches both pipes in one loop, so the child cannot stall on one full pipe while the other
    // is being read.
    void drain(const std::function<void(bool, std::string_view)>& sink,
               const std::atomic<bool>& stop) override {
        pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        int open = 2;
        char buf[4096];
        while (open > 0 && !stop) {
            int ready = ::poll(fds, 2, 100);  // a tenth of a second to notice stop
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
                // Tests for any event, not just POLLIN: a hang-up can arrive alone, and the read()
                // below then finds the end.
                if (fds[i].fd < 0 || fds[i].revents == 0) {
                    continue;
                }
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    // The flag is true for standard error. The view points into buf, which the
                    // next read overwrites, and a chunk may end mid-line.
                    sink(i == 1, std::string_view(buf, static_cast<std::size_t>(n)));
                } else if (n == 0 || errno != EINTR) {
                    fds[i].fd = -1;  // poll ignores negative descriptors
                    --open;
                }
            }
        }
    }

    void interrupt() override { signal(SIGINT); }
    void terminate() override { signal(SIGTERM); }
    void kill() override { signal(SIGKILL); }

    // Yields the status once; nullopt means still running, not started or already reaped.
    std::optional<int> poll(bool block) override {
        if (pid_ <= 0 || reaped_) {
            return std::nullopt;
        }
        int raw = 0;
        pid_t got;
        do {
            got = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
        } while (got < 0 && errno == EINTR);
        if (got != pid_) {
            return std::nullopt;
        }
        reaped_ = true;
        if (WIFEXITED(raw)) {
            return WEXITSTATUS(raw);
        }
        if (WIFSIGNALED(raw)) {
            // The shell's convention: SIGKILL, 9, gives 137.
            return 128 + WTERMSIG(raw);
        }
        return -1;
    }

    long id() const override { return pid_; }

  private:
    // Never after the reap: the id may belong to another process by then.
    void signal(int number) {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, number);
        }
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int outFd_ = -1;
    int errFd_ = -1;
};

}  // namespace

result<std::unique_ptr<childProcess>> startProcess(const std::string& binary,
                                                   const std::vector<std::string>& args) {
    auto child = std::make_unique<posixChild>();
    if (error e = child->spawn(binary, args)) {
        return std::unexpected(e);
    }
    return std::unique_ptr<childProcess>(std::move(child));
}

long currentProcessID() {
    return static_cast<long>(::getpid());
}

// Affinity belongs to a thread, not a process, so each listed thread is set.
bool pinProcessToCPU(long processID, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    bool all = true;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(processID) + "/task", ec)) {
        auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        // The call stands before "&& all" so that one failure does not skip the remaining threads.
        all = ::sched_setaffinity(tid, sizeof set, &set) == 0 && all;
    }
    // If the directory cannot be opened, the loop runs zero times and all stays true; ec catches
    // that.
    return !ec && all;
}

}  // namespace veskar::platform
