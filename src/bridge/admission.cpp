// The bound on unauthenticated connections: the cap for a descriptor limit and the count
// of held slots.
#include "bridge/admission.h"

#include <algorithm>

namespace veskar::bridge {

std::size_t unauthenticatedCap(std::optional<std::uint64_t> descriptorLimit) {
    if (!descriptorLimit) {
        return unauthenticatedCeiling;
    }
    // A limit of 400 gives 100; 20 gives 5, raised to the floor of 8; 4096 gives 1024, lowered to
    // 256.
    const std::uint64_t share = *descriptorLimit / descriptorShareDivisor;
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(share, unauthenticatedFloor, unauthenticatedCeiling));
}

admissionSlot::admissionSlot(admissionSlot&& other) noexcept : owner_(std::move(other.owner_)) {
    other.owner_ = nullptr;
}

admissionSlot& admissionSlot::operator=(admissionSlot&& other) noexcept {
    if (this != &other) {
        // The slot already held goes back first; overwriting owner_ alone would leave it counted
        // for good.
        release();
        owner_ = std::move(other.owner_);
        other.owner_ = nullptr;
    }
    return *this;
}

void admissionSlot::release() {
    if (owner_) {
        owner_->giveBack();
        // A null owner_ makes a later release(), such as the destructor's, do nothing.
        owner_ = nullptr;
    }
}

std::shared_ptr<admission> admission::create(std::size_t cap) {
    // The constructor is private, so make_shared cannot reach it.
    return std::shared_ptr<admission>(new admission(cap));
}

std::optional<admissionSlot> admission::tryAcquire() {
    {
        // Test and increment share one lock, so two threads cannot both take the last slot.
        std::lock_guard lock(mu_);
        if (held_ >= cap_) {
            return std::nullopt;
        }
        ++held_;
    }
    // The slot shares ownership, which keeps the counter alive until the slot is given back.
    return admissionSlot(shared_from_this());
}

std::size_t admission::held() const {
    std::lock_guard lock(mu_);
    return held_;
}

void admission::giveBack() {
    std::lock_guard lock(mu_);
    --held_;
}

}  // namespace veskar::bridge
