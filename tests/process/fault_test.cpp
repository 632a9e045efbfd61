// Faults from outside against the real gateway binary: destinations that reset or stop
// reading, clients that stop reading, dawdle or vanish, crowds of clients, a stop in the
// middle of traffic. In every test a bystander (a client of its own, so a gateway of its
// own) keeps doing checked echo transfers through the relay while the fault happens, and
// must see every byte intact; afterwards the process must be back to the threads and
// descriptors it had before. Destinations are servers on loopback, reachable with
// --allow-private.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#endif

#include "bridge/admission.h"
#include "guest/faults.h"
#include "guest/loopback.h"
#include "guest/packets.h"
#include "guest/process.h"
#include "guest/tcp_endpoint.h"
#include "guest/ws_client.h"

namespace veskar::faulttest {
namespace {

using namespace std::chrono_literals;
using testguest::byteVector;
using testguest::echoServer;
using testguest::loopback;
using testguest::patience;
using testguest::pattern;
using testguest::resourceCount;
using testguest::tcpEndpoint;
using testguest::wsClient;
using testguest::wsLink;

using testguest::flagACK;
using testguest::flagPSH;
using testguest::flagRST;
using testguest::flagSYN;

constexpr std::uint8_t icmpEchoRequest = 8;

// What each bystander round sends and gets back: more than one gateway window and several
// times the relay's chunk size, yet small enough to sit in socket buffers while the echo
// runs behind the upload.
constexpr std::size_t roundBytes = 128 * 1024;
constexpr auto roundPause = 50ms;

double seconds(platform::duration d) {
    return std::chrono::duration<double>(d).count();
}

void figure(const std::string& text) {
    std::printf("[ figure   ] %s\n", text.c_str());
    std::fflush(stdout);
}

std::string describe(const resourceCount& count) {
    return std::to_string(count.threads) + " threads, " + std::to_string(count.descriptors) +
           " descriptors";
}

// Whether got is the start of sent, byte for byte.
bool isPrefix(const byteVector& got, const byteVector& sent) {
    return got.size() <= sent.size() && std::equal(got.begin(), got.end(), sent.begin());
}

// One checked echo through a link: open, send data, read it all back, end both directions,
// then reset so that the finished session leaves the gateway's table at once (the port can
// be used again and the table never fills). Empty on success, else what went wrong.
std::string echoRound(wsLink& link, std::uint16_t serverPort, std::uint16_t localPort,
                      const byteVector& data) {
    tcpEndpoint ep(link, loopback, serverPort, localPort);
    if (!ep.open(patience)) {
        return "no SYN|ACK";
    }
    if (!ep.write(data, patience)) {
        return "upload stalled after " + std::to_string(ep.sndUna - ep.peerInitialSeq) + " bytes";
    }
    if (!ep.readAtLeast(data.size(), patience)) {
        return "echo stalled at " + std::to_string(ep.received.size()) + " bytes";
    }
    if (!ep.finish(patience) || !ep.readToEnd(patience)) {
        return "no orderly end";
    }
    ep.sendRaw(ep.sndNext, ep.rcvNext, flagRST);
    if (ep.received != data) {
        return "the echo differs from what was sent";
    }
    return {};
}

// One ping of the gateway's own address through a link: empty on success, else what went
// wrong.
std::string pingGateway(wsLink& link, std::uint16_t sequence) {
    constexpr std::uint16_t identifier = 0x6279;
    testguest::ipv4Fields fields;
    fields.proto = 1;
    const byteVector data = pattern(56, sequence);
    link.transmit(testguest::guestFrame(
        fields, testguest::icmpEcho(icmpEchoRequest, identifier, sequence, data)));
    const byteVector expected = testguest::icmpEcho(0, identifier, sequence, data);
    auto reply = link.take(
        [&](netcore::byteView frame) {
            const auto ip = testguest::parseIPv4Frame(frame.span());
            return ip && ip->proto == 1 && ip->payload == expected;
        },
        patience);
    return reply ? std::string() : "no echo reply to ping " + std::to_string(sequence);
}

// One look-up of localhost, which every hosts file holds, through the gateway's DNS: empty
// when it is answered with 127.0.0.1, else what went wrong.
std::string lookUpLocalhost(wsLink& link, std::uint16_t id) {
    testguest::udpEndpoint resolver(link, {10, 87, 0, 1}, 53, 41000);
    resolver.send(testguest::dnsQuery(id, testguest::dnsName("localhost"), 1));
    const auto answer = resolver.receive(patience);
    if (!answer) {
        return "no answer to look-up " + std::to_string(id);
    }
    const auto response = testguest::parseDNSResponse(answer->data);
    if (!response || response->id != id || response->flags != 0x8180 ||
        std::none_of(response->answers.begin(), response->answers.end(),
                     [](const testguest::dnsAnswer& a) {
                         return a.data == byteVector{127, 0, 0, 1};
                     })) {
        return "a wrong answer to look-up " + std::to_string(id);
    }
    return {};
}

// A client of its own pinging the gateway (and, if asked, looking up a name from the hosts
// file) and doing echo rounds until it is told to stop.
class bystander {
  public:
    struct report {
        std::size_t rounds = 0;
        std::size_t bytes = 0;  // each way
        platform::duration longestPing{};
        platform::duration longestRound{};  // of the echo transfers
        std::string failure;
    };

    bystander(std::uint16_t port, std::string token, bool looksUp = false)
        : looksUp_(looksUp),
          worker_([this, port, token = std::move(token)] { run(port, token); }) {}
    ~bystander() { (void)finish(); }

    // Waits until one round has gone through (so traffic is under way) or the client failed.
    bool started() {
        std::unique_lock lock(mu_);
        changed_.wait_for(lock, patience,
                          [&] { return report_.rounds > 0 || !report_.failure.empty(); });
        return report_.rounds > 0;
    }

    // Ends after the round in progress.
    report finish() {
        stop_ = true;
        if (worker_.joinable()) {
            worker_.join();
        }
        std::lock_guard lock(mu_);
        return report_;
    }

  private:
    void run(std::uint16_t port, const std::string& token) {
        auto opened = wsClient::open(port, token);
        if (!opened) {
            fail("could not connect: " + opened.error().text());
            return;
        }
        wsLink link(std::move(*opened));
        echoServer server;
        for (std::uint32_t round = 0; !stop_; ++round) {
            const byteVector data = pattern(roundBytes, 1000 + round);
            const auto localPort = static_cast<std::uint16_t>(40000 + round % 10000);
            const auto pinged = platform::now();
            if (auto failure = pingGateway(link, static_cast<std::uint16_t>(round));
                !failure.empty()) {
                fail("round " + std::to_string(round) + ": " + failure);
                return;
            }
            if (looksUp_) {
                if (auto failure = lookUpLocalhost(link, static_cast<std::uint16_t>(round));
                    !failure.empty()) {
                    fail("round " + std::to_string(round) + ": " + failure);
                    return;
                }
            }
            const auto echoed = platform::now();
            if (auto failure = echoRound(link, server.port, localPort, data); !failure.empty()) {
                fail("round " + std::to_string(round) + ": " + failure);
                return;
            }
            const auto done = platform::now();
            {
                std::lock_guard lock(mu_);
                report_.rounds += 1;
                report_.bytes += data.size();
                report_.longestPing = std::max(report_.longestPing, echoed - pinged);
                report_.longestRound = std::max(report_.longestRound, done - echoed);
                changed_.notify_all();
            }
            // A steady trickle of rounds rather than a flat-out stream: the bystander is
            // there to be hurt by the fault, not to starve everything else of CPU.
            std::this_thread::sleep_for(roundPause);
        }
    }

