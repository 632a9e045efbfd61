// The main of every GoogleTest executable: runs the tests, then lets every thread that the
// code under test started end before the process does. Relay tasks, DNS answers and the
// HTTP server's connection threads are detached and may still be releasing what they held
// when the last test returns; a process that exits under them races its own end (static
// destructors run, and Wine tears the process down around them), which has crashed test
// processes after their tests had passed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "platform/platform.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // Every test ends its threads' work (closing what they wait on), so they end within
    // moments; one still running after this long is a test that leaks it.
    constexpr auto threadsEndWithin = std::chrono::seconds(10);
    if (!veskar::platform::awaitThreads(veskar::platform::now() + threadsEndWithin)) {
        std::fputs("threads started by the code under test were still running at exit\n", stderr);
        return status != 0 ? status : 1;
    }
    return status;
}
