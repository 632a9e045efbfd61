// The bound on unauthenticated connections: the cap for a descriptor limit, and slots that
// are given back exactly once whichever way they go.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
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

// The choice of whom a newcomer replaces, step by step on a clock that moves a second per
// step: each case is a script of arrivals (a name and a source), steps made by held ones and
// re-attributions, with the one that each arrival replaces (empty: none) or "refused".
TEST(Admission, ANewcomerReplacesTheStalestOfItsSourceOrOfAll) {
    enum class action { arrive, progress, attribute, leave };
    using enum action;
    struct step {
        action what;
        std::string name;
        std::string source{};    // arrive, attribute
        std::string replaced{};  // the name closed, "refused", or empty
        bool shared = true;      // arrive: counts against its source's share
    };
    struct scriptCase {
        const char* name;
        std::size_t cap;
        std::size_t share;
        std::vector<step> script;
    };
    const scriptCase cases[] = {
        {"below the cap nobody is replaced",
         3,
         3,
         {{arrive, "a", "x", ""}, {arrive, "b", "x", ""}, {arrive, "c", "y", ""}}},
        {"at the cap the one accepted first goes",
         2,
         2,
         {{arrive, "a", "x", ""}, {arrive, "b", "y", ""}, {arrive, "c", "z", "a"}}},
        {"a step puts a connection behind the others",
         2,
         2,
         {{arrive, "a", "x", ""},
          {arrive, "b", "y", ""},
          {progress, "a"},
          {arrive, "c", "z", "b"}}},
        {"a source at its share replaces its own, even when another is staler",
         4,
         2,
         {{arrive, "other", "y", ""},
          {arrive, "a", "x", ""},
          {arrive, "b", "x", ""},
          {arrive, "c", "x", "a"},
          {arrive, "d", "x", "b"},
          {arrive, "e", "z", ""}}},
        {"a place that was left is not replaced again",
         2,
         2,
         {{arrive, "a", "x", ""},
          {arrive, "b", "y", ""},
          {leave, "a"},
          {arrive, "c", "z", ""},
          {arrive, "d", "z", "b"}}},
        {"a proxy's connections count against no share until attributed",
         4,
         1,
         {{arrive, "p1", "proxy", "", false},
          {arrive, "p2", "proxy", "", false},
          {progress, "p1"},
          {progress, "p2"},
          {attribute, "p1", "client", ""},
          {attribute, "p2", "client", "p1"}}},
        {"a proxy's connections are replaced at the cap like any",
         2,
         1,
         {{arrive, "p1", "proxy", "", false},
          {arrive, "p2", "proxy", "", false},
          {arrive, "p3", "proxy", "p1", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto now = platform::timePoint{};
        auto gate = admission::create(c.cap, c.share, [&] { return now; });
        std::map<std::string, admissionSlot> held;
        std::vector<std::string> closed;
        for (const auto& s : c.script) {
            now += std::chrono::seconds(1);
            switch (s.what) {
                case arrive: {
                    const std::size_t before = closed.size();
                    auto slot = gate->tryAcquire(
                        s.source, [&closed, name = s.name] { closed.push_back(name); }, s.shared);
                    if (s.replaced == "refused") {
                        EXPECT_FALSE(slot) << s.name;
                        break;
                    }
                    ASSERT_TRUE(slot) << s.name;
                    held.emplace(s.name, std::move(*slot));
                    const std::string got = closed.size() > before ? closed.back() : "";
                    EXPECT_EQ(got, s.replaced) << "arrival of " << s.name;
                    break;
                }
                case progress:
                    held.at(s.name).progress();
                    break;
                case attribute: {
                    const std::size_t before = closed.size();
                    held.at(s.name).attribute(s.source);
                    const std::string got = closed.size() > before ? closed.back() : "";
                    EXPECT_EQ(got, s.replaced) << "attribution of " << s.name;
                    break;
                }
                case leave:
                    held.erase(s.name);
                    break;
            }
        }
        // Every replaced slot stopped counting at once; the rest count until dropped.
        EXPECT_EQ(gate->held(), held.size() - closed.size());
        held.clear();
        EXPECT_EQ(gate->held(), 0u);
    }
}

TEST(Admission, PlacesThatCannotBeClosedAreNeverReplaced) {
    auto gate = admission::create(2, 1);
    auto a = gate->tryAcquire("x");
    ASSERT_TRUE(a);
    EXPECT_FALSE(gate->tryAcquire("x")) << "the source's share is held by one that stays";
    auto b = gate->tryAcquire("y");
    ASSERT_TRUE(b);
    EXPECT_FALSE(gate->tryAcquire("z", [] {})) << "the cap is held by ones that stay";
    EXPECT_EQ(gate->heldBy("x"), 1u);
    EXPECT_EQ(gate->heldBy("z"), 0u);
}

TEST(Admission, OneSourcesShareIsAQuarterOfTheCapAndAtLeastOne) {
    EXPECT_EQ(sourceShare(256), 64u);
    EXPECT_EQ(sourceShare(8), 2u);
    EXPECT_EQ(sourceShare(3), 1u);
}

}  // namespace
}  // namespace veskar::bridge
