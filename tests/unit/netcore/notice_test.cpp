// The notice lines of --verbose: what is written at once, what is held back and counted,
// and when the count comes out.
#include "netcore/notice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veskar::netcore {
namespace {

using namespace std::chrono_literals;

struct noticeRig {
    platform::timePoint now{};
    std::vector<std::string> lines;
    noticeLog log{[this](std::string_view line) { lines.emplace_back(line); },
                  [this] { return now; }};
};

TEST(NoticeLog, OneLinePerKindPerSecondAndTheHeldCountOnTheNext) {
    noticeRig rig;
    const auto refused = noticeKind::refusedDestination;
    const auto hello = noticeKind::rejectedHello;
    struct step {
        platform::duration at;
        noticeKind kind;
        std::string text;
        std::vector<std::string> written;  // by this step
    };
    const std::vector<step> steps = {
        {0ms, refused, "refused 10.0.0.1:80", {"refused 10.0.0.1:80"}},
        // Within the second: held back, whatever the text; other kinds are not held.
        {10ms, refused, "refused 10.0.0.2:80", {}},
        {20ms, refused, "refused 10.0.0.3:80", {}},
        {30ms, hello, "hello rejected", {"hello rejected"}},
        // A second later the next line carries the count.
        {1000ms,
         refused,
         "refused 10.0.0.4:80",
         {"refused 10.0.0.4:80 (2 more lines of this kind held back)"}},
        // The same line again is held for a minute, then written again.
        {3000ms, refused, "refused 10.0.0.4:80", {}},
        {61000ms,
         refused,
         "refused 10.0.0.4:80",
         {"refused 10.0.0.4:80 (1 more line of this kind held back)"}},
        {63000ms, refused, "refused 10.0.0.5:80", {"refused 10.0.0.5:80"}},
    };
    for (const step& s : steps) {
        rig.now = platform::timePoint{} + s.at;
        rig.lines.clear();
        rig.log.note(s.kind, s.text);
        EXPECT_EQ(rig.lines, s.written) << s.text << " at " << s.at.count();
    }
}

TEST(NoticeLog, FlushReportsWhatWasHeldOnceTheSecondHasPassed) {
    noticeRig rig;
    rig.log.note(noticeKind::droppedSession, "dropped a");
    rig.log.note(noticeKind::droppedSession, "dropped b");
    rig.log.flush();  // still within the second
    EXPECT_EQ(rig.lines, (std::vector<std::string>{"dropped a"}));
    rig.now += 1s;
    rig.log.flush();
    rig.log.flush();  // nothing left
    EXPECT_EQ(rig.lines, (std::vector<std::string>{
                             "dropped a", "dropped sessions: 1 more line of this kind held back"}));
    // The flushed count starts a new second of its own.
    rig.log.note(noticeKind::droppedSession, "dropped c");
    EXPECT_EQ(rig.lines.size(), 2u);
}

}  // namespace
}  // namespace veskar::netcore
