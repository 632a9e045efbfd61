// Closing gateways while their relays' readers are moving data: one by one in process, where
// every frame sent after a close is noticed, and through the bridge's own stop, as the
// program does it. Everything must end, what the guest got must be uncorrupted, and no
// thread may outlive its gateway.
#include <gtest/gtest.h>

#include "fault_fixture.h"
#include "guest/loopback.h"

namespace veskar::faulttest {
namespace {

// The TCP download repeats one chunk of this size, so the byte expected at any stream position is
// the chunk's byte at that position modulo the size.
constexpr std::size_t writeChunk = 16384;

// A guest that keeps its gateway's relays busy: a download through one TCP session and, where
// the test guest has a UDP server, a stream of datagrams through one UDP flow. Its own
// thread acknowledges and checks everything that arrives.
class busyGuest {
  public:
    // Takes two guest ports, port for TCP and port + 1 for UDP, so guests must be spaced at least
    // two apart. The connection is opened here, before the pump starts, because both take frames
    // from the same link.
    busyGuest(testguest::guestLink& link, testguest::tcpServer& server, std::uint16_t port)
        : link_(link),
          ep_(link, loopback, server.port, port),
          chunk_(testguest::pattern(writeChunk, port)) {
        // Failing here leaves no thread started and possibly no host_, which is why the destructor
        // checks both.
        if (!ep_.open(patience) || !(host_ = server.accept())) {
            ADD_FAILURE() << "no connection";
            return;
        }
        // Writes without pause until a write fails, normally because the connection has ended. The
        // deadline is renewed for each chunk, so it limits a stall and not the whole download.
        writer_ = std::thread([this] {
            for (;;) {
                host_->setWriteDeadline(platform::now() + patience);
                if (host_->write(chunk_)) {
                    break;
                }
            }
            hostEnded_ = true;
        });
#if !defined(_WIN32)
        udpFlow_.emplace(link, loopback, udpServer_.port, static_cast<std::uint16_t>(port + 1));
        // The guest has to send first: this datagram opens the flow and gives the server the
        // address to send to.
        udpFlow_->send(byteView(chunk_).sub(0, 8));
        if (auto first = udpServer_.receive()) {
            sender_ = std::thread([this, to = *first] {
                while (!stop_) {
                    udpServer_.sendTo(to, byteView(chunk_).sub(0, 512).span());
                    std::this_thread::sleep_for(1ms);
                }
            });
        } else {
            ADD_FAILURE() << "no datagram";
        }
#endif
        pump_ = std::thread([this] { pump(); });
    }
    ~busyGuest() {
        // Set before the joins, since the sender and the pump end only on this flag. The writer
        // ignores it and ends when closing host_ makes its write fail.
        stop_ = true;
        if (host_) {
            host_->close();
        }
        for (std::thread* t : {&writer_, &sender_, &pump_}) {
            if (t->joinable()) {
                t->join();
            }
        }
    }
    busyGuest(const busyGuest&) = delete;
    busyGuest& operator=(const busyGuest&) = delete;

    bool busy() {
        // More than 65536 bytes, so the chunk has repeated several times and traffic is flowing in
        // earnest before a test stops it.
        return eventually([&] { return bytes_ > 4 * writeChunk && datagramsSeen(); });
    }
    bool hostEnded() {
        return eventually([&] { return hostEnded_.load(); });
    }
    // Counts wrong bytes and datagrams only. A download cut short by the stop is still intact.
    bool intact() const {
        return corrupt_ == 0;
    }
    std::size_t bytes() const {
        return bytes_;
    }

  private:
    bool datagramsSeen() {
#if !defined(_WIN32)
        return datagrams_ > 5;
#else
        return true;
#endif
    }
    void pump() {
        std::size_t checked = 0;
        while (!stop_) {
            // The short wait bounds how long the pump takes to notice stop_ when no frames arrive.
            auto frame = link_.take([](byteView) { return true; }, 20ms);
            if (!frame) {
                continue;
            }
            if (ep_.ours(byteView(*frame))) {
                if (auto segment = testguest::parseTCPToGuest(byteView(*frame))) {
                    ep_.handle(*segment);
                }
                // checked carries over between frames, so each byte is compared once. With 20000
                // bytes received, byte 16384 is compared with chunk_[0] and byte 19999 with
                // chunk_[3615].
                for (; checked < ep_.received.size(); ++checked) {
                    corrupt_ += ep_.received[checked] != chunk_[checked % chunk_.size()];
                }
                bytes_ = checked;
            } else if (udpFlow_ && udpFlow_->ours(byteView(*frame))) {
                auto datagram = testguest::parseUDPToGuest(byteView(*frame));
                // A datagram that does not parse counts as corrupt, and the test for it comes
                // first so that an empty result is never dereferenced.
                corrupt_ +=
                    !datagram || datagram->data != byteVector(chunk_.begin(), chunk_.begin() + 512);
                ++datagrams_;
            }
        }
    }

