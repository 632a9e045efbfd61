// The default bound on guests: the room that a descriptor limit leaves for guests with
// full tables, and that this room really holds them.
#include <gtest/gtest.h>

#include <algorithm>

#include "bridge/admission.h"
#include "main/guest_budget.h"

namespace veskar::main {
namespace {

TEST(GuestBudget, AGuestHoldsTheLargerOfTheBasicAndTheLastingTables) {
    EXPECT_EQ(guestDescriptors(relay::tcpLastingSessionLimit, relay::udpLastingFlowLimit),
              1 + 256 + 64);
    EXPECT_EQ(guestDescriptors(1, 1), basicGuestDescriptors);  // 1 + 16 + 24
    EXPECT_EQ(guestDescriptors(1000, 1), 1 + 1000 + 24);
}

TEST(GuestBudget, TheDefaultIsTheRoomForFullGuestsUpToTheCeiling) {
    const std::uint64_t lasting =
        guestDescriptors(relay::tcpLastingSessionLimit, relay::udpLastingFlowLimit);
    struct budgetCase {
        std::optional<std::uint64_t> limit;
        bool servesFiles;
        std::uint64_t perGuest;
        std::size_t guests;
    };
    for (const budgetCase& c : {
             budgetCase{std::nullopt, false, lasting, guestCeiling},  // no limit (Windows)
             {1024, false, lasting, 2},  // the usual soft limit: 256 unauthenticated, 2 x 337
             {20000, false, lasting, 60},
             {1048576, false, lasting, guestCeiling},
             {1024, false, basicGuestDescriptors, 12},  // 12 x (41 + 16)
             {1024, true, basicGuestDescriptors, 8},    // an unauthenticated one may hold a file
             {512, false, basicGuestDescriptors, 6},
             {64, false, basicGuestDescriptors, 1},     // below what the process keeps: one
             {4096, false, basicGuestDescriptors, 86},  // many share the look-ups' pool
         }) {
        SCOPED_TRACE((c.limit ? std::to_string(*c.limit) : "no limit") + " / " +
                     std::to_string(c.perGuest));
        EXPECT_EQ(defaultMaxGuests(c.limit, bridge::unauthenticatedCap(c.limit), c.servesFiles,
                                   c.perGuest),
                  c.guests);
    }
}

// Whatever the limit: the guests of the room with every table full, their look-ups, the
// unauthenticated connections and the process's own stay within it (but for the one guest
// always let in), and one guest more would not.
TEST(GuestBudget, FullGuestsFitTheLimitAndOneMoreWouldNot) {
    for (const std::uint64_t perGuest : {basicGuestDescriptors, std::uint64_t{321}}) {
        for (std::uint64_t limit = 400; limit <= 20000; ++limit) {
            const std::size_t cap = bridge::unauthenticatedCap(limit);
            const auto held = [&](std::uint64_t guests) {
                return ownDescriptors + cap + guests * perGuest +
                       std::min(guests * guestLookupDescriptors, lookupDescriptors);
            };
            const std::uint64_t room = guestRoom(limit, cap, false, perGuest);
            if ((room > 1 && held(room) > limit) || held(room + 1) <= limit) {
                ADD_FAILURE() << "limit " << limit << ", " << perGuest << " a guest: room for "
                              << room << " guests";
            }
        }
    }
}

}  // namespace
}  // namespace veskar::main
