// The bound on guests served at once, process-wide: a guest is a WebSocket session whose
// hello was accepted, from then until its gateway is closed. A new upgrade is refused while
// the bound is reached, before any handshake, so that the guests already served keep the
// process's descriptors, threads and memory; a hello that arrives when another guest took
// the last seat in the meantime is refused too. Seats give themselves back when dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace veskar::bridge {

class guestLimit;

// One guest's seat; move-only. Dropping it gives the seat back once.
class guestSeat {
  public:
    guestSeat() = default;
    guestSeat(guestSeat&& other) noexcept = default;
    guestSeat& operator=(guestSeat&& other) noexcept;
    guestSeat(const guestSeat&) = delete;
    guestSeat& operator=(const guestSeat&) = delete;
    ~guestSeat();

  private:
    friend class guestLimit;
    explicit guestSeat(std::shared_ptr<guestLimit> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<guestLimit> owner_;
};

class guestLimit : public std::enable_shared_from_this<guestLimit> {
  public:
    static std::shared_ptr<guestLimit> create(std::size_t most);

    // Whether every seat is taken at this moment.
    bool full() const { return seated_.load() >= most_; }
    // A seat, or none when every seat is taken.
    std::optional<guestSeat> take();
    std::size_t seated() const { return seated_.load(); }
    std::size_t most() const { return most_; }

    guestLimit(const guestLimit&) = delete;
    guestLimit& operator=(const guestLimit&) = delete;

  private:
    friend class guestSeat;
    explicit guestLimit(std::size_t most) : most_(most) {}

    const std::size_t most_;
    std::atomic<std::size_t> seated_{0};
};

}  // namespace veskar::bridge
