// The bound on connections that are not yet an authenticated WebSocket session: reading a
// request header, reading or discarding a body, idle between kept-alive requests, or
// upgraded and waiting for the hello. Each such connection holds one slot, taken at accept
// and given back when it becomes a session or closes, whichever path it takes. The process's
// one HTTP server holds the one counter, so the bound is process-wide. Slots are tokens that
// give themselves back when dropped, so no path can leak one.
//
// A flood must not be able to close the door on a client that is prompt. So when every slot
// is held, a new connection takes the place of the held one that has gone longest without
// progress (accepted, a request header read, an upgrade answered: each is a step, and a
// header dripped byte by byte or a body that stops coming makes none); the one replaced is
// closed. A client that sends its request and hello at once passes its steps in a few round
// trips, long before as many newer connections have come after it as there are slots, while
// the connections of a flood idle and are replaced first. And no single source address may
// hold more than its share of the slots: beyond it, a new connection from that source
// replaces that source's own stalest one, so a flood from one address never reaches the
// slots that others need at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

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

// One source address may hold at most this share of the cap (and always at least one
// slot). See docs/reliability.md for the measurement behind it: a quarter leaves three
// quarters of the slots to everyone else while one address floods, and still lets 64
// visitors behind one address (an office, a school behind NAT) start at the same moment
// at the usual cap of 256.
inline constexpr std::size_t sourceShareDivisor = 4;
std::size_t sourceShare(std::size_t cap);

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

    // The connection has made a step: its wait starts again.
    void progress();
    // The connection's client turned out to be source (from a trusted proxy's
    // X-Forwarded-For): from now on it counts against that source's share, which may make
    // that source's stalest other connection give its place up.
    void attribute(const std::string& source);

  private:
    friend class admission;
    struct place;
    admissionSlot(std::shared_ptr<admission> owner, std::shared_ptr<place> held)
        : owner_(std::move(owner)), place_(std::move(held)) {}
    std::shared_ptr<admission> owner_;
    std::shared_ptr<place> place_;
};

class admission : public std::enable_shared_from_this<admission> {
  public:
    using clockFunction = std::function<platform::timePoint()>;
    // share: the most that one source may hold (cap: no share of its own).
    static std::shared_ptr<admission> create(std::size_t cap, std::optional<std::size_t> share = {},
                                             clockFunction clock = platform::now);

    // A slot for a new connection from source. When every slot is held, or source holds its
    // share, the held connection that has waited longest since its last step (of any source,
    // or of source itself) gives its place up: its evict function runs, outside the lock,
    // and its slot no longer counts. Connections without an evict function (empty) never give
    // up their place; nullopt when no place can be had. shared: whether the share applies
    // (not to a trusted proxy, whose connections are attributed once their request is read).
    std::optional<admissionSlot> tryAcquire(std::string source = {},
                                            std::function<void()> evict = {}, bool shared = true);
    std::size_t held() const;
    std::size_t heldBy(const std::string& source) const;
    std::size_t cap() const { return cap_; }
    std::size_t share() const { return share_; }

    admission(const admission&) = delete;
    admission& operator=(const admission&) = delete;

  private:
    friend class admissionSlot;
    admission(std::size_t cap, std::size_t share, clockFunction clock)
        : cap_(cap), share_(share), clock_(std::move(clock)) {}
    void giveBack(admissionSlot::place& held);
    void progress(admissionSlot::place& held);
    void attribute(admissionSlot::place& held, const std::string& source);
    // Under mu_: takes the stalest place among those that may be replaced (of source only,
    // when given; never spare) out of the count and returns its evict function; empty when
    // none.
    std::function<void()> replaceStalest(const std::string* source,
                                         const admissionSlot::place* spare = nullptr);
    void forget(admissionSlot::place& held);

    const std::size_t cap_;
    const std::size_t share_;
    const clockFunction clock_;
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<admissionSlot::place>> places_;  // the counted ones
    std::unordered_map<std::string, std::size_t> bySource_;      // of places_ under a share
};

}  // namespace veskar::bridge
