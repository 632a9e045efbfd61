// An in-memory tcpStream for the bridge's unit tests: reads come from a script of chunks,
// writes are recorded call by call.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace veskar::bridge::testing {

using byteVector = std::vector<std::uint8_t>;

class scriptedStream final : public platform::tcpStream {
  public:
    // Each read returns at most one chunk (the rest of it stays for the next read); when the
    // script is empty, reads fail with atEnd.
    std::deque<byteVector> chunks;
    platform::error atEnd{platform::errorKind::endOfStream, "EOF"};
    // Called at the start of each write call, before it is recorded.
    std::function<void()> onWrite;
    // The write call (counted from 0) that fails with a time-out instead of being recorded.
    std::optional<std::size_t> failingWrite;

    std::vector<byteVector> writes;  // one entry per write call that succeeded
    std::size_t writeCalls = 0;
    std::optional<platform::timePoint> readDeadline;
    std::optional<platform::timePoint> writeDeadline;
    bool closed = false;

    platform::result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (closed) {
            return platform::fail(platform::errorKind::closed, "closed");
        }
        while (!chunks.empty() && chunks.front().empty()) {
            chunks.pop_front();
        }
        if (chunks.empty()) {
            return std::unexpected(atEnd);
        }
        byteVector& chunk = chunks.front();
        const std::size_t count = std::min(buf.size(), chunk.size());
        std::copy_n(chunk.begin(), count, buf.begin());
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<long>(count));
        return count;
    }

    platform::error write(std::span<const std::uint8_t> head,
                          std::span<const std::uint8_t> body) override {
        if (onWrite) {
            onWrite();
        }
        if (closed) {
            return platform::error(platform::errorKind::closed, "closed");
        }
        if (failingWrite == writeCalls++) {
            return platform::error(platform::errorKind::timeout, "write deadline");
        }
        byteVector all(head.begin(), head.end());
        all.insert(all.end(), body.begin(), body.end());
        writes.push_back(std::move(all));
        return {};
    }

    void setReadDeadline(std::optional<platform::timePoint> deadline) override {
        readDeadline = deadline;
    }
    void setWriteDeadline(std::optional<platform::timePoint> deadline) override {
        writeDeadline = deadline;
    }
    platform::error shutdownWrite() override { return {}; }
    void close() override { closed = true; }
};

// Hands out one in-memory connection, then reports itself closed, which ends serve().
class oneConnectionListener final : public platform::tcpListener {
  public:
    explicit oneConnectionListener(std::shared_ptr<platform::tcpStream> stream)
        : stream_(std::move(stream)) {}
    platform::result<std::shared_ptr<platform::tcpStream>> accept() override {
        if (stream_) {
            return std::exchange(stream_, nullptr);
        }
        return platform::fail(platform::errorKind::closed, "closed");
    }
    void close() override {}
    std::uint16_t port() const override { return 0; }

  private:
    std::shared_ptr<platform::tcpStream> stream_;
};

}  // namespace veskar::bridge::testing
