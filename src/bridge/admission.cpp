// The bound on unauthenticated connections: the cap for a descriptor limit, the count of
// held slots and the choice of the one that gives its place up.
#include "bridge/admission.h"

#include <algorithm>

namespace veskar::bridge {

// Shared between a slot and the places_ list, so it outlives its removal from the list while the
// slot still points at it. Once counted is false the place is in neither places_ nor bySource_,
// and a later release must not subtract it again.
struct admissionSlot::place {
    std::string source;
    bool shared = true;  // counts against its source's share
    platform::timePoint since;
    std::function<void()> evict;
    bool counted = true;
};

std::size_t unauthenticatedCap(std::optional<std::uint64_t> descriptorLimit) {
    if (!descriptorLimit) {
        return unauthenticatedCeiling;
    }
    // Clamped in 64 bits before narrowing, so a huge limit ends at the ceiling instead of being
    // cut off by the cast.
    const std::uint64_t share = *descriptorLimit / descriptorShareDivisor;
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(share, unauthenticatedFloor, unauthenticatedCeiling));
}

// The division rounds down, so a cap below the divisor would give 0; the lower bound of 1 still
// leaves each source one place.
std::size_t sourceShare(std::size_t cap) {
    return std::max<std::size_t>(1, cap / sourceShareDivisor);
}

admissionSlot::admissionSlot(admissionSlot&& other) noexcept
    : owner_(std::move(other.owner_)), place_(std::move(other.place_)) {
    other.owner_ = nullptr;
    other.place_ = nullptr;
}

admissionSlot& admissionSlot::operator=(admissionSlot&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
        place_ = std::move(other.place_);
        other.owner_ = nullptr;
        other.place_ = nullptr;
    }
    return *this;
}

// Clearing both pointers makes a second call do nothing.
void admissionSlot::release() {
    if (owner_) {
        owner_->giveBack(*place_);
        owner_ = nullptr;
        place_ = nullptr;
    }
}

void admissionSlot::progress() {
    if (owner_) {
        owner_->progress(*place_);
    }
}

void admissionSlot::attribute(const std::string& source) {
    if (owner_) {
        owner_->attribute(*place_, source);
    }
}

// Without a share, the whole cap serves as the share. The object must be owned by a shared_ptr
// because tryAcquire calls shared_from_this.
std::shared_ptr<admission> admission::create(std::size_t cap, std::optional<std::size_t> share,
                                             clockFunction clock) {
    return std::shared_ptr<admission>(new admission(cap, share.value_or(cap), std::move(clock)));
}

// Call with mu_ held. A null source considers places of all sources, and places without an evict
// callback are passed over. An empty result therefore means that nothing could give way. The
// callback is returned, not run, so the caller can invoke it after unlocking.
std::function<void()> admission::replaceStalest(const std::string* source,
                                                const admissionSlot::place* spare) {
    std::shared_ptr<admissionSlot::place> stalest;
    for (const auto& held : places_) {
        if (!held->evict || held.get() == spare ||
            (source != nullptr && (!held->shared || held->source != *source))) {
            continue;
        }
        if (!stalest || held->since < stalest->since) {
            stalest = held;
        }
    }
    if (!stalest) {
        return {};
    }
    // The local stalest keeps the place alive after forget drops the list's reference.
    forget(*stalest);
    return std::move(stalest->evict);
}

void admission::forget(admissionSlot::place& held) {
    held.counted = false;
    if (held.shared) {
        // Erasing at zero keeps the map to sources that currently hold a place.
        if (auto it = bySource_.find(held.source); it != bySource_.end() && --it->second == 0) {
            bySource_.erase(it);
        }
    }
    const auto it = std::find_if(places_.begin(), places_.end(),
                                 [&](const auto& entry) { return entry.get() == &held; });
    // The last entry fills the gap, so list order means nothing; age is read from since.
    if (it != places_.end()) {
        *it = std::move(places_.back());
        places_.pop_back();
    }
}

std::optional<admissionSlot> admission::tryAcquire(std::string source, std::function<void()> evict,
                                                   bool shared) {
    auto held = std::make_shared<admissionSlot::place>();
    held->source = std::move(source);
    held->shared = shared;
    held->evict = std::move(evict);
    std::function<void()> replaced;
    {
        std::lock_guard lock(mu_);
        held->since = clock_();
        if (shared) {
            const auto it = bySource_.find(held->source);
            if (it != bySource_.end() && it->second >= share_) {
                // The source's own stalest one makes room, whoever else is waiting.
                replaced = replaceStalest(&held->source);
                if (!replaced) {
                    return std::nullopt;
                }
            }
        }
        // A replacement within the source has already freed a place, so the cap needs no second
        // eviction. With a share of 2, a source holding 2 drops to 1 and returns to 2.
        if (!replaced && places_.size() >= cap_) {
            replaced = replaceStalest(nullptr);
            if (!replaced) {
                return std::nullopt;
            }
        }
        places_.push_back(held);
        if (shared) {
            ++bySource_[held->source];
        }
    }
    // Run after unlocking, since the callback may release its slot, which takes mu_ again in
    // giveBack.
    if (replaced) {
        replaced();
    }
    return admissionSlot(shared_from_this(), std::move(held));
}

std::size_t admission::held() const {
    std::lock_guard lock(mu_);
    return places_.size();
}

std::size_t admission::heldBy(const std::string& source) const {
    std::lock_guard lock(mu_);
    const auto it = bySource_.find(source);
    return it == bySource_.end() ? 0 : it->second;
}

void admission::giveBack(admissionSlot::place& held) {
    std::lock_guard lock(mu_);
    // An evicted place was already forgotten, so its slot's release changes no count.
    if (held.counted) {
        forget(held);
    }
}

void admission::progress(admissionSlot::place& held) {
    std::lock_guard lock(mu_);
    held.since = clock_();
}

void admission::attribute(admissionSlot::place& held, const std::string& source) {
    std::function<void()> replaced;
    {
        std::lock_guard lock(mu_);
        // An evicted place must not re-enter the counts, and repeating the same source must not
        // count it twice.
        if (!held.counted || (held.shared && held.source == source)) {
            return;
        }
        if (held.shared) {
            if (auto it = bySource_.find(held.source); it != bySource_.end() && --it->second == 0) {
                bySource_.erase(it);
            }
        }
        held.source = source;
        held.shared = true;
        std::size_t& count = bySource_[source];
        ++count;
        // With a share of 2, a third place raises the count to 3 and the stalest of the other two
        // leaves. The total only moves between sources here, so the cap is not checked.
        if (count > share_) {
            // Another of the source's: this one has just made its step.
            replaced = replaceStalest(&source, &held);
        }
    }
    if (replaced) {
        replaced();
    }
}

}  // namespace veskar::bridge
