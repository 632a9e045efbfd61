// A gateway for the frame-level harnesses. It can never reach the network: outbound
// relaying is refused for private destinations, and every frame is rewritten before
// delivery so that its IPv4 destination is private (the TCP and UDP relays read the
// destination from that one place). Name lookups go to a resolver that answers at once,
// and TCP dials to a hook that opens no socket: by default one that stops the run, since
// no dial should get past the refusal; a harness that lets private destinations through
// gives its own in-memory dial instead.
// Every frame the gateway sends back is checked for well-formed headers and checksums.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "fuzz/fuzz.h"
#include "guest/packets.h"
#include "main/assembly.h"
#include "netcore/gateway.h"
#include "netcore/policy.h"
#include "netcore/wire.h"
#include "services/dns.h"

namespace veskar::fuzz {

// Offset of the IPv4 destination in an untagged Ethernet frame.
inline constexpr std::size_t frameDestinationOffset =
    netcore::ethernetHeaderBytes + netcore::offIPv4Destination;

// Keeps a frame's IPv4 destination inside refused space: a public one becomes 10.x.
inline void confineDestination(byteVector& frame) {
    if (frame.size() < frameDestinationOffset + netcore::ipv4AddressBytes) {
        return;
    }
    const netcore::byteView destination =
        netcore::byteView(frame).sub(frameDestinationOffset, netcore::ipv4AddressBytes);
    if (!netcore::isPrivate(destination)) {
        frame[frameDestinationOffset] = 10;
    }
}

// Answers at once: a few addresses in every form the resolver may return, or a failure,
// chosen by the name so that the fuzzer reaches each.
inline platform::result<std::vector<byteVector>> instantLookup(const std::string& name,
                                                               platform::timePoint,
                                                               platform::lookupHold) {
    const std::vector<byteVector> all{
        {192, 0, 2, 1},    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 198, 51, 100, 7},
        {1, 2, 3},         {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
        {203, 0, 113, 9},  {203, 0, 113, 10},
        {203, 0, 113, 11},
    };
    const std::size_t count = name.size() % (all.size() + 2);
    if (count > all.size()) {
        return platform::fail(platform::errorKind::failed, "no such name");
    }
    return std::vector<byteVector>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
}

// The windowed sender's segments carry no options either, but for the MSS (kind 2, 4 bytes)
// in its SYN|ACK.
inline void checkWindowedHeader(std::span<const std::uint8_t> body) {
    require(body.size() >= netcore::tcpHeaderBytes, "sent TCP segment too short");
    const std::size_t header = std::size_t{body[netcore::offTCPDataOffset]} >> 4;
    const bool synAck = (body[netcore::offTCPFlags] & netcore::tcpSYN) != 0;
    require(header == netcore::tcpHeaderBytes / 4 ||
                (synAck && header == netcore::tcpHeaderBytes / 4 + 1 &&
                 body.size() >= netcore::tcpHeaderBytes + 4 && body[netcore::tcpHeaderBytes] == 2 &&
                 body[netcore::tcpHeaderBytes + 1] == 4),
            "sent TCP header of the wrong length");
}

// Checks one frame sent to the guest; windowed when it may come from the windowed TCP sender.
inline void checkSentFrame(std::span<const std::uint8_t> frame, bool windowed = false) {
    const auto ethernet = testguest::parseEthernet(frame);
    require(ethernet.has_value(), "sent frame shorter than an Ethernet header");
    require(ethernet->src == testguest::gatewayMAC, "sent frame not from the gateway MAC");
    if (ethernet->type == testguest::typeARP) {
        require(frame.size() == 42, "ARP reply of the wrong size");
        return;
    }
    require(ethernet->type == testguest::typeIPv4, "sent frame of an unknown type");
    const auto packet = testguest::parseIPv4Frame(frame);
    require(packet.has_value(), "sent IPv4 packet does not parse");
    // The gateway's IPv4 headers carry no options.
    require(packet->versionIHL == 0x45, "sent IPv4 header of the wrong length");
    require(packet->headerChecksumOk, "sent IPv4 header checksum wrong");
    require(packet->totalLength == frame.size() - netcore::ethernetHeaderBytes,
            "sent IPv4 total length differs from the frame");
    const std::span<const std::uint8_t> body = packet->payload;
    const testguest::ipv4Address& src = packet->src;
    const testguest::ipv4Address& dst = packet->dst;
    switch (packet->proto) {
        case netcore::protoICMP:
            require(testguest::checksumValid(body), "sent ICMP checksum wrong");
            break;
        case netcore::protoUDP: {
            require(body.size() >= netcore::udpHeaderBytes, "sent UDP datagram too short");
            const std::size_t length = (std::size_t{body[4]} << 8) | body[5];
            require(length == body.size(), "sent UDP length differs from the packet");
            require(testguest::transportChecksumValid(src, dst, netcore::protoUDP, body),
                    "sent UDP checksum wrong");
            break;
        }
        case netcore::protoTCP:
            if (windowed) {
                checkWindowedHeader(body);
            } else {
                // The gateway's segments carry no options.
                require(body.size() >= netcore::tcpHeaderBytes &&
                            std::size_t{body[netcore::offTCPDataOffset]} >> 4 ==
                                netcore::tcpHeaderBytes / 4,
                        "sent TCP header of the wrong length");
            }
            require(testguest::transportChecksumValid(src, dst, netcore::protoTCP, body),
                    "sent TCP checksum wrong");
            break;
        default:
            require(false, "sent IPv4 packet of an unknown protocol");
    }
}

// Waits for every DNS answer still in flight, which may yet write to what a harness is about
// to tear down.
inline void waitForAnswers() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (services::dns::answersInFlight() != 0) {
        require(std::chrono::steady_clock::now() < until, "DNS answer never finished");
        std::this_thread::yield();
    }
}

