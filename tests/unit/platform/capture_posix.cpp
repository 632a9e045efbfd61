// Standard output or error redirected to a pipe by swapping the descriptor underneath.
#include <unistd.h>

#include <array>
#include <cstdio>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace veskar::platform::fixtures {

struct capturedOutput::pipeState {
    int target = -1;
    int saved = -1;
    int readEnd = -1;

    void restore() {
        if (saved >= 0) {
            ::dup2(saved, target);
            ::close(saved);
            saved = -1;
        }
    }
};

capturedOutput::capturedOutput(stream which) : pipe_(std::make_unique<pipeState>()) {
    pipe_->target = which == stream::output ? STDOUT_FILENO : STDERR_FILENO;
    // Whatever the test framework still holds in its buffers must not land in the pipe.
    std::fflush(stdout);
    std::fflush(stderr);
    int ends[2];
    if (::pipe(ends) != 0) {
        ADD_FAILURE() << "no pipe";
        return;
    }
    pipe_->readEnd = ends[0];
    pipe_->saved = ::dup(pipe_->target);
    ::dup2(ends[1], pipe_->target);
    ::close(ends[1]);
}

capturedOutput::~capturedOutput() {
    pipe_->restore();
    if (pipe_->readEnd >= 0) {
        ::close(pipe_->readEnd);
    }
}

std::string capturedOutput::take() {
    pipe_->restore();  // closes the last write end, so the reads below end
    std::string text;
    std::array<char, 256> buf{};
    ssize_t got = 0;
    while (pipe_->readEnd >= 0 && (got = ::read(pipe_->readEnd, buf.data(), buf.size())) > 0) {
        text.append(buf.data(), static_cast<std::size_t>(got));
    }
    return text;
}

}  // namespace veskar::platform::fixtures
