// An in-memory TcpStream for the bridge's unit tests: reads come from a script of chunks,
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

using Bytes = std::vector<std::uint8_t>;

class scriptedStream final : public platform::TcpStream {
  public:
    // Each read returns at most one chunk (the rest of it stays for the next read); when the
    // script is empty, reads fail with atEnd.
    std::deque<Bytes> chunks;
    platform::Error atEnd{platform::ErrorKind::endOfStream, "EOF"};
    // Called at the start of each write call, before it is recorded.
    std::function<void()> onWrite;
    // The write call (counted from 0) that fails with a time-out instead of being recorded.
    std::optional<std::size_t> failingWrite;

    std::vector<Bytes> writes;  // one entry per write call that succeeded
    std::size_t writeCalls = 0;
    std::optional<platform::TimePoint> readDeadline;
    std::optional<platform::TimePoint> writeDeadline;
    bool closed = false;

    platform::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (closed) {
            return platform::fail(platform::ErrorKind::closed, "closed");
        }
        while (!chunks.empty() && chunks.front().empty()) {
            chunks.pop_front();
        }
        if (chunks.empty()) {
            return std::unexpected(atEnd);
        }
        Bytes& chunk = chunks.front();
        const std::size_t count = std::min(buf.size(), chunk.size());
        std::copy_n(chunk.begin(), count, buf.begin());
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<long>(count));
        return count;
    }

    platform::Error write(std::span<const std::uint8_t> head,
                          std::span<const std::uint8_t> body) override {
        if (onWrite) {
            onWrite();
        }
        if (closed) {
            return platform::Error(platform::ErrorKind::closed, "closed");
        }
        if (failingWrite == writeCalls++) {
            return platform::Error(platform::ErrorKind::timeout, "write deadline");
        }
        Bytes all(head.begin(), head.end());
        all.insert(all.end(), body.begin(), body.end());
        writes.push_back(std::move(all));
        return {};
    }

    void setReadDeadline(std::optional<platform::TimePoint> deadline) override {
        readDeadline = deadline;
    }
    void setWriteDeadline(std::optional<platform::TimePoint> deadline) override {
        writeDeadline = deadline;
    }
    platform::Error shutdownWrite() override { return {}; }
    void close() override { closed = true; }
};

// Hands out one in-memory connection, then reports itself closed, which ends serve().
class oneConnectionListener final : public platform::TcpListener {
  public:
    explicit oneConnectionListener(std::shared_ptr<platform::TcpStream> stream)
        : stream_(std::move(stream)) {}
    platform::Result<std::shared_ptr<platform::TcpStream>> accept() override {
        if (stream_) {
            return std::exchange(stream_, nullptr);
        }
        return platform::fail(platform::ErrorKind::closed, "closed");
    }
    void close() override {}
    std::uint16_t port() const override { return 0; }

  private:
    std::shared_ptr<platform::TcpStream> stream_;
};

}  // namespace veskar::bridge::testing
