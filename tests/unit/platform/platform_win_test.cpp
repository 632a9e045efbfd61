// What only the Win32 side has: console control events as stop signals, and ICMP port
// unreachable reports, which Winsock would hand to the next receive on a UDP socket as a
// reset.
#include <winsock2.h>

#include <windows.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/platform.h"

namespace veskar::platform {
namespace {

using namespace std::chrono_literals;
using namespace fixtures;

TEST(UdpSocket, AnUnreachablePortIsNoErrorAndTheSocketGoesOn) {
    std::uint16_t deadPort;
    {
        UdpPeer gone;
        deadPort = gone.port();
    }
    auto socket = connectUdp(loopback, deadPort);
    ASSERT_TRUE(socket.has_value()) << socket.error().text();
    // The ICMP port unreachable that answers this must not surface as a reset.
    ASSERT_FALSE((*socket)->send(bytesOf("anyone?")));
    std::array<std::uint8_t, 64> in{};
    auto timedOut = (*socket)->receive(in, now() + 100ms);
    ASSERT_FALSE(timedOut.has_value());
    EXPECT_EQ(timedOut.error().kind(), ErrorKind::timeout) << timedOut.error().text();
    EXPECT_FALSE((*socket)->send(bytesOf("still there?")));
    auto again = (*socket)->receive(in, now() + 100ms);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), ErrorKind::timeout) << again.error().text();
}

TEST(StopSignals, ConsoleEventsReachTheWaiterOneAtATime) {
    ASSERT_FALSE(installStopSignals());
    EXPECT_FALSE(waitForStopSignal(now() + 20ms));
    // A console of this process's own, so that the events raised in it reach only this
    // process and its handler.
    ::FreeConsole();
    ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
    EXPECT_TRUE(waitForStopSignal(now() + 5s));
    EXPECT_FALSE(waitForStopSignal(now() + 20ms));          // taken: the queue is empty again
    if (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {  // Wine raises only Ctrl+C
        EXPECT_TRUE(waitForStopSignal(now() + 5s));
    }
    ::FreeConsole();
}

}  // namespace
}  // namespace veskar::platform
