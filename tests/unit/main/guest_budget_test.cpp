// The default bound on guests: the room that a descriptor limit leaves for guests with
// full tables, and that this room really holds them.
#include <gtest/gtest.h>

#include <algorithm>

#include "bridge/admission.h"
#include "main/guest_budget.h"

namespace veskar::main {
namespace {

TEST(GuestBudget, TheDefaultIsTheRoomForFullGuestsUpToTheCeiling) {
    struct budgetCase {
        std::optional<std::uint64_t> limit;
        bool servesFiles;
        std::size_t guests;
    };
    for (const budgetCase& c : {
             budgetCase{std::nullopt, false, guestCeiling},  // no limit (Windows)
             {1024, false, 12},  // the usual soft limit: 256 unauthenticated, 12 x 57
             {1024, true, 8},    // each unauthenticated connection may also hold a file
             {512, false, 6},
             {256, false, 2},
             {64, false, 1},     // less than the process keeps for itself: one all the same
             {4096, false, 86},  // many guests share the pool of look-ups: 41 each
             {65536, false, guestCeiling},
         }) {
        SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "no limit");
        EXPECT_EQ(defaultMaxGuests(c.limit, bridge::unauthenticatedCap(c.limit), c.servesFiles),
                  c.guests);
    }
}

// Whatever the limit: the guests of the room with every table full, their look-ups, the
// unauthenticated connections and the process's own stay within it, and one guest more
// would not.
TEST(GuestBudget, FullGuestsFitTheLimitAndOneMoreWouldNot) {
    for (std::uint64_t limit = 200; limit <= 20000; ++limit) {
        const std::size_t cap = bridge::unauthenticatedCap(limit);
        const auto held = [&](std::uint64_t guests) {
            return ownDescriptors + cap + guests * guestDescriptors +
                   std::min(guests * guestLookupDescriptors, lookupDescriptors);
        };
        const std::uint64_t room = guestRoom(limit, cap, false);
        if (held(room) > limit || held(room + 1) <= limit) {
            ADD_FAILURE() << "limit " << limit << ": room for " << room << " guests";
        }
    }
}

}  // namespace
}  // namespace veskar::main
