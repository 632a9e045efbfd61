// The bound on connections that are not yet an authenticated WebSocket session: reading a
// request header, reading or discarding a body, idle between kept-alive requests, or
// upgraded and waiting for the hello. Each such connection holds one slot,
// taken at accept and given back when it becomes a session or closes, whichever path it
// takes; beyond the cap a new connection is closed at once. The process's one HTTP server
// holds the one counter, so the bound is process-wide. Slots are tokens that give
// themselves back when dropped, so no path can leak one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace veskar::bridge {

// The cap's ceiling. One unauthenticated connection costs one thread and one descriptor
// (measured: 13 to 21 KiB resident, 256 KiB of reserved stack): 256 of them are about
// 5 MiB and a few hundred threads, while a legitimate client is unauthenticated only for
// the round trips of its upgrade and hello, so even a crowd of guests starting at once
// stays far below it.
inline constexpr std::size_t unauthenticatedCeiling = 256;
// Under a descriptor limit, unauthenticated connections may take at most this share of
// it: at the usual soft limit of 1,024 they get 256 and the other 768 stay for the guests'
// host sockets (about 41 descriptors for a guest with full tables, so some 18 guests).
inline constexpr std::size_t descriptorShareDivisor = 4;
// Whatever the limit, a few clients may always be starting at once.
inline constexpr std::size_t unauthenticatedFloor = 8;

// The cap for a process whose descriptor limit is limit (nullopt: none).
std::size_t unauthenticatedCap(std::optional<std::uint64_t> descriptorLimit);

class admission;

// One held slot; move-only. Dropping it, or release(), gives the slot back once.
class admissionSlot {
  public:
    admissionSlot() = default;
    admissionSlot(admissionSlot&& other) noexcept;
    admissionSlot& operator=(admissionSlot&& other) noexcept;
    admissionSlot(const admissionSlot&) = delete;
    admissionSlot& operator=(const admissionSlot&) = delete;
    ~admissionSlot() { release(); }

    void release();
    bool held() const { return owner_ != nullptr; }

  private:
    friend class admission;
    explicit admissionSlot(std::shared_ptr<admission> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<admission> owner_;
};

class admission : public std::enable_shared_from_this<admission> {
  public:
    static std::shared_ptr<admission> create(std::size_t cap);

    // A slot, or nullopt when cap slots are held already.
    std::optional<admissionSlot> tryAcquire();
    std::size_t held() const;
    std::size_t cap() const { return cap_; }

    admission(const admission&) = delete;
    admission& operator=(const admission&) = delete;

  private:
    friend class admissionSlot;
    explicit admission(std::size_t cap) : cap_(cap) {}
    void giveBack();

    const std::size_t cap_;
    mutable std::mutex mu_;
    std::size_t held_ = 0;
};

}  // namespace veskar::bridge