    // Held by reference, so the link must outlive the guest.
    testguest::guestLink& link_;
    testguest::tcpEndpoint ep_;  // used by the pump alone once it runs
    const byteVector chunk_;
    std::shared_ptr<platform::tcpStream> host_;
#if !defined(_WIN32)
    testguest::udpServer udpServer_;
#endif
    std::optional<testguest::udpEndpoint> udpFlow_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hostEnded_{false};
    std::atomic<std::size_t> bytes_{0};
    std::atomic<long> datagrams_{0};
    std::atomic<long> corrupt_{0};
    std::thread writer_;
    std::thread sender_;
    std::thread pump_;
};

constexpr int clients = 3;

TEST(StopDuringTraffic, InProcessNothingIsSentAfterClose) {
    const auto baseline = measure();
    {
        testguest::tcpServer server;
        std::vector<std::unique_ptr<watchedLink>> links;
        std::vector<std::unique_ptr<busyGuest>> guests;
        std::vector<std::weak_ptr<netcore::gateway>> gateways;
        for (int i = 0; i < clients; ++i) {
            links.push_back(std::make_unique<watchedLink>());
            // Weak, so that the list itself does not keep a gateway alive.
            gateways.push_back(links.back()->gw);
            guests.push_back(std::make_unique<busyGuest>(
                *links.back(), server, static_cast<std::uint16_t>(46000 + i * 2)));
        }
        // Every guest must be busy before the first close, so that each close meets moving data.
        for (auto& guest : guests) {
            ASSERT_TRUE(guest->busy());
        }
        for (auto& link : links) {
            link->close();
        }
        // Must come before the guests are destroyed: their destructor closes the host connection
        // itself and would hide one the gateway had left open.
        for (auto& guest : guests) {
            EXPECT_TRUE(guest->hostEnded()) << "a host connection outlived its gateway";
        }
        for (std::size_t i = 0; i < links.size(); ++i) {
            EXPECT_TRUE(guests[i]->intact());
        }
        // Guests go before the links they refer to. The late sends are counted only after that,
        // which gives a straggling reader more time to show itself.
        guests.clear();
        for (auto& link : links) {
            EXPECT_EQ(link->lateSends(), 0);
        }
        // Each link owns its gateway, so none can expire until the links are gone.
        links.clear();
        EXPECT_TRUE(allReleased(gateways)) << "a reader outlived its gateway";
    }
    EXPECT_BACK_TO_BASELINE(baseline);
}

TEST(StopDuringTraffic, ThroughTheBridge) {
    gatedResolver resolver;
    // Taken before the rig exists, so its serving thread and sockets must be gone at the end too.
    const auto baseline = measure();
    {
        bridgeRig rig(resolver.hooks());
        testguest::tcpServer server;
        std::vector<std::unique_ptr<testguest::wsLink>> links;
        std::vector<std::unique_ptr<busyGuest>> guests;
        for (int i = 0; i < clients; ++i) {
            links.push_back(rig.connect());
            ASSERT_TRUE(links.back());
            guests.push_back(std::make_unique<busyGuest>(
                *links.back(), server, static_cast<std::uint16_t>(47000 + i * 2)));
        }
        // These strong references keep the gateways alive past the stop, so that their tables can
        // be inspected.
        auto running = rig.gateways();
        std::vector<std::weak_ptr<netcore::gateway>> gateways(running.begin(), running.end());
        for (auto& guest : guests) {
            ASSERT_TRUE(guest->busy());
        }

        const auto stopped = platform::now();
        rig.stop();
        for (const auto& gw : running) {
            const main::assembledGateway parts = rig.partsOf(gw);
            // Checked without waiting: sessions and flows must already be gone when stop()
            // returns. The gateway's lock is held while its tables are read.
            std::lock_guard lock(gw->link().mutex());
            EXPECT_TRUE(gw->link().closed());
            EXPECT_TRUE(parts.tcp->sessions.empty() && parts.udp->flows.empty());
        }
        for (auto& guest : guests) {
            EXPECT_TRUE(guest->hostEnded()) << "a host connection outlived its gateway";
        }
        std::printf(
            "figure: stop during traffic with %d clients: every host connection ended "
            "%.3f s after the stop began\n",
            clients, secondsSince(stopped));
        for (auto& guest : guests) {
            EXPECT_TRUE(guest->intact());
        }
        // Sessions run on until their clients leave; then nothing is left.
        running.clear();
        guests.clear();
        // Dropping the clients lets the request handlers return, which idle() then waits for.
        links.clear();
        EXPECT_TRUE(rig.idle());
        EXPECT_TRUE(allReleased(gateways)) << "a task outlived its gateway";
    }
    EXPECT_BACK_TO_BASELINE(baseline);
}

}  // namespace
}  // namespace veskar::faulttest
