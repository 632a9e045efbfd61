// Runs the real gateway binary as a child process, for the process-level tests and the load
// tool: arguments in, standard output and standard error captured while it runs, stop
// signals, exit status. Every wait is bounded by a deadline; a process still running when
// its handle goes is killed, so a failing test or an interrupted measurement never leaves a
// gateway behind.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"

namespace veskar::toolkit {

using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

// The gateway binary to run. Inline so that it takes the definition from the program that
// includes it (veskar_process_test and the load tool's target set it per executable).
inline std::string gatewayBinary() {
#if defined(VESKAR_GATEWAY_BINARY)
    return VESKAR_GATEWAY_BINARY;
#else
    return {};
#endif
}

// A TCP port on 127.0.0.1 that was free a moment ago: bound, read, closed; one outside the
// ephemeral range where one is free, else one the system picks.
// Returns 0 if no socket could be opened.
std::uint16_t freeTCPPort();

// What a process left behind once it has ended.
struct processOutcome {
    std::optional<int> status;  // exit status; 128 + signal number if a signal ended it;
                                // nullopt if it did not end in time (it was killed)
    std::string out;            // everything written to standard output
    std::string err;            // everything written to standard error
};

class gatewayProcess {
  public:
    // Starts binary with args (argv[0] is binary itself). Standard input is empty; the
    // child starts with the stop signals at their default action and none blocked.
    // Returns nullptr if the process could not be started.
    static std::unique_ptr<gatewayProcess> start(const std::vector<std::string>& args,
                                                 const std::string& binary = gatewayBinary());

    // Starts the binary, waits for it to end by itself and returns what it printed.
    static processOutcome run(const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout = 20s,
                              const std::string& binary = gatewayBinary());

    ~gatewayProcess();
    gatewayProcess(const gatewayProcess&) = delete;
    gatewayProcess& operator=(const gatewayProcess&) = delete;

    // Everything captured so far.
    std::string out() const;
    std::string err() const;

    // Waits until standard output contains needle; false when the deadline passes or both
    // pipes have closed first.
    bool waitForOut(std::string_view needle, std::chrono::milliseconds timeout = 20s);

    // Waits for the banner's token line and returns the token (the rest of that line).
    std::optional<std::string> waitForToken(std::chrono::milliseconds timeout = 20s);

    // Stop signals: interrupt (Ctrl+C) and terminate.
    void interrupt();
    void terminate();
    void kill();

    // Waits for the process to end; its exit status (128 + signal number if a signal
    // ended it), or nullopt if it is still running at the deadline. Once the process has
    // ended, the output it wrote has all been captured.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = 20s);

    // For diagnostics in failed assertions.
    std::string describe() const;

    // The operating system's id of the process (for tools that read its figures or set
    // its CPU affinity); -1 where unknown.
    long processID() const;

  private:
    explicit gatewayProcess(std::unique_ptr<platform::childProcess> os);
    void collect();  // runs on the reader thread

    std::unique_ptr<platform::childProcess> os_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool pipesClosed_ = false;
    std::optional<int> status_;
    std::atomic<bool> stopReading_ = false;
    std::thread reader_;
};

// A gateway started on a port of 127.0.0.1 that was free, with the token from its banner.
struct runningGateway {
    // Runs binary with "--port N" and then options. With a wrapper (a program such as
    // valgrind and its options), runs the wrapper with the gateway's command line behind its
    // own. Waits up to wait for the token.
    static platform::result<runningGateway> start(const std::vector<std::string>& options,
                                                  const std::vector<std::string>& wrapper = {},
                                                  const std::string& binary = gatewayBinary(),
                                                  std::chrono::milliseconds wait = 20s);

    // Interrupts the gateway (Ctrl+C) and waits for its end: the exit status, or nullopt if
    // it is still running at the deadline.
    std::optional<int> stop(std::chrono::milliseconds wait = 20s);

    std::unique_ptr<gatewayProcess> process;
    std::uint16_t port = 0;
    std::string token;
};

}  // namespace veskar::toolkit
