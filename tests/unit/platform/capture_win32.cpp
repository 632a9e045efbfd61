// Standard output or error redirected to a pipe by swapping the process's standard handle,
// which is what writeStdout and writeStderr look up on every call.
#include <windows.h>

#include <array>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace veskar::platform::fixtures {

struct capturedOutput::pipeState {
    DWORD which = 0;
    HANDLE saved = nullptr;
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;

    void restore() {
        if (writeEnd != nullptr) {
            ::SetStdHandle(which, saved);
            ::CloseHandle(writeEnd);
            writeEnd = nullptr;
        }
    }
};

capturedOutput::capturedOutput(stream which) : pipe_(std::make_unique<pipeState>()) {
    pipe_->which = which == stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    pipe_->saved = ::GetStdHandle(pipe_->which);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    if (!::CreatePipe(&pipe_->readEnd, &pipe_->writeEnd, &sa, 1 << 16)) {
        ADD_FAILURE() << "no pipe: " << ::GetLastError();
        pipe_->readEnd = pipe_->writeEnd = nullptr;
        return;
    }
    ::SetStdHandle(pipe_->which, pipe_->writeEnd);
}

capturedOutput::~capturedOutput() {
    pipe_->restore();
    if (pipe_->readEnd != nullptr) {
        ::CloseHandle(pipe_->readEnd);
    }
}

std::string capturedOutput::take() {
    pipe_->restore();  // closes the only write end, so the reads below end
    std::string text;
    std::array<char, 256> buf{};
    DWORD got = 0;
    while (pipe_->readEnd != nullptr &&
           ::ReadFile(pipe_->readEnd, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) &&
           got > 0) {
        text.append(buf.data(), got);
    }
    return text;
}

}  // namespace veskar::platform::fixtures
