// Seats of the bound on guests: a count that only a held seat can lower.
#include "bridge/guest_limit.h"

namespace veskar::bridge {

guestSeat& guestSeat::operator=(guestSeat&& other) noexcept {
    if (this != &other) {
        guestSeat dropped(std::move(*this));
        owner_ = std::move(other.owner_);
    }
    return *this;
}

guestSeat::~guestSeat() {
    if (owner_) {
        owner_->seated_.fetch_sub(1);
    }
}

std::shared_ptr<guestLimit> guestLimit::create(std::size_t most) {
    return std::shared_ptr<guestLimit>(new guestLimit(most));
}

std::optional<guestSeat> guestLimit::take() {
    std::size_t now = seated_.load();
    do {
        if (now >= most_) {
            return std::nullopt;
        }
    } while (!seated_.compare_exchange_weak(now, now + 1));
    return guestSeat(shared_from_this());
}

}  // namespace veskar::bridge