inline platform::result<std::shared_ptr<platform::pendingDial>> refusedDial(
    const platform::dialRequest&, const platform::dialCompletion&) {
    require(false, "a TCP dial got past the refusal of private destinations");
    return platform::fail(platform::errorKind::failed, "no dial here");
}

class gatewayRig {
  public:
    gatewayRig() : gatewayRig(false, refusedDial) {}

    // allowPrivate lets the relays past their policy: only for a harness whose frames are
    // all TCP, dialed through its own in-memory dial.
    gatewayRig(bool allowPrivate, relay::dialFunction dial, relay::tcpOptions tcp = {}) {
        main::gatewayHooks hooks;
        hooks.resolve = instantLookup;
        hooks.dial = std::move(dial);
        hooks.clock = [ticks = ticks_] {
            return platform::timePoint(std::chrono::milliseconds(ticks->load()));
        };
        parts = main::assembleGateway(
            [sent = sent_, windowed = tcp.windowed](netcore::byteView frame) {
                checkSentFrame(frame.span(), windowed);
                std::lock_guard lock(sent->mu);
                sent->frames += 1;
                return platform::error();
            },
            allowPrivate, std::move(hooks), tcp);
        gw = parts.gw;
    }

    // Ends with every DNS answer finished, so nothing outlives the input it came from.
    ~gatewayRig() {
        waitForAnswers();
        gw->close();
    }

    void deliver(std::span<const std::uint8_t> frame) {
        byteVector copy(frame.begin(), frame.end());
        confineDestination(copy);
        gw->frame(netcore::byteView(copy));
    }

    // The gateway's clock stands still unless moved.
    void advance(std::chrono::milliseconds by) { ticks_->fetch_add(by.count()); }

    std::size_t sentFrames() {
        std::lock_guard lock(sent_->mu);
        return sent_->frames;
    }

    main::assembledGateway parts;
    std::shared_ptr<netcore::gateway> gw;

  private:
    struct counter {
        std::mutex mu;
        std::size_t frames = 0;
    };
    std::shared_ptr<counter> sent_ = std::make_shared<counter>();
    std::shared_ptr<std::atomic<std::int64_t>> ticks_ =
        std::make_shared<std::atomic<std::int64_t>>(1'000'000);
};

}  // namespace veskar::fuzz
