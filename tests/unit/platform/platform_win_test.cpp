// What only the Win32 side has: console control events as stop signals, the wait for an
// overlapped operation whose event was left set, and the words of Winsock's error codes.
#include <winsock2.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "fixtures.h"
#include "platform/platform.h"
#include "platform/win32/errors.h"
#include "platform/win32/overlapped.h"

namespace veskar::platform {
namespace {

using namespace std::chrono_literals;
using namespace fixtures;

TEST(ErrorText, WinsockCodesReadAsOnPosixOtherCodesAsTheSystemSaysThem) {
    const std::pair<unsigned long, std::string_view> words[] = {
        {WSAEADDRINUSE, "bind: address already in use"},
        {WSAECONNREFUSED, "bind: connection refused"},
        {WSAETIMEDOUT, "bind: connection timed out"},
        {WSAEADDRNOTAVAIL, "bind: cannot assign requested address"},
        {WSAEACCES, "bind: permission denied"},
        {WSAEHOSTUNREACH, "bind: no route to host"},
        {WSAHOST_NOT_FOUND, "bind: host not found"},
    };
    for (const auto& [code, text] : words) {
        EXPECT_EQ(win32::systemError(code, "bind").text(), text) << code;
    }
    // Outside the table: the system's own message, without its line break, or the number.
    const std::string fileNotFound = win32::errorText(ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(fileNotFound.empty());
    EXPECT_EQ(fileNotFound.find_first_of("\r\n"), std::string::npos) << fileNotFound;
    EXPECT_EQ(win32::errorText(0x2000FFFFul), "error 536936447");
}

// An overlapped UDP socket on an ephemeral loopback port, read with the raw calls that the
// streams and UDP sockets make, and a plain one that sends to it.
class overlappedReceiver {
  public:
    overlappedReceiver() {
        WSADATA data;
        started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
        socket_ = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        sender_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        int length = sizeof address_;
        bound_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) == 0 &&
                 ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address_), &length) == 0;
    }
    ~overlappedReceiver() {
        ::closesocket(sender_);
        ::closesocket(socket_);
        if (started_) {
            ::WSACleanup();
        }
    }
    overlappedReceiver(const overlappedReceiver&) = delete;
    overlappedReceiver& operator=(const overlappedReceiver&) = delete;

    bool ready() const { return started_ && bound_ && sender_ != INVALID_SOCKET; }

    // Issues a receive that stays pending (nothing has been sent) and then sets its event, as
    // an earlier operation that finished at once leaves it where issuing this one does not
    // clear it; then waits for it with the deadline.
    win32::completion receiveAfterAStaleSignal(duration wait) {
        dir_.overlapped = WSAOVERLAPPED{};
        dir_.overlapped.hEvent = dir_.done.get();
        WSABUF piece{static_cast<ULONG>(buffer_.size()), buffer_.data()};
        DWORD flags = 0;
        if (::WSARecv(socket_, &piece, 1, nullptr, &flags, &dir_.overlapped, nullptr) == 0 ||
            ::WSAGetLastError() != WSA_IO_PENDING) {
            ADD_FAILURE() << "the receive did not stay pending";
            return {};
        }
        ::WSASetEvent(dir_.done.get());
        return win32::awaitOverlapped(socket_, closed_.get(), dir_, detail::toNanos(now() + wait));
    }
    void send(std::string_view datagram) {
        ::sendto(sender_, datagram.data(), static_cast<int>(datagram.size()), 0,
                 reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    }
    std::string received(const win32::completion& c) const { return {buffer_.data(), c.bytes}; }

  private:
    bool started_ = false;
    bool bound_ = false;
    SOCKET socket_ = INVALID_SOCKET;
    SOCKET sender_ = INVALID_SOCKET;
    sockaddr_in address_{};
    win32::direction dir_;
    win32::event closed_;
    std::array<char, 64> buffer_{};
};

TEST(OverlappedWait, AStaleSignalNeitherFailsNorEndsTheWaitForAPendingReceive) {
    overlappedReceiver receiver;
    ASSERT_TRUE(receiver.ready()) << ::WSAGetLastError();

    // Nothing comes: the wait runs to its deadline, as with no stale signal.
    const auto start = now();
    win32::completion nothing = receiver.receiveAfterAStaleSignal(100ms);
    EXPECT_EQ(nothing.interrupted, errorKind::timeout);
    EXPECT_EQ(nothing.error, ERROR_OPERATION_ABORTED);
    EXPECT_GE(now() - start, 100ms);

    // A datagram comes while the receive is pending: it is what the receive returns.
    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        receiver.send("late");
    });
    win32::completion got = receiver.receiveAfterAStaleSignal(5s);
    late.join();
    EXPECT_EQ(got.interrupted, errorKind::none);
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(receiver.received(got), "late");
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
