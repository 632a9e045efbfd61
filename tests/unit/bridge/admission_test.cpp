// The bound on unauthenticated connections: the cap for a descriptor limit, and slots that
// are given back exactly once whichever way they go.
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "bridge/admission.h"

namespace veskar::bridge {
namespace {

TEST(Admission, CapIsAShareOfTheDescriptorLimitWithinFloorAndCeiling) {
    struct capCase {
        std::optional<std::uint64_t> limit;
        std::size_t cap;
    };
    const capCase cases[] = {
        {std::nullopt, unauthenticatedCeiling},  // no limit (Windows, unlimited)
        {1u << 20, unauthenticatedCeiling},      // a raised limit
        {1024, 256},                             // the usual soft limit
        {1023, 255},
        {256, 64},
        {32, unauthenticatedFloor},
        {0, unauthenticatedFloor},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unauthenticatedCap(c.limit), c.cap) << (c.limit ? *c.limit : 0);
    }
}

TEST(Admission, SlotsGoBackOnceWhateverPathTheyTake) {
    auto gate = admission::create(3);
    std::vector<admissionSlot> slots;
    for (int i = 0; i < 3; ++i) {
        auto slot = gate->tryAcquire();
        ASSERT_TRUE(slot);
        slots.push_back(std::move(*slot));
    }
    EXPECT_FALSE(gate->tryAcquire());
    EXPECT_EQ(gate->held(), 3u);

    // Moving hands the slot on without giving it back; the emptied slot gives back nothing.
    admissionSlot moved = std::move(slots[0]);
    EXPECT_FALSE(slots[0].held());
    slots[0].release();
    EXPECT_EQ(gate->held(), 3u);

    // An explicit release, then the drop of the same slot: one slot back.
    moved.release();
    moved.release();
    EXPECT_EQ(gate->held(), 2u);

    // Assigning over a held slot gives that one back.
    slots[1] = std::move(slots[2]);
    EXPECT_EQ(gate->held(), 1u);

    slots.clear();
    EXPECT_EQ(gate->held(), 0u);
    EXPECT_TRUE(gate->tryAcquire());  // dropped at once: back again
    EXPECT_EQ(gate->held(), 0u);
}

TEST(Admission, ASlotOutlivingItsCounterIsSafe) {
    std::optional<admissionSlot> kept;
    {
        auto gate = admission::create(1);
        kept = gate->tryAcquire();
    }
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->held());
    kept.reset();
}

}  // namespace
}  // namespace veskar::bridge
