// Child processes, for the companion tools and the process-level tests that run the gateway
// binary: start a program with its standard output and error piped back and nothing on its
// standard input, read what it writes, send it the stop signals, and take its exit status.
// The gateway itself never starts a process; this lives beside the rest of the operating
// system's interface so that no tool has to make system calls of its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace veskar::platform {

class childProcess {
  public:
    virtual ~childProcess() = default;  // closes the pipes; a running child runs on

    // Reads whatever both pipes deliver until both have closed or stop is set, handing each
    // piece to sink(fromStderr, text). stop matters when a grandchild still holds a pipe
    // after the child itself has gone. Run on one thread at a time.
    virtual void drain(const std::function<void(bool, std::string_view)>& sink,
                       const std::atomic<bool>& stop) = 0;

    // The stop signals a user gives: interrupt (Ctrl+C) and terminate (SIGTERM; Ctrl+Break
    // on Windows, Ctrl+C where that cannot be raised). kill ends the child at once. Each is
    // a no-op once the child's exit has been taken.
    virtual void interrupt() = 0;
    virtual void terminate() = 0;
    virtual void kill() = 0;

    // The exit status once the child has ended (128 + signal number if a signal ended it,
    // as a POSIX shell reports), else nullopt; block waits for the end.
    virtual std::optional<int> poll(bool block) = 0;

    // The operating system's id of the child.
    virtual long id() const = 0;
};

// Starts binary with args (argv[0] is binary itself). The child starts with the stop
// signals at their default action and none blocked, whatever this process has set.
result<std::unique_ptr<childProcess>> startProcess(const std::string& binary,
                                                   const std::vector<std::string>& args);

// The operating system's id of this process.
long currentProcessID();

// Keeps every thread of a process (those it has started so far) on one CPU, for
// measurements that must not share a core. False where that is not possible.
bool pinProcessToCPU(long processID, int cpu);

}  // namespace veskar::platform
