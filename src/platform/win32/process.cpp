// Child processes on Windows: CreateProcess with pipes for standard output and error and NUL
// as standard input, console control events for the stop signals.
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "platform/process.h"
#include "platform/win32/errors.h"

namespace veskar::platform {
namespace {

// Stop signals are console control events, and those reach only processes attached to the
// console they are raised in. Each gateway therefore gets a console of its own, one without
// a window (a window needs a desktop, and under Wine the desktop process that it starts
// would inherit this program's standard error and hold it open after this program ends), and
// interrupt() attaches this process to that console for a moment, raises the event there
// and detaches again; this process ignores the events it raises itself. That route works
// on Windows and under Wine alike, where a signal sent to the Wine process from outside is
// no option for a Windows program. Wine raises Ctrl+C but not Ctrl+Break in another
// console, so terminate() falls back to Ctrl+C there: both lead to the same stop.
//
// Handles are made inheritable only for the one CreateProcess that needs them, under a lock,
// so that a gateway started on another thread never holds this one's pipes open.
class winChild final : public childProcess {
  public:
    ~winChild() override {
        for (HANDLE h : {process_, outRead_, errRead_}) {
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

    error spawn(const std::string& binary, const std::vector<std::string>& args) {
        std::string line;
        appendQuoted(line, binary);  // argv[0] exactly as given
        for (const auto& arg : args) {
            appendQuoted(line, arg);
        }
        const std::string application = windowsPath(binary);

        SECURITY_ATTRIBUTES plain{sizeof plain, nullptr, FALSE};
        HANDLE outWrite = nullptr;
        HANDLE errWrite = nullptr;
        if (!::CreatePipe(&outRead_, &outWrite, &plain, 0)) {
            return win32::systemError(::GetLastError(), "pipe");
        }
        if (!::CreatePipe(&errRead_, &errWrite, &plain, 0)) {
            error failed = win32::systemError(::GetLastError(), "pipe");
            ::CloseHandle(outWrite);
            return failed;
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
        DWORD startError = 0;
        {
            std::lock_guard lock(spawnMutex());
            for (HANDLE h : {nul, outWrite, errWrite}) {
                if (h != INVALID_HANDLE_VALUE) {
                    ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
                }
            }
            started = ::CreateProcessA(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                                       CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
            startError = ::GetLastError();
            for (HANDLE h : {nul, outWrite, errWrite}) {
                if (h != INVALID_HANDLE_VALUE) {
                    ::CloseHandle(h);  // the child has its own copies now
                }
            }
        }
        if (!started) {
            return win32::systemError(startError, binary);
        }
        ::CloseHandle(info.hThread);
        process_ = info.hProcess;
        processID_ = info.dwProcessId;
        return {};
    }

    // Reads whatever both pipes deliver until both have closed or stop is set, handing
    // each piece to sink(fromErr, text). Anonymous pipes cannot be waited on, so the loop
    // asks each pipe what it holds and naps briefly when neither has anything. Standard
    // output is asked first and standard error read first: whatever the gateway wrote to
    // standard error before a piece of standard output then reaches the sink before that
    // piece, so a test that sees the banner also sees the warnings logged ahead of it.
    void drain(const std::function<void(bool, std::string_view)>& sink,
               const std::atomic<bool>& stop) override {
        HANDLE pipes[2] = {outRead_, errRead_};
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
        if (process_ == nullptr || ended_) {
            return;
        }
        static std::mutex consoleMutex;  // the console is one per process
        std::lock_guard lock(consoleMutex);
        static const bool ignoring = ::SetConsoleCtrlHandler(ignoreOwnEvents, TRUE) != FALSE;
        (void)ignoring;
        ::FreeConsole();
        if (::AttachConsole(processID_)) {
            if (!::GenerateConsoleCtrlEvent(event, 0) && event != CTRL_C_EVENT) {
                ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
            }
            ::FreeConsole();
        }
        ::AttachConsole(ATTACH_PARENT_PROCESS);  // back to the console of the test run, if any
    }
    void interrupt() override { raise(CTRL_C_EVENT); }
    void terminate() override { raise(CTRL_BREAK_EVENT); }
    void kill() override {
        if (process_ != nullptr && !ended_) {
            ::TerminateProcess(process_, 128 + 9);  // as a POSIX SIGKILL reports
        }
    }

    // The exit status if the process has ended, else nullopt. Ended by Ctrl+C without a
    // handler reads as 128 + 2, as the POSIX harness reports SIGINT.
    std::optional<int> poll(bool block) override {
        if (process_ == nullptr) {
            return std::nullopt;
        }
        if (::WaitForSingleObject(process_, block ? INFINITE : 0) != WAIT_OBJECT_0) {
            return std::nullopt;
        }
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_, &code)) {
            return -1;
        }
        ended_ = true;
        constexpr DWORD controlCExit = 0xC000013A;
        if (code == controlCExit) {
            return 128 + 2;
        }
        return static_cast<int>(code);
    }

    long id() const override { return static_cast<long>(processID_); }

  private:
    HANDLE process_ = nullptr;
    DWORD processID_ = 0;
    bool ended_ = false;
    HANDLE outRead_ = nullptr;
    HANDLE errRead_ = nullptr;
};

}  // namespace

result<std::unique_ptr<childProcess>> startProcess(const std::string& binary,
                                                   const std::vector<std::string>& args) {
    auto child = std::make_unique<winChild>();
    if (error e = child->spawn(binary, args)) {
        return std::unexpected(e);
    }
    return std::unique_ptr<childProcess>(std::move(child));
}

long currentProcessID() {
    return static_cast<long>(::GetCurrentProcessId());
}

// The measurements that pin run on Linux only.
bool pinProcessToCPU(long /*processID*/, int /*cpu*/) {
    return false;
}

}  // namespace veskar::platform
