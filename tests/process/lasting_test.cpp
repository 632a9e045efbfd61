// Lasting sessions through the real gateway binary: a guest that asked in its hello opens a
// browser's worth of connections at once over one WebSocket.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "guest/loopback.h"
#include "guest/process.h"
#include "guest/tcp_endpoint.h"
#include "guest/ws_client.h"
#include "linked_gateway.h"

namespace veskar::relaytest {
namespace {

using namespace std::chrono_literals;
using testguest::byteVector;
using testguest::linkedGateway;
using testguest::loopback;
using testguest::patience;
using testguest::pattern;
using testguest::tcpEndpoint;
using testguest::tcpServer;
using testguest::wsLink;

// The gateway process's resident memory and threads, as the system counts them (Linux only;
// figures for the notes, not checked).
void printFigures(const char* when, long pid) {
#if defined(__linux__)
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line, rss, threads;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            rss = line.substr(6);
        } else if (line.rfind("Threads:", 0) == 0) {
            threads = line.substr(8);
        }
    }
    std::printf("[ figure   ] %s: resident%s, threads%s\n", when, rss.c_str(), threads.c_str());
#else
    (void)when;
    (void)pid;
#endif
}

TEST(lastingProcessTest, TwoHundredFiftySixSessionsCarryDataAndTheNextIsReset) {
    linkedGateway gw({"--allow-private"},
                     R"("x-veskar-tcp":"windowed","x-veskar-sessions":"lasting")");
    ASSERT_TRUE(gw.link);
    EXPECT_NE(gw.ready.find(R"("x-veskar-sessions":"lasting")"), std::string::npos) << gw.ready;
    {
        wsLink& link = *gw.link;
        printFigures("a lasting guest, no sessions", gw.gateway.process->processID());
        tcpServer server;
        constexpr std::size_t count = 256;
        constexpr std::size_t each = 3000;  // more than one segment each way
        std::vector<tcpEndpoint> endpoints;
        std::vector<std::shared_ptr<platform::tcpStream>> conns;
        endpoints.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            endpoints.emplace_back(link, loopback, server.port,
                                   static_cast<std::uint16_t>(51000 + i));
            ASSERT_TRUE(endpoints.back().open(patience)) << i;
            conns.push_back(server.accept());
            ASSERT_TRUE(conns.back()) << i;
        }
        printFigures("the same guest with 256 idle sessions", gw.gateway.process->processID());
        // One more: the table is full, and the guest hears it at once.
        tcpEndpoint extra(link, loopback, server.port, 51999);
        extra.send(testguest::flagSYN);
        auto rst = extra.next(patience);
        ASSERT_TRUE(rst) << "the 257th SYN was not answered";
        EXPECT_EQ(rst->flags, testguest::flagRST | testguest::flagACK);
        EXPECT_EQ(rst->seq, 0u);
        EXPECT_EQ(rst->ack, extra.sndNext);
        EXPECT_EQ(server.waiting(), 0u) << "nothing was dialed for it";

        // Every session carries its own data both ways, intact: the guest's first (the host's
        // socket buffers take it), then the destinations' answers.
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_TRUE(endpoints[i].write(pattern(each, static_cast<std::uint8_t>(i)), patience))
                << i;
        }
        std::vector<std::thread> hosts;
        for (std::size_t i = 0; i < count; ++i) {
            hosts.emplace_back([&, i] {
                EXPECT_EQ(testguest::readExactly(*conns[i], each),
                          pattern(each, static_cast<std::uint8_t>(i)))
                    << i;
                EXPECT_FALSE(conns[i]->write(pattern(each, static_cast<std::uint8_t>(i + 1))));
                EXPECT_FALSE(conns[i]->shutdownWrite());
            });
        }
        // The guest takes every session's segments as they come, as a guest's stack does.
        std::size_t ended = 0;
        while (ended < count) {
            auto frame = link.take([](netcore::byteView) { return true; }, patience);
            ASSERT_TRUE(frame) << "the data stopped with " << ended << " sessions ended";
            auto segment = testguest::parseTCPToGuest(*frame);
            ASSERT_TRUE(segment);
            tcpEndpoint& ep = endpoints.at(segment->dport - 51000);
            const bool before = ep.finReceived;
            ep.handle(*segment);
            ended += !before && ep.finReceived ? 1 : 0;
        }
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(endpoints[i].received, pattern(each, static_cast<std::uint8_t>(i + 1))) << i;
        }
        for (auto& host : hosts) {
            host.join();
        }
    }
}

}  // namespace
}  // namespace veskar::relaytest
