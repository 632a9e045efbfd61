// What only the POSIX side has: stop signals raised with kill(), the descriptor limit, and
// error texts taken from strerror() with their first letter lowered to match the rest of the
// gateway's messages.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/platform.h"

namespace veskar::platform {
namespace {

using namespace std::chrono_literals;
using namespace fixtures;

TEST(TcpListener, APortInUseSaysSoInLowerCase) {
    auto first = listenTCP(loopback, 0);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    std::uint16_t port = (*first)->port();
    auto second = listenTCP(loopback, port);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text(),
              "listen tcp4 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

TEST(StopSignals, InterruptAndTerminateReachTheWaiterOneAtATime) {
    ASSERT_FALSE(installStopSignals());
    EXPECT_FALSE(waitForStopSignal(now() + 20ms));
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    EXPECT_TRUE(waitForStopSignal(now() + 2s));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(waitForStopSignal(now() - 1s));  // already pending: taken without waiting
    EXPECT_FALSE(waitForStopSignal(now() + 20ms));
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max < 64) {
        GTEST_SKIP() << "no finite hard limit to raise to";
    }
    rlimit lowered = limit;
    lowered.rlim_cur = 32;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const auto inForce = raiseDescriptorLimit();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, limit.rlim_max);
    EXPECT_EQ(inForce, std::optional<std::uint64_t>(limit.rlim_max));
    EXPECT_EQ(raiseDescriptorLimit(), inForce);  // already at the hard limit: unchanged
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
}  // namespace veskar::platform
