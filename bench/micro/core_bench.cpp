// Microbenchmarks of the network core: one guest frame through gateway::frame, with a send
// callback that only counts what it is given. Besides the time per frame each benchmark
// reports the heap allocations made per frame on the calling thread, which is where every
// data-path allocation of these paths happens.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "common/alloc_count.h"
#include "common/guest_frames.h"
#include "main/assembly.h"
#include "netcore/gateway.h"
#include "relay/tcp_relay.h"
#include "services/dns.h"

namespace veskar::bench {
namespace {

using netcore::byteView;
using netcore::gateway;

// What the gateway sent to the guest during a benchmark.
struct sink {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bytes{0};
};

main::assembledGateway countingParts(const std::shared_ptr<sink>& out,
                                     main::gatewayHooks hooks = {}) {
    return main::assembleGateway(
        [out](byteView frame) {
            out->frames.fetch_add(1, std::memory_order_relaxed);
            out->bytes.fetch_add(frame.size(), std::memory_order_relaxed);
            return platform::error{};
        },
        false, std::move(hooks));
}

std::shared_ptr<gateway> countingGateway(const std::shared_ptr<sink>& out,
                                         main::gatewayHooks hooks = {}) {
    return countingParts(out, std::move(hooks)).gw;
}

// Runs the timed loop over one frame and reports per-frame figures. expectAnswers is the
// number of frames the gateway must send back per input; a mismatch fails the benchmark,
// so that a path that silently stopped answering cannot look fast.
void replay(benchmark::State& state, gateway& gw, const sink& out, const byteVector& input,
            std::uint64_t expectAnswers) {
    const byteView view(input);
    const std::uint64_t framesBefore = out.frames.load();
    const allocCounts before = threadAllocations();
    for (auto _ : state) {
        gw.frame(view);
    }
    const allocCounts after = threadAllocations();
    const std::uint64_t answers = out.frames.load() - framesBefore;
    const auto iterations = static_cast<std::uint64_t>(state.iterations());
    if (answers != expectAnswers * iterations) {
        state.SkipWithError("the gateway did not answer as expected");
        return;
    }
    using benchmark::Counter;
    state.counters["allocs/frame"] = Counter(
        static_cast<double>(after.allocations - before.allocations), Counter::kAvgIterations);
    state.counters["allocBytes/frame"] =
        Counter(static_cast<double>(after.bytes - before.bytes), Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(iterations * input.size()));
}

void arpReply(benchmark::State& state) {
    auto out = std::make_shared<sink>();
    auto gw = countingGateway(out);
    replay(state, *gw, *out, arpRequest(), 1);
    gw->close();
}
BENCHMARK(arpReply);

void icmpEcho56(benchmark::State& state) {
    auto out = std::make_shared<sink>();
    auto gw = countingGateway(out);
    replay(state, *gw, *out, echoRequest(netcore::gatewayIP, 56), 1);
    gw->close();
}
BENCHMARK(icmpEcho56);

void dhcpDiscoverToOffer(benchmark::State& state) {
    auto out = std::make_shared<sink>();
    auto gw = countingGateway(out);
    replay(state, *gw, *out, dhcpDiscover(), 1);
    gw->close();
}
BENCHMARK(dhcpDiscoverToOffer);

// Frames that the gateway drops without an answer: not every drop costs the same, so the
// common kinds are measured side by side.
enum class unwanted { ipv6, foreignSource, pingElsewhere, runt };

byteVector unwantedFrame(unwanted kind) {
    switch (kind) {
        case unwanted::ipv6: {
            byteVector frame = echoRequest(netcore::gatewayIP, 56);
            byteWriter(frame).u16(12, 0x86DD);
            return frame;
        }
        case unwanted::foreignSource: {
            byteVector frame = echoRequest(netcore::gatewayIP, 56);
            byteWriter(frame).bytes(14 + 12, ipv4Address{10, 87, 0, 11});
            return frame;
        }
        case unwanted::pingElsewhere:
            return echoRequest(ipv4Address{192, 0, 2, 1}, 56);
        case unwanted::runt:
            return byteVector(13);
    }
    return {};
}

void unwantedDropped(benchmark::State& state, unwanted kind) {
    auto out = std::make_shared<sink>();
    auto gw = countingGateway(out);
    replay(state, *gw, *out, unwantedFrame(kind), 0);
    gw->close();
}
BENCHMARK_CAPTURE(unwantedDropped, ipv6, unwanted::ipv6);
BENCHMARK_CAPTURE(unwantedDropped, foreignSource, unwanted::foreignSource);
BENCHMARK_CAPTURE(unwantedDropped, pingElsewhere, unwanted::pingElsewhere);
BENCHMARK_CAPTURE(unwantedDropped, runt, unwanted::runt);

// The resolver hook answers at once, so that what is measured is the gateway's own work.
main::gatewayHooks instantResolver() {
    main::gatewayHooks hooks;
    hooks.resolve = [](const std::string&, platform::timePoint,
                       platform::lookupHold) -> platform::result<std::vector<byteVector>> {
        return std::vector<byteVector>{byteVector{192, 0, 2, 7}};
    };
    return hooks;
}

// The DNS hand-off alone: the time frame() takes to copy the query and start its answer.
// The answers run behind on threads of their own; the loop lets them drain (untimed) well
// before this guest's share of the answer threads would drop a query.
void dnsHandOff(benchmark::State& state) {
    auto out = std::make_shared<sink>();
    auto gw = countingGateway(out, instantResolver());
    const byteVector query = dnsQuery("bench.example");
    const byteView view(query);
    std::uint64_t allocations = 0;
    std::uint64_t bytes = 0;
    std::uint64_t sent = 0;
    for (auto _ : state) {
        const allocCounts before = threadAllocations();
        gw->frame(view);
        const allocCounts after = threadAllocations();
        allocations += after.allocations - before.allocations;
        bytes += after.bytes - before.bytes;
        ++sent;
        if (services::dns::answersInFlight() >= services::dns::maxAnswersInFlightPerGateway / 2) {
            state.PauseTiming();
            while (services::dns::answersInFlight() != 0) {
                std::this_thread::yield();
            }
            state.ResumeTiming();
        }
    }
    while (out->frames.load() < sent && services::dns::answersInFlight() != 0) {
        std::this_thread::yield();
    }
    if (out->frames.load() != sent) {
        state.SkipWithError("a query was not answered");
    }
    using benchmark::Counter;
    state.counters["allocs/frame"] =
        Counter(static_cast<double>(allocations), Counter::kAvgIterations);
    state.counters["allocBytes/frame"] =
        Counter(static_cast<double>(bytes), Counter::kAvgIterations);
    gw->close();
}
BENCHMARK(dnsHandOff)->UseRealTime();

// A query through to its answer reaching the send callback, one at a time: the hand-off,
// the answering thread's start, its work and the reply.
void dnsQueryToAnswer(benchmark::State& state) {
    auto out = std::make_shared<sink>();
    auto gw = countingGateway(out, instantResolver());
    const byteVector query = dnsQuery("bench.example");
    const byteView view(query);
    const allocCounts before = processAllocations();
    for (auto _ : state) {
        const std::uint64_t want = out->frames.load() + 1;
        gw->frame(view);
        while (out->frames.load(std::memory_order_acquire) < want) {
            std::this_thread::yield();
        }
    }
    const allocCounts after = processAllocations();
    using benchmark::Counter;
    // All threads: the answer is built on the query's own thread.
    state.counters["allocs/query"] = Counter(
        static_cast<double>(after.allocations - before.allocations), Counter::kAvgIterations);
    gw->close();
}
BENCHMARK(dnsQueryToAnswer)->UseRealTime();

// A host connection that is never used: the acknowledgement path does not touch it.
class idleStream : public platform::tcpStream {
  public:
    platform::result<std::size_t> read(std::span<std::uint8_t>) override {
        return platform::fail(platform::errorKind::closed, "idle");
    }
    platform::error write(std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
        return {};
    }
    void setReadDeadline(std::optional<platform::timePoint>) override {}
    void setWriteDeadline(std::optional<platform::timePoint>) override {}
    platform::error shutdownWrite() override { return {}; }
    void close() override {}
};

// The guest acknowledges the chunk in flight and so releases the next queued one: the
// steady state of a download. The session is set up directly, open and with a full queue;
// the queue is topped up outside the timed region, whose allocations are not counted.
void tcpAckReleasesChunk(benchmark::State& state) {
    auto out = std::make_shared<sink>();
    const main::assembledGateway parts = countingParts(out);
    const std::shared_ptr<gateway>& gw = parts.gw;
    const netcore::sessionKey key{netcore::guestIP, 40000, ipv4Address{192, 0, 2, 80}, 80};
    auto session = std::make_shared<relay::tcpSession>();
    auto owned = std::make_unique<relay::stopAndWaitSender>();
    relay::stopAndWaitSender& sender = *owned;
    session->sender = std::move(owned);
    session->conn = std::make_shared<idleStream>();
    session->key = key;
    session->seq = 0xFFFF0000;  // wraps during the run
    session->recv = 0x10000001;
    session->connected = true;
    session->ready = true;
    session->last = platform::now();
    const byteVector chunk(relay::tcpChunkSize, 0x5A);
    constexpr std::size_t batch = 100;
    auto topUp = [&] {
        std::lock_guard lock(gw->link().mutex());
        while (session->queue.size() < batch + 1) {
            session->queue.push_back(chunk);
        }
    };
    gw->frame(byteView(arpRequest()));  // teaches the guest's MAC
    {
        std::lock_guard lock(gw->link().mutex());
        parts.tcp->sessions.emplace(key, session);
    }
    topUp();
    {
        std::lock_guard lock(gw->link().mutex());
        parts.tcp->flushTCP(*session);  // the first chunk in flight
    }
    byteVector ack =
        guestTCP(key.src, key.dst, key.sport, key.dport, session->recv, 0, netcore::tcpACK);
    constexpr std::size_t offAckNumber =
        netcore::ethernetHeaderBytes + netcore::ipv4HeaderBytes + netcore::offTCPAcknowledgement;
    const std::uint64_t framesBefore = out->frames.load();
    std::uint64_t allocations = 0;
    std::uint64_t bytes = 0;
    std::size_t inBatch = 0;
    allocCounts before = threadAllocations();
    for (auto _ : state) {
        // The guest acknowledges exactly what is in flight, as a real one would.
        byteWriter(ack).u32(offAckNumber, sender.pending->end);
        gw->frame(byteView(ack));
        if (++inBatch == batch) {
            const allocCounts after = threadAllocations();
            allocations += after.allocations - before.allocations;
            bytes += after.bytes - before.bytes;
            state.PauseTiming();
            topUp();
            inBatch = 0;
            state.ResumeTiming();
            before = threadAllocations();
        }
    }
    const allocCounts after = threadAllocations();
    allocations += after.allocations - before.allocations;
    bytes += after.bytes - before.bytes;
    const auto iterations = static_cast<std::uint64_t>(state.iterations());
    if (out->frames.load() - framesBefore != iterations) {
        state.SkipWithError("an acknowledgement did not release a chunk");
    }
    using benchmark::Counter;
    state.counters["allocs/frame"] =
        Counter(static_cast<double>(allocations), Counter::kAvgIterations);
    state.counters["allocBytes/frame"] =
        Counter(static_cast<double>(bytes), Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(iterations * relay::tcpChunkSize));
    gw->close();
}
BENCHMARK(tcpAckReleasesChunk);

}  // namespace
}  // namespace veskar::bench

BENCHMARK_MAIN();