    void fail(std::string why) {
        std::lock_guard lock(mu_);
        report_.failure = std::move(why);
        changed_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable changed_;
    report report_;
    std::atomic<bool> stop_ = false;
    const bool looksUp_;
    std::thread worker_;  // last: it starts running once everything else is made
};

double milliseconds(platform::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void expectIntact(bystander& others) {
    const auto report = others.finish();
    EXPECT_EQ(report.failure, "");
    EXPECT_GE(report.rounds, 1u);
    figure("bystander: " + std::to_string(report.rounds) + " pings and echo rounds of " +
           std::to_string(roundBytes) + " bytes, all intact; longest ping " +
           std::to_string(milliseconds(report.longestPing)) + " ms, longest round " +
           std::to_string(milliseconds(report.longestRound)) + " ms");
}

// The highest thread and descriptor counts (and resident memory) seen while it runs,
// sampled every 20 ms.
class resourcePeak {
  public:
    explicit resourcePeak(long pid)
        : sampler_([this, pid] {
              while (!stop_) {
                  if (auto now = testguest::processResources(pid)) {
                      std::lock_guard lock(mu_);
                      peak_.threads = std::max(peak_.threads, now->threads);
                      peak_.descriptors = std::max(peak_.descriptors, now->descriptors);
                      peak_.residentKiB = std::max(peak_.residentKiB, now->residentKiB);
                  }
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    ~resourcePeak() { (void)finish(); }
    resourceCount finish() {
        stop_ = true;
        if (sampler_.joinable()) {
            sampler_.join();
        }
        std::lock_guard lock(mu_);
        return peak_;
    }

  private:
    std::mutex mu_;
    resourceCount peak_;
    std::atomic<bool> stop_ = false;
    std::thread sampler_;
};

// A gateway process with --allow-private whose resource baseline has been taken once one
// warm-up client has come and gone.
class baselinedGateway : public testguest::runningGateway {
  public:
    baselinedGateway() {
        auto started = runningGateway::start({"--allow-private"});
        if (!started) {
            ADD_FAILURE() << started.error().text();
            return;
        }
        static_cast<runningGateway&>(*this) = std::move(*started);
        {
            auto client = wsClient::open(port, token);
            if (!client) {
                ADD_FAILURE() << "warm-up client: " << client.error().text();
                return;
            }
            wsLink link(std::move(*client));
            echoServer server;
            const auto failure = echoRound(link, server.port, 39999, pattern(4096, 7));
            if (!failure.empty()) {
                ADD_FAILURE() << "warm-up client: " << failure;
                return;
            }
        }
        baseline = settled();
        if (baseline) {
            figure("baseline: " + describe(*baseline));
        }
        up = true;
    }

    ~baselinedGateway() {
        if (process && !ended) {
            EXPECT_EQ(stop(), 0) << process->describe();
        }
    }

    std::optional<resourceCount> now() const {
        return testguest::processResources(process->processID());
    }

    // Waits until the process holds no more than at the baseline; reports how long that
    // took. Where the counts cannot be read only the figure is missing.
    void expectBaseline(const std::string& after, std::chrono::milliseconds limit = 20s) {
        if (!baseline) {
            figure("resource counts not available here; not checked after " + after);
            return;
        }
        const auto started = platform::now();
        std::optional<resourceCount> last;
        while (platform::now() - started < limit) {
            last = now();
            if (last && last->within(*baseline)) {
                figure("back to baseline " + std::to_string(seconds(platform::now() - started)) +
                       " s after " + after);
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "not back to the baseline of " << describe(*baseline) << " after " << after
                      << ": " << (last ? describe(*last) : "unreadable");
    }

    bool up = false;
    bool ended = false;
    std::optional<resourceCount> baseline;

  private:
    // Detached threads of the warm-up client end a little after it: the counts once they
    // have not changed for half a second.
    std::optional<resourceCount> settled() const {
        auto last = now();
        if (!last) {
            return std::nullopt;
        }
        int unchanged = 0;
        const auto started = platform::now();
        while (unchanged < 10 && platform::now() - started < 10s) {
            std::this_thread::sleep_for(50ms);
            auto next = now();
            if (!next) {
                return std::nullopt;
            }
            const bool same =
                next->threads == last->threads && next->descriptors == last->descriptors;
            unchanged = same ? unchanged + 1 : 0;
            last = next;
        }
        return last;
    }
};

std::unique_ptr<wsLink> openLink(const baselinedGateway& gw) {
    auto client = wsClient::open(gw.port, gw.token);
    if (!client) {
        ADD_FAILURE() << client.error().text();
        return nullptr;
    }
    return std::make_unique<wsLink>(std::move(*client));
}

// ---- Destinations that fail ----

#if !defined(_WIN32)
// A destination that resets its connection: the guest keeps what had reached it, hears
// nothing more (neither FIN nor RST), and the session is gone, so the same ports open a
// new session.
TEST(faultProcessTest, DestinationResetEndsOnlyItsSession) {
    baselinedGateway gw;
    ASSERT_TRUE(gw.up);
    bystander others(gw.port, gw.token);
    ASSERT_TRUE(others.started());
    {
        auto link = openLink(gw);
        ASSERT_TRUE(link);
        struct resetCase {
            const char* name;
            std::size_t bytes;
            bool guestHasAll;  // reset only once every byte has reached the guest
        };
        const resetCase cases[] = {
            {"after the guest has every byte", 32 * 1024, true},
            {"while bytes are still on their way", 4 * 1024 * 1024, false},
        };
        std::uint16_t localPort = 50000;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            testguest::rawTCPServer server(8);
            ASSERT_NE(server.port, 0);
            tcpEndpoint ep(*link, loopback, server.port, ++localPort);
            ASSERT_TRUE(ep.open(patience));
            const int conn = server.accept();
            ASSERT_GE(conn, 0);
            const byteVector data = pattern(c.bytes, localPort);
            std::size_t written = data.size();
            if (c.guestHasAll) {
                ASSERT_TRUE(testguest::writeAll(conn, data));
                ASSERT_TRUE(ep.readAtLeast(data.size(), patience));
            } else {
                written = testguest::writeWhatFits(conn, data);
                ASSERT_TRUE(ep.readAtLeast(std::min<std::size_t>(written, 16384), patience));
            }
            testguest::closeWithReset(conn);

            bool sawReset = false;
            while (auto segment = ep.next(2s)) {
                sawReset = sawReset || (segment->flags & flagRST) != 0;
                ep.handle(*segment);
            }
            EXPECT_FALSE(sawReset);
            EXPECT_FALSE(ep.finReceived);
            EXPECT_TRUE(isPrefix(ep.received, data)) << "corrupted data before the reset";
            if (c.guestHasAll) {
                EXPECT_EQ(ep.received.size(), data.size());
            }
            figure("destination reset " + std::string(c.name) + ": " + std::to_string(written) +
                   " bytes written, " + std::to_string(ep.received.size()) + " reached the guest");

            // Only a dropped session lets the same ports start again with a SYN|ACK.
            tcpEndpoint again(*link, loopback, server.port, localPort, 0x20000000);
            ASSERT_TRUE(again.open(patience)) << "the reset session is still filed";
            const int second = server.accept();
            EXPECT_GE(second, 0);
            again.sendRaw(again.sndNext, again.rcvNext, flagRST);
            if (second >= 0) {
                EXPECT_TRUE(testguest::peerCloses(second));
                ::close(second);
            }
        }
    }
    expectIntact(others);
    gw.expectBaseline("destinations that reset");
}
#endif

// Sends data within the window and handles what comes back until everything has been
// acknowledged (nullopt) or nothing has come for `quiet`: then the bytes acknowledged.
std::optional<std::size_t> uploadUntilStalled(tcpEndpoint& ep, const byteVector& data,
                                              std::chrono::milliseconds quiet) {
    const std::uint32_t first = ep.sndNext;
    std::size_t offset = 0;
    for (;;) {
        while (offset < data.size()) {
            const std::size_t length = std::min(testguest::guestSegmentSize, data.size() - offset);
            if (static_cast<std::uint32_t>(ep.sndNext - ep.sndUna) + length >
                testguest::gatewayWindow) {
                break;
            }
            ep.send(flagPSH | flagACK, netcore::byteView(data).sub(offset, length));
            offset += length;
        }
        if (ep.sndUna == ep.sndNext && offset == data.size()) {
            return std::nullopt;
        }
        auto segment = ep.next(quiet);
        if (!segment) {
            return static_cast<std::size_t>(ep.sndUna - first);
        }
        ep.handle(*segment);
    }
}

// A destination that accepts but never reads: the guest's upload fills the socket buffers,
// the write to the host runs into its 5 s deadline and the session is dropped (the guest
// is told nothing and its data goes unacknowledged). The same gateway then serves again.
TEST(faultProcessTest, DestinationThatNeverReadsLosesItsSession) {
    baselinedGateway gw;
    ASSERT_TRUE(gw.up);
    bystander others(gw.port, gw.token);
    ASSERT_TRUE(others.started());
    {
        auto link = openLink(gw);
        ASSERT_TRUE(link);
        testguest::tcpServer server;
        tcpEndpoint ep(*link, loopback, server.port, 50100);
        ASSERT_TRUE(ep.open(patience));
        auto conn = server.accept();
        ASSERT_TRUE(conn);

        const byteVector data = pattern(16 * 1024 * 1024, 3);
        // Longer than the write deadline: by then the gateway has given up.
        const auto acknowledged = uploadUntilStalled(ep, data, 8s);
        ASSERT_TRUE(acknowledged) << "the whole upload went through a destination that reads "
                                     "nothing";
        figure("destination that never reads: " + std::to_string(*acknowledged) +
               " bytes acknowledged before the stall");

        // The gateway closed its end: the destination finds the data in order, then the end.
        const auto host = testguest::readToEnd(*conn);
        EXPECT_TRUE(host.ended) << "the gateway still holds the host connection";
        EXPECT_GE(host.bytes.size(), *acknowledged);
        EXPECT_TRUE(isPrefix(host.bytes, data)) << "corrupted upload";

        // Dropped, not merely stuck: the same ports open a new session.
        tcpEndpoint again(*link, loopback, server.port, 50100, 0x20000000);
        ASSERT_TRUE(again.open(patience)) << "the stalled session is still filed";
        again.sendRaw(again.sndNext, again.rcvNext, flagRST);

        echoServer echo;
        EXPECT_EQ(echoRound(*link, echo.port, 50101, pattern(roundBytes, 4)), "");
    }
    expectIntact(others);
    gw.expectBaseline("a destination that never read");
}

// ---- Clients that fail ----

// A client that stops reading while its gateway sends to it heavily: once a write to it
// has waited out the 5 s deadline the gateway gives the connection up, and serves others.
TEST(faultProcessTest, ClientThatStopsReadingIsCutOff) {
    baselinedGateway gw;
    ASSERT_TRUE(gw.up);
    bystander others(gw.port, gw.token);
    ASSERT_TRUE(others.started());

    struct floodCase {
        const char* name;
        bool fromDestination;  // a UDP destination floods; otherwise the client's own pings
    };
    std::vector<floodCase> cases = {{"echo replies to its own pings", false}};
#if !defined(_WIN32)
    cases.push_back({"datagrams from a UDP destination", true});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = wsClient::open(gw.port, gw.token);
        ASSERT_TRUE(opened) << opened.error().text();
        std::unique_ptr<wsClient> stalled = std::move(*opened);

        byteVector probe;  // what the client keeps writing (and never reads the answers to)
        std::atomic<bool> stopFlood = false;
        std::thread flood;
#if !defined(_WIN32)
        testguest::udpServer destination;
        if (c.fromDestination) {
            ASSERT_FALSE(stalled->sendFrame(testguest::guestUDP(
                testguest::guestIP, loopback, 50200, destination.port, byteVector{'g', 'o'})));
            auto first = destination.receive();
            ASSERT_TRUE(first);
            flood = std::thread([&, to = *first] {
                const byteVector datagram = pattern(1400, 9);
                while (!stopFlood) {
                    for (int i = 0; i < 16; ++i) {
                        destination.sendTo(to, datagram);
                    }
                    std::this_thread::sleep_for(1ms);
                }
            });
            probe = testguest::clientFrame(0x9, byteVector{'p'});
        }
#endif
        if (!c.fromDestination) {
            testguest::ipv4Fields echo;
            echo.proto = 1;
            probe = testguest::guestFrame(
                echo, testguest::icmpEcho(icmpEchoRequest, 0x1234, 1, pattern(1400, 8)));
        }

        // Writes go on, each with a short deadline, until one fails for another reason than
        // its deadline: the gateway has closed the connection.
        const auto started = platform::now();
        std::optional<platform::duration> cutOff;
        while (platform::now() - started < 30s) {
            stalled->stream->setWriteDeadline(platform::now() + 300ms);
            auto err = c.fromDestination ? stalled->sendRaw(probe) : stalled->sendFrame(probe);
            if (err && err.kind() != platform::errorKind::timeout) {
                cutOff = platform::now() - started;
                break;
            }
            if (c.fromDestination) {
                std::this_thread::sleep_for(100ms);
            }
        }
        stopFlood = true;
        if (flood.joinable()) {
            flood.join();
        }
        stalled->close();
        ASSERT_TRUE(cutOff) << "a client that reads nothing is still connected after 30 s";
        figure(std::string("client that stopped reading (") + c.name + ") cut off after " +
               std::to_string(seconds(*cutOff)) + " s of flooding");

        // The process serves a new client.
        auto fresh = openLink(gw);
        ASSERT_TRUE(fresh);
        echoServer echo;
        EXPECT_EQ(echoRound(*fresh, echo.port, 50201, pattern(roundBytes, 5)), "");
    }
    expectIntact(others);
    gw.expectBaseline("clients that stopped reading");
}

// Clients too slow to finish their request or their hello: each is closed once its time
// limit has passed, 8 s for the request header and 12 s from the upgrade to the hello,
// pings or not. They dawdle side by side.
TEST(faultProcessTest, DawdlingClientsAreClosedInTime) {
    baselinedGateway gw;
    ASSERT_TRUE(gw.up);
    bystander others(gw.port, gw.token);
    ASSERT_TRUE(others.started());

    using outcome = std::variant<platform::duration, std::string>;
    struct dawdleCase {
        const char* name;
        std::chrono::seconds earliest;
        std::chrono::seconds latest;
        std::function<outcome(std::uint16_t)> dawdle;
    };
    const std::vector<dawdleCase> cases = {
        {"request header trickled a byte every 0.5 s", 7s, 12s,
         [](std::uint16_t port) -> outcome {
             auto stream = testguest::connectLoopback(port);
             if (!stream) {
                 return stream.error().text();
             }
             const std::string request =
                 "GET /bridge HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n";
             const auto started = platform::now();
             std::array<std::uint8_t, 512> answer{};
             for (char c : request) {
                 const std::uint8_t byte = static_cast<std::uint8_t>(c);
                 (*stream)->setWriteDeadline(platform::now() + 1s);
                 if ((*stream)->write(std::span(&byte, 1))) {
                     return platform::now() - started;
                 }
                 // Any answer (the server may say why) is read; only the end counts.
                 (*stream)->setReadDeadline(platform::now() + 500ms);
                 auto got = (*stream)->read(answer);
                 if (!got && got.error().kind() != platform::errorKind::timeout) {
                     return platform::now() - started;
                 }
             }
             return std::string("the whole request went out without the server closing");
         }},
        {"upgraded, never says hello", 11s, 17s,
         [](std::uint16_t port) -> outcome {
             auto client = wsClient::connect(port);
             if (!client) {
                 return client.error().text();
             }
             const auto started = platform::now();
             if (auto err = (*client)->expectClosed(platform::now() + 30s)) {
                 return err.text();
             }
             return platform::now() - started;
         }},
        {"upgraded, pings every second but never says hello", 11s, 17s,
         [](std::uint16_t port) -> outcome {
             auto client = wsClient::connect(port);
             if (!client) {
                 return client.error().text();
             }
             const auto started = platform::now();
             while (platform::now() - started < 30s) {
                 (void)(*client)->send(0x9, byteVector{'h', 'i'});
                 auto pong = (*client)->receive(platform::now() + 5s);
                 if (!pong) {
                     if (pong.error().kind() == platform::errorKind::timeout) {
                         return std::string("a ping went unanswered");
                     }
                     return platform::now() - started;
                 }
                 if (!(*client)->expectClosed(platform::now() + 1s)) {
                     return platform::now() - started;
                 }
             }
             return std::string("still open after 30 s");
         }},
    };
    std::vector<std::future<outcome>> running;
    for (const auto& c : cases) {
        running.push_back(std::async(std::launch::async, c.dawdle, gw.port));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const outcome got = running[i].get();
        if (const auto* why = std::get_if<std::string>(&got)) {
            ADD_FAILURE() << *why;
            continue;
        }
        const auto took = std::get<platform::duration>(got);
        figure(std::string(cases[i].name) + ": closed after " + std::to_string(seconds(took)) +
               " s");
        EXPECT_GE(took, cases[i].earliest);
        EXPECT_LE(took, cases[i].latest);
    }
    expectIntact(others);
    gw.expectBaseline("dawdling clients");
}

#if !defined(_WIN32)
// ---- Floods of connections that never authenticate ----

// The client side of one flood connection: a raw socket (one poll() watches hundreds of
// them), what came back and when the gateway ended it.
struct floodConnection {
    int fd = -1;
    platform::timePoint opened;
    std::string received;
    std::optional<platform::timePoint> ended;
};

// The flood's own address, and the one that a newcomer from elsewhere comes from.
constexpr in_addr_t floodSource = INADDR_LOOPBACK;      // 127.0.0.1
constexpr in_addr_t otherSource = INADDR_LOOPBACK + 1;  // 127.0.0.2

// A client socket on source, connected to the gateway. It closes with a reset (no linger),
// so that tens of thousands of them in a row leave no TIME_WAIT behind to use up the
// source's ports.
int connectFrom(in_addr_t source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    const linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

floodConnection openFloodConnection(std::uint16_t port, std::string_view opening) {
    floodConnection conn;
    conn.opened = platform::now();
    conn.fd = connectFrom(floodSource, port);
    if (conn.fd < 0 ||
        (!opening.empty() && ::send(conn.fd, opening.data(), opening.size(), MSG_NOSIGNAL) !=
                                 static_cast<ssize_t>(opening.size()))) {
        ADD_FAILURE() << "flood connection: " << std::strerror(errno);
        if (conn.fd >= 0) {
            ::close(conn.fd);
        }
        conn.fd = -1;
        conn.ended = conn.opened;
    }
    return conn;
}

// Waits up to wait for something to happen on the open connections and takes what came:
// bytes, or the end (which closes the client's socket too).
void watchFlood(std::vector<floodConnection*>& conns, std::chrono::milliseconds wait) {
    std::vector<pollfd> fds;
    std::vector<floodConnection*> open;
    for (auto* conn : conns) {
        if (conn->fd >= 0) {
            fds.push_back({conn->fd, POLLIN, 0});
            open.push_back(conn);
        }
    }
    if (fds.empty()) {
        return;
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) {
        return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) {
            continue;
        }
        std::array<char, 512> buf{};
        const ssize_t got = ::recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got > 0) {
            open[i]->received.append(buf.data(), static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            open[i]->ended = platform::now();
            ::close(open[i]->fd);
            open[i]->fd = -1;
        }
    }
}

void closeFlood(std::vector<floodConnection>& conns) {
    for (auto& conn : conns) {
        if (conn.fd >= 0) {
            ::close(conn.fd);
            conn.fd = -1;
        }
    }
}

// The soft descriptor limit in force in a process, from /proc/<pid>/limits.
std::optional<std::uint64_t> descriptorLimitOf(long pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.starts_with("Max open files")) {
            std::istringstream fields(line.substr(std::string_view("Max open files").size()));
            std::string soft;
            fields >> soft;
            if (soft == "unlimited") {
                return std::nullopt;
            }
            return std::stoull(soft);
        }
    }
    return std::nullopt;
}

// A client that sends its upgrade and its hello at once, from source: how long until the
// ready message came, or nullopt when the gateway closed it first or limit passed (which of
// the two goes to the figures). A client kept out is closed, however long the limit; the
// limit is only patience. The newcomer's connection waits in the listener's queue behind
// those a flood has queued (some 450 while it keeps 512 open), which the gateway accepts one
// by one: on a loaded machine that wait alone has taken a few seconds.
std::optional<platform::duration> newcomerGetsThrough(in_addr_t source, std::uint16_t port,
                                                      const std::string& token,
                                                      platform::duration limit = 20s) {
    const auto started = platform::now();
    const int fd = connectFrom(source, port);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string opening =
        "GET /bridge HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    const byteVector hello =
        testguest::clientFrame(0x1, testguest::toBytes(R"({"token":")" + token + R"("})"));
    opening.append(hello.begin(), hello.end());
    std::optional<platform::duration> took;
    bool closed = false;
    if (::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(opening.size())) {
        std::string received;
        while (!took && platform::now() - started < limit) {
            pollfd watched{fd, POLLIN, 0};
            if (::poll(&watched, 1, 50) <= 0) {
                continue;
            }
            std::array<char, 1024> buf{};
            const ssize_t got = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (got <= 0) {
                closed = true;
                break;
            }
            received.append(buf.data(), static_cast<std::size_t>(got));
            if (received.find(R"("type":"ready")") != std::string::npos) {
                took = platform::now() - started;
            }
        }
    }
    ::close(fd);
    if (!took) {
        figure(std::string("a newcomer ") +
               (closed ? "was closed after " : "had no ready message within ") +
               std::to_string(milliseconds(platform::now() - started)) + " ms");
    }
    return took;
}

// Floods of connections that never become a session, from one address, each as many as the
// cap on unauthenticated connections and then some: the address holds no more than its share
// of the cap at any moment (each connection beyond it takes the place of the address's
// stalest one, which is closed at once), a newcomer from another address gets its session at
// once meanwhile, a bystander that had its session before keeps pinging and transferring,
// the connections still held end by their time limit, and afterwards every slot has come
// back (a new client gets in) and the process holds what it held before.
TEST(faultProcessTest, FloodsOfUnauthenticatedConnectionsStopAtTheCap) {
    // The flood needs a few hundred sockets on this side too.
    (void)platform::raiseDescriptorLimit();
    baselinedGateway gw;
    ASSERT_TRUE(gw.up);
    const std::size_t cap = bridge::unauthenticatedCap(descriptorLimitOf(gw.process->processID()));
    const std::size_t share = bridge::sourceShare(cap);
    constexpr std::size_t beyond = 16;
    figure("unauthenticated cap of the gateway under test: " + std::to_string(cap) +
           ", one address's share " + std::to_string(share));

    const std::string upgrade =
        "GET /bridge HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    struct floodCase {
        const char* name;
        std::string opening;         // sent at once
        bool drips;                  // then one more byte of header every second
        std::string answer;          // what a held connection is answered first
        std::chrono::seconds limit;  // after which the gateway ends a held connection
    };
    const floodCase cases[] = {
        {"stuck bodies", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n", false,
         "HTTP/1.1 404", 8s},
        {"idle connections", "", false, "", 8s},
        {"dripped headers", "GET /bridge HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", true, "", 8s},
        {"upgrades without hello", upgrade, false, "HTTP/1.1 101", 12s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bystander others(gw.port, gw.token);
        ASSERT_TRUE(others.started());
        resourcePeak peak(gw.process->processID());

        // As many as the whole cap, one after the other, each answered before the next:
        // the address's share of them is held, and each one after it replaced the stalest.
        std::vector<floodConnection> flood;
        flood.reserve(cap + beyond);
        std::vector<floodConnection*> all;
        const auto started = platform::now();
        for (std::size_t i = 0; i < cap; ++i) {
            flood.push_back(openFloodConnection(gw.port, c.opening));
            all.push_back(&flood.back());
            const auto sent = platform::now();
            while (!flood.back().received.starts_with(c.answer) && !flood.back().ended &&
                   platform::now() - sent < patience) {
                watchFlood(all, 10ms);
            }
        }
        const auto openCount = [&] {
            return static_cast<std::size_t>(
                std::count_if(flood.begin(), flood.end(),
                              [](const floodConnection& conn) { return !conn.ended; }));
        };
        const auto settledAt = [&](std::size_t count) {
            const auto since = platform::now();
            while (openCount() > count && platform::now() - since < 5s) {
                watchFlood(all, 100ms);
            }
            return openCount();
        };
        EXPECT_EQ(settledAt(share), share) << "one address held more or less than its share";

        // More beyond the cap: each is taken, and one more of the older ones goes.
        const auto beyondAt = platform::now();
        for (std::size_t i = 0; i < beyond; ++i) {
            flood.push_back(openFloodConnection(gw.port, c.opening));
            all.push_back(&flood.back());
        }
        EXPECT_EQ(settledAt(share), share);
        const auto turnAway = platform::now() - beyondAt;
        std::size_t newestHeld = 0;
        for (std::size_t i = flood.size() - beyond; i < flood.size(); ++i) {
            newestHeld += flood[i].ended ? 0 : 1;
        }
        EXPECT_EQ(newestHeld, beyond) << "connections beyond the cap were not taken";

        // While the flood holds its share, a client from elsewhere gets in at once.
        const auto newcomer = newcomerGetsThrough(otherSource, gw.port, gw.token);
        EXPECT_TRUE(newcomer.has_value()) << "a newcomer from another address was kept out";

        // The held ones end by their time limit; the drippers drip meanwhile.
        auto nextDrip = platform::now() + 1s;
        std::vector<floodConnection*> held;
        for (auto& conn : flood) {
            if (!conn.ended) {
                held.push_back(&conn);
            }
        }
        const auto heldEnded = [&] {
            return std::all_of(held.begin(), held.end(),
                               [](const floodConnection* conn) { return conn->ended.has_value(); });
        };
        while (!heldEnded() && platform::now() - started < c.limit + 30s) {
            watchFlood(held, 100ms);
            if (c.drips && platform::now() >= nextDrip) {
                nextDrip += 1s;
                for (auto* conn : held) {
                    if (conn->fd >= 0) {
                        (void)::send(conn->fd, "a", 1, MSG_NOSIGNAL);
                    }
                }
            }
        }
        platform::duration first = platform::duration::max();
        platform::duration last{};
        for (const auto* conn : held) {
            if (conn->ended) {
                first = std::min(first, *conn->ended - conn->opened);
                last = std::max(last, *conn->ended - conn->opened);
            }
        }
        EXPECT_TRUE(heldEnded()) << "held connections outlived their time limit";
        EXPECT_GE(first, c.limit - 1s);
        EXPECT_LE(last, c.limit + 6s);
        closeFlood(flood);

        // Every slot has come back: a new client gets its session.
        EXPECT_TRUE(testguest::eventually([&] {
            return wsClient::open(gw.port, gw.token).has_value();
        })) << "no new client admitted after the flood";
        const auto highest = peak.finish();
        figure(std::string(c.name) + ": " + std::to_string(cap + beyond) + " from one address, " +
               std::to_string(share) + " held, " + std::to_string(beyond) +
               " beyond the cap taken within " + std::to_string(milliseconds(turnAway)) +
               " ms; a newcomer from elsewhere in " +
               (newcomer ? std::to_string(milliseconds(*newcomer)) + " ms" : "(kept out)") +
               "; held ones ended after " + std::to_string(seconds(first)) + " to " +
               std::to_string(seconds(last)) + " s; peak " + describe(highest) + ", " +
               std::to_string(highest.residentKiB / 1024) + " MiB resident");
        expectIntact(others);
    }
    gw.expectBaseline("the floods");
}
#endif

#if !defined(_WIN32)
// Floods kept up by reconnecting: for each kind the flood holds twice the cap's worth of
// connections from one address and opens a new one whenever the gateway ends one, 20,000 in
// all and for as long as the newcomer tries; the newcomer sends its upgrade and hello at once,
// five times from another address, and gets its session every time; five times from the
// flood's own address, where it races the flood, how often it gets through is reported. A bystander
// keeps its session throughout, and afterwards the process holds what it held before.
TEST(faultProcessTest, ANewcomerGetsThroughFloodsKeptUpByReconnecting) {
    (void)platform::raiseDescriptorLimit();
    baselinedGateway gw;
    ASSERT_TRUE(gw.up);
    const std::size_t cap = bridge::unauthenticatedCap(descriptorLimitOf(gw.process->processID()));
    const std::size_t open = 2 * cap;
    constexpr std::size_t total = 20'000;
    constexpr int tries = 5;

    const std::string upgrade =
        "GET /bridge HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    struct floodCase {
        const char* name;
        std::string opening;
        bool drips;
    };
    const floodCase cases[] = {
        {"stuck bodies", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n", false},
        {"idle connections", "", false},
        {"dripped headers", "GET /bridge HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", true},
        {"upgrades without hello", upgrade, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bystander others(gw.port, gw.token);
        ASSERT_TRUE(others.started());
        resourcePeak peak(gw.process->processID());

        std::atomic<std::size_t> made = 0;
        std::atomic<bool> newcomerDone = false;
        const auto floodStarted = platform::now();
        std::thread flooder([&] {
            std::vector<floodConnection> flood(open);
            std::vector<floodConnection*> all;
            for (auto& conn : flood) {
                conn = openFloodConnection(gw.port, c.opening);
                all.push_back(&conn);
            }
            made = open;
            auto nextDrip = platform::now() + 1s;
            while (made < total || !newcomerDone) {
                watchFlood(all, 5ms);
                for (auto& conn : flood) {
                    if (conn.ended) {
                        conn = openFloodConnection(gw.port, c.opening);
                        ++made;
                    }
                }
                if (c.drips && platform::now() >= nextDrip) {
                    nextDrip += 1s;
                    for (auto& conn : flood) {
                        (void)::send(conn.fd, "a", 1, MSG_NOSIGNAL);
                    }
                }
            }
            closeFlood(flood);
        });

        // Under way, and replacing, before the first try.
        EXPECT_TRUE(testguest::eventually([&] { return made >= open + cap; }, 30s));
        struct tally {
            int through = 0;
            platform::duration slowest{};
        };
        tally fromElsewhere;
        tally fromTheFloodsAddress;
        for (int i = 0; i < tries; ++i) {
            for (auto [source, counted] : {std::pair{otherSource, &fromElsewhere},
                                           std::pair{floodSource, &fromTheFloodsAddress}}) {
                if (const auto took = newcomerGetsThrough(source, gw.port, gw.token)) {
                    counted->through += 1;
                    counted->slowest = std::max(counted->slowest, *took);
                }
            }
            std::this_thread::sleep_for(200ms);
        }
        newcomerDone = true;
        flooder.join();
        const auto lasted = platform::now() - floodStarted;
        EXPECT_EQ(fromElsewhere.through, tries) << "from another address";
        // From the flood's own address a newcomer races the flood: it is safe only until its
        // address's share of newer connections has come behind it (64 at the usual cap), which
        // a fast enough flood does within a thread's first scheduling delay. Only a figure.

        const auto highest = peak.finish();
        figure(std::string(c.name) + ": " + std::to_string(made.load()) + " connections in " +
               std::to_string(seconds(lasted)) + " s, " + std::to_string(open) +
               " open at once; a newcomer got through " + std::to_string(fromElsewhere.through) +
               " of " + std::to_string(tries) + " times from another address (slowest " +
               std::to_string(milliseconds(fromElsewhere.slowest)) + " ms) and " +
               std::to_string(fromTheFloodsAddress.through) + " of " + std::to_string(tries) +
               " from the flood's own (slowest " +
               std::to_string(milliseconds(fromTheFloodsAddress.slowest)) + " ms); peak " +
               describe(highest) + ", " + std::to_string(highest.residentKiB / 1024) +
               " MiB resident");
        expectIntact(others);
    }
    gw.expectBaseline("the floods");
}
#endif

#if !defined(_WIN32)
// Clients that leave while their dials are still under way: a dial still in progress ends
// with its client's gateway, and one that has just got through, whether or not its outcome
// has reached the relay yet, has its new connection closed at once; everything the clients
// had is released. The destination that lets its dial through has room before the SYN comes:
// a SYN dropped by a full queue is sent again only a second later, and by then the client is
// gone and the dial with it.
TEST(faultProcessTest, ClientsVanishingDuringDialsLeaveNothing) {
    baselinedGateway gw;
    ASSERT_TRUE(gw.up);
    bystander others(gw.port, gw.token);
    ASSERT_TRUE(others.started());

    struct dialCase {
        const char* name;
        int sessions;
        bool letThrough;  // the destination has room for the dial before its SYN comes
    };
    const dialCase cases[] = {
        {"dials that time out", 4, false},
        {"a dial that has just got through as its client goes", 1, true},
    };
    std::vector<std::unique_ptr<testguest::hangingPort>> destinations;
    std::vector<std::unique_ptr<wsClient>> clients;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto destination = std::make_unique<testguest::hangingPort>();
        ASSERT_NE(destination->port, 0);
        // The port really hangs: a connect neither succeeds nor is refused.
        auto probe = platform::connectTCP(loopback, destination->port, 1s);
        ASSERT_FALSE(probe);
        ASSERT_EQ(probe.error().kind(), platform::errorKind::timeout) << probe.error().text();
        if (c.letThrough) {
            destination->release();
        }
        auto client = wsClient::open(gw.port, gw.token);
        ASSERT_TRUE(client) << client.error().text();
        destinations.push_back(std::move(destination));
        clients.push_back(std::move(*client));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        for (int s = 0; s < cases[i].sessions; ++s) {
            ASSERT_FALSE(clients[i]->sendFrame(testguest::guestTCPFrame(
                testguest::guestAddress, loopback, static_cast<std::uint16_t>(50300 + s),
                destinations[i]->port, 0x30000000, 0, flagSYN)));
        }
    }
    // The destination holds the connection once the handshake is done, which may be before
    // the gateway's dialer has seen it complete: the client goes at once, while the outcome
    // may still be on its way to the relay.
    std::vector<int> gotThrough;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (cases[i].letThrough) {
            SCOPED_TRACE(cases[i].name);
            const int conn = destinations[i]->accept(20s);
            ASSERT_GE(conn, 0) << "the dial never got through";
            gotThrough.push_back(conn);
        }
    }
    for (auto& client : clients) {
        client->close();
    }
    const auto left = platform::now();

    for (const int conn : gotThrough) {
        EXPECT_TRUE(testguest::peerCloses(conn)) << "the late connection was kept open";
        ::close(conn);
    }
    expectIntact(others);
    gw.expectBaseline("clients left during their dials", 30s);
    figure("clients that left during their dials: nothing left of them " +
           std::to_string(seconds(platform::now() - left)) + " s after they left");
}

// The CPU time a process has used so far (user and system), from /proc/<pid>/stat.
std::optional<double> cpuSecondsOf(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) {
        return std::nullopt;
    }
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream fields(text.substr(nameEnd + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A guest that sends SYN after SYN at a high rate: to a closed port (each dial is refused at
// once), and then each followed at once by an RST, to a port that drops SYNs (each dial would
// wait for its whole time-out). Its sessions are gone with its resets, and so must their
// dials be: the gateway's threads and descriptors stay within what one guest's table allows
// above the baseline, a bystander that pings, looks up a name from the hosts file and
// transfers keeps working throughout, and afterwards the process is back at its baseline.
TEST(faultProcessTest, SynAndResetPairsLeaveNoDialBehind) {
    baselinedGateway gw;
    ASSERT_TRUE(gw.up);
    ASSERT_TRUE(gw.baseline) << "needs the process's counts";
    bystander others(gw.port, gw.token, true);
    ASSERT_TRUE(others.started());
    auto flooder = wsClient::open(gw.port, gw.token);
    ASSERT_TRUE(flooder) << flooder.error().text();
    testguest::hangingPort silent;
    ASSERT_NE(silent.port, 0);
    std::uint16_t closedPort = 0;
    {
        testguest::rawTCPServer gone(0);
        closedPort = gone.port;
    }

    struct floodCase {
        const char* name;
        std::uint16_t port;
        bool resets;  // each SYN followed by an RST
    };
    const floodCase cases[] = {
        {"SYNs to a closed port", closedPort, false},
        {"SYN+RST pairs to a port that drops SYNs", silent.port, true},
    };
    // What the bystander and the flooder hold besides: their connections, the bystander's
    // session and each one's reader.
    constexpr std::size_t slack = 8;
    constexpr std::size_t guestTable = 16;
    constexpr int perBurst = 20;
    constexpr auto burstPause = 10ms;  // some 2,000 SYNs a second
    std::uint32_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resourcePeak peak(gw.process->processID());
        const auto cpuBefore = cpuSecondsOf(gw.process->processID());
        const auto started = platform::now();
        std::uint32_t pairs = 0;
        while (platform::now() - started < 3s) {
            for (int i = 0; i < perBurst; ++i, ++pairs, ++sent) {
                const auto sport = static_cast<std::uint16_t>(20000 + sent % 20000);
                const std::uint32_t isn = 0x40000000 + sent * 7;
                ASSERT_FALSE((*flooder)->sendFrame(testguest::guestTCPFrame(
                    testguest::guestAddress, loopback, sport, c.port, isn, 0, flagSYN)));
                if (c.resets) {
                    ASSERT_FALSE((*flooder)->sendFrame(testguest::guestTCPFrame(
                        testguest::guestAddress, loopback, sport, c.port, isn + 1, 0, flagRST)));
                }
            }
            std::this_thread::sleep_for(burstPause);
        }
        const double elapsed = seconds(platform::now() - started);
        const auto cpuAfter = cpuSecondsOf(gw.process->processID());
        const resourceCount highest = peak.finish();
        figure(std::string(c.name) + ": " + std::to_string(pairs) + " in " +
               std::to_string(elapsed) + " s; at most " + describe(highest) + " (baseline " +
               describe(*gw.baseline) + ")" +
               (cpuBefore && cpuAfter
                    ? "; the gateway's CPU " + std::to_string((*cpuAfter - *cpuBefore) / elapsed) +
                          " cores"
                    : std::string()));
        EXPECT_LE(highest.threads, gw.baseline->threads + slack);
        EXPECT_LE(highest.descriptors, gw.baseline->descriptors + guestTable + slack);
    }
    (*flooder)->close();
    expectIntact(others);
    gw.expectBaseline("the floods of SYNs");
}
#endif

// ---- Names that hang ----

#if !defined(_WIN32)
// Guests that ask for names the resolver never answers, while a bystander asks for a name
// from the hosts file. The gateway runs in a network and mount namespace of the test's own,
// whose resolver configuration names a DNS server on the namespace's loopback that reads
// nothing (each lookup hangs for its two 5 s attempts, like a resolver that does not answer),
// and whose hosts file holds the bystander's name. The test runs itself in that namespace.
constexpr const char* insideNamespace = "VESKAR_HANGING_NAMES_INSIDE";

std::optional<std::string> ownExecutable() {
    std::array<char, 4096> path{};
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) {
        return std::nullopt;
    }
    return std::string(path.data(), static_cast<std::size_t>(n));
}

void hangingNamesInside() {
    const testguest::udpServer silentDNS(53);  // never read: every query to it hangs
    ASSERT_EQ(silentDNS.port, 53);
    auto started = testguest::runningGateway::start({});
    ASSERT_TRUE(started) << started.error().text();
    testguest::runningGateway gateway = std::move(*started);
    const platform::ipv4Address gatewayIP{10, 87, 0, 1};
    constexpr std::size_t flooders = 20;
    std::vector<std::unique_ptr<wsLink>> guests;
    for (std::size_t g = 0; g < flooders; ++g) {
        auto client = wsClient::open(gateway.port, gateway.token);
        ASSERT_TRUE(client) << client.error().text();
        guests.push_back(std::make_unique<wsLink>(std::move(*client)));
    }
    auto client = wsClient::open(gateway.port, gateway.token);
    ASSERT_TRUE(client) << client.error().text();
    wsLink bystander(std::move(*client));
    testguest::udpEndpoint resolver(bystander, gatewayIP, 53, 42000);

    std::size_t asked = 0;
    std::size_t correct = 0;
    std::size_t nameErrors = 0;
    std::size_t late = 0;  // answers to an earlier round's query
    for (int round = 0; round < 24; ++round) {
        // Each flooder keeps asking more than its share, as a guest's resolver retries.
        if (round % 4 == 0) {
            for (std::size_t g = 0; g < flooders; ++g) {
                testguest::udpEndpoint flood(*guests[g], gatewayIP, 53,
                                             static_cast<std::uint16_t>(43000 + g));
                for (std::uint16_t i = 0; i < 20; ++i) {
                    const std::string name = "hang-" + std::to_string(round) + "-" +
                                             std::to_string(g) + "-" + std::to_string(i) +
                                             ".example";
                    flood.send(testguest::dnsQuery(i, testguest::dnsName(name), 1));
                }
            }
        }
        const auto id = static_cast<std::uint16_t>(round);
        resolver.send(testguest::dnsQuery(id, testguest::dnsName("bystander.test"), 1));
        ++asked;
        // An answer that comes after its round has given up on it must not stand in for
        // this round's: each round waits for the answer to its own query.
        const auto deadline = platform::now() + 2s;
        std::optional<testguest::dnsResponse> response;
        while (!response && platform::now() < deadline) {
            const auto answer = resolver.receive(
                std::chrono::ceil<std::chrono::milliseconds>(deadline - platform::now()));
            if (!answer) {
                break;
            }
            response = testguest::parseDNSResponse(answer->data);
            if (response && response->id != id) {
                ++late;
                response.reset();
            }
        }
        if (response && response->flags == 0x8180 && response->answers.size() == 1 &&
            response->answers[0].data == (byteVector{10, 1, 2, 3})) {
            ++correct;
        } else if (response && (response->flags & 0x000F) == 3) {
            ++nameErrors;
        }
        std::this_thread::sleep_for(250ms);
    }
    std::printf(
        "[ figure   ] %zu guests asking for names that hang: the bystander's name from "
        "the hosts file answered correctly %zu of %zu times (%zu name errors, %zu answers "
        "after their round)\n",
        flooders, correct, asked, nameErrors, late);
    EXPECT_EQ(correct, asked);
    guests.clear();
    EXPECT_TRUE(gateway.stop(30s).has_value());
}

TEST(faultProcessTest, NamesThatHangLeaveTheBystandersHostsFileNameAnsweredCorrectly) {
    if (std::getenv(insideNamespace) != nullptr) {
        hangingNamesInside();
        return;
    }
    if (std::system("unshare -rnm true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no unprivileged network and mount namespaces here";
    }
    const auto self = ownExecutable();
    ASSERT_TRUE(self);
    char folderTemplate[] = "/tmp/veskar-names-XXXXXX";
    ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
    const std::string folder = folderTemplate;
    std::ofstream(folder + "/hosts") << "127.0.0.1 localhost\n10.1.2.3 bystander.test\n";
    std::ofstream(folder + "/resolv.conf")
        << "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
    const std::string command =
        "unshare -rnm sh -c 'mount --bind \"$1/hosts\" /etc/hosts && "
        "mount --bind \"$1/resolv.conf\" /etc/resolv.conf && ip link set lo up && "
        "exec env " +
        std::string(insideNamespace) +
        "=1 \"$2\" "
        "--gtest_filter=faultProcessTest."
        "NamesThatHangLeaveTheBystandersHostsFileNameAnsweredCorrectly' "
        "sh \"" +
        folder + "\" \"" + *self + "\"";
    const int status = std::system(command.c_str());
    std::remove((folder + "/hosts").c_str());
    std::remove((folder + "/resolv.conf").c_str());
    ::rmdir(folder.c_str());
    EXPECT_EQ(status, 0) << "the run inside the namespace failed (its output is above)";
}
#endif

#if !defined(_WIN32)
// Guests that fill the descriptor limit: the gateway runs under a limit of 512 (prlimit) with
// the lasting tables as small as the basic ones, so its default bound is 6 guests. A bystander
// pings, looks up a name from the hosts file and does echo transfers throughout, while guest after
// guest connects and fills its tables (16 TCP sessions held open, 24 UDP flows): the sixth guest
// (the bystander being the first) is the last one let in; every newcomer after it is answered 503
// before any handshake, and the bystander's new sessions, look-ups and pings all go on. Without the
// bound the guests would take every descriptor, and the bystander's new sessions and the newcomers'
// upgrades would find none.
TEST(faultProcessTest, GuestsThatFillTheDescriptorLimitLeaveTheBystanderWorking) {
    const std::string prlimit = "/usr/bin/prlimit";
    if (::access(prlimit.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "no " << prlimit << " here";
    }
    (void)platform::raiseDescriptorLimit();  // the test's own sessions need a few hundred
    constexpr std::uint64_t limit = 512;
    auto started = testguest::runningGateway::start(
        {"--allow-private", "--tcp-sessions", "16", "--udp-flows", "24"},
        {prlimit, "--nofile=" + std::to_string(limit), "--"});
    ASSERT_TRUE(started) << started.error().text();
    testguest::runningGateway gw = std::move(*started);
    ASSERT_EQ(descriptorLimitOf(gw.process->processID()), limit);
    constexpr std::size_t mostGuests = 6;  // (512 - 32 - 128) / (41 + 16)

    bystander others(gw.port, gw.token, true);
    ASSERT_TRUE(others.started());
    resourcePeak peak(gw.process->processID());
    echoServer server;
    const testguest::udpServer sink;  // never read
    ASSERT_NE(sink.port, 0);

    struct fullGuest {
        std::unique_ptr<wsLink> link;
        std::vector<std::unique_ptr<tcpEndpoint>> sessions;
    };
    std::vector<fullGuest> guests;
    std::size_t refused = 0;
    // Twice as many as fit: without the bound they would run the gateway out of descriptors.
    for (std::size_t g = 1; g < 2 * mostGuests + 4; ++g) {
        SCOPED_TRACE("guest " + std::to_string(g + 1));
        auto client = wsClient::open(gw.port, gw.token);
        if (!client) {
            EXPECT_EQ(client.error().text(), "upgrade refused: HTTP/1.1 503 Service Unavailable");
            ++refused;
            continue;
        }
        fullGuest guest{std::make_unique<wsLink>(std::move(*client)), {}};
        for (std::uint16_t s = 0; s < 16; ++s) {
            auto session = std::make_unique<tcpEndpoint>(*guest.link, loopback, server.port,
                                                         static_cast<std::uint16_t>(30000 + s));
            EXPECT_TRUE(session->open(patience)) << "session " << s;
            guest.sessions.push_back(std::move(session));
        }
        for (std::uint16_t f = 0; f < 24; ++f) {
            testguest::udpEndpoint(*guest.link, loopback, sink.port,
                                   static_cast<std::uint16_t>(31000 + f))
                .send(pattern(32, f));
        }
        guests.push_back(std::move(guest));
    }
    // What a refused newcomer reads.
    auto stream = testguest::connectLoopback(gw.port);
    ASSERT_TRUE(stream) << stream.error().text();
    ASSERT_FALSE((*stream)->write(
        testguest::toBytes("GET /bridge HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n")));
    auto answer = testguest::streamReader(*stream).readResponse(platform::now() + patience);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body,
              "VESKAR gateway: as many guests as it serves at once; try again later.\n");
    (*stream)->close();
    EXPECT_EQ(guests.size(), mostGuests - 1);
    EXPECT_EQ(refused, mostGuests + 4);
    // The guests let in are served all the while: each answers a ping.
    for (std::size_t g = 0; g < guests.size(); ++g) {
        EXPECT_EQ(pingGateway(*guests[g].link, static_cast<std::uint16_t>(g)), "") << g;
    }
    std::this_thread::sleep_for(1s);  // a few more bystander rounds with every seat taken
    const auto highest = peak.finish();
    figure(std::to_string(guests.size()) + " guests with full tables beside the bystander, " +
           std::to_string(refused) + " newcomers answered 503; peak " + describe(highest) +
           " under a descriptor limit of " + std::to_string(limit));
    expectIntact(others);
    guests.clear();
    EXPECT_EQ(gw.stop(), 0) << gw.process->describe();
}
#endif

// ---- Crowds ----

TEST(faultProcessTest, ThousandClientsComeAndGo) {
    baselinedGateway gw;
    ASSERT_TRUE(gw.up);
    bystander others(gw.port, gw.token);
    ASSERT_TRUE(others.started());

    constexpr int workers = 4;
    constexpr int cyclesEach = 1000 / workers;
    resourcePeak peak(gw.process->processID());
    const auto started = platform::now();
    std::vector<std::future<std::string>> running;
    for (int w = 0; w < workers; ++w) {
        running.push_back(std::async(std::launch::async, [&gw] {
            for (int cycle = 0; cycle < cyclesEach; ++cycle) {
                const auto failed = [cycle](const char* step, const platform::error& err) {
                    return "cycle " + std::to_string(cycle) + ", " + step + ": " + err.text();
                };
                auto client = wsClient::connect(gw.port);
                if (!client) {
                    return failed("upgrade", client.error());
                }
                if (auto err = (*client)->hello(gw.token)) {
                    return failed("hello", err);
                }
                if (auto ready = (*client)->waitReady(platform::now() + patience); !ready) {
                    return failed("ready", ready.error());
                }
                // Half say goodbye with a close message, half just drop the connection.
                if (cycle % 2 == 0) {
                    (void)(*client)->send(0x8, byteVector{});
                }
                (*client)->close();
            }
            return std::string();
        }));
    }
    for (auto& worker : running) {
        EXPECT_EQ(worker.get(), "");
    }
    const auto took = platform::now() - started;
    const auto highest = peak.finish();
    figure(std::to_string(workers * cyclesEach) + " connect/hello/disconnect cycles (" +
           std::to_string(workers) + " at a time) in " + std::to_string(seconds(took)) +
           " s; peak " + describe(highest));
    expectIntact(others);
    gw.expectBaseline(std::to_string(workers * cyclesEach) + " client cycles");
}

TEST(faultProcessTest, HundredConcurrentTransfers) {
    baselinedGateway gw;
    ASSERT_TRUE(gw.up);

    // Several sessions per client, but not so many that the test guest, which looks
    // through its one inbox for every endpoint, becomes the bottleneck.
    constexpr int clients = 20;
    constexpr int sessionsEach = 5;
    constexpr std::size_t bytesEach = 64 * 1024;
    resourcePeak peak(gw.process->processID());
    const auto started = platform::now();
    {
        echoServer server;
        std::vector<std::unique_ptr<wsLink>> links;
        for (int c = 0; c < clients; ++c) {
            links.push_back(openLink(gw));
            ASSERT_TRUE(links.back());
        }
        std::vector<std::string> failures(clients * sessionsEach);
        std::vector<std::thread> transfers;
        for (int c = 0; c < clients; ++c) {
            for (int s = 0; s < sessionsEach; ++s) {
                const int index = c * sessionsEach + s;
                transfers.emplace_back([&, c, s, index] {
                    failures[index] =
                        echoRound(*links[c], server.port, static_cast<std::uint16_t>(50400 + s),
                                  pattern(bytesEach, static_cast<std::uint32_t>(index)));
                });
            }
        }
        for (auto& transfer : transfers) {
            transfer.join();
        }
        for (int index = 0; index < clients * sessionsEach; ++index) {
            EXPECT_EQ(failures[index], "") << "transfer " << index;
        }
    }
    const auto took = platform::now() - started;
    const auto highest = peak.finish();
    figure(std::to_string(clients * sessionsEach) + " concurrent echo transfers of " +
           std::to_string(bytesEach) + " bytes (" + std::to_string(clients) + " clients x " +
           std::to_string(sessionsEach) + ") in " + std::to_string(seconds(took)) + " s; peak " +
           describe(highest));
    gw.expectBaseline("100 concurrent transfers");
}

// ---- Stop ----

// Terminate in the middle of several clients' transfers: the process stops in about the
// shutdown grace, with status 0.
TEST(faultProcessTest, TerminateDuringHeavyTraffic) {
    baselinedGateway gw;
    ASSERT_TRUE(gw.up);
    std::vector<std::unique_ptr<bystander>> busy;
    for (int c = 0; c < 4; ++c) {
        busy.push_back(std::make_unique<bystander>(gw.port, gw.token));
    }
    for (auto& client : busy) {
        ASSERT_TRUE(client->started());
    }
    const auto asked = platform::now();
    gw.process->terminate();
    const auto status = gw.process->waitExit(20s);
    const auto took = platform::now() - asked;
    gw.ended = true;
    EXPECT_EQ(status, 0) << gw.process->describe();
    EXPECT_LT(took, 10s);
    EXPECT_NE(gw.process->out().find("Stopping VESKAR gateway...\n"), std::string::npos);
    figure("terminate during the transfers of 4 clients: exit after " +
           std::to_string(seconds(took)) + " s");
    // The clients lose their gateway; they only have to notice and end.
    for (auto& client : busy) {
        (void)client->finish();
    }
}

}  // namespace
}  // namespace veskar::faulttest
