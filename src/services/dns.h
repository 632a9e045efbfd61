// The DNS responder: the guest's queries to the gateway, answered from the host's resolver
// on a thread per query; and its message handling, reading the one question of a query and
// building the answer from the resolver's addresses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "netcore/bytes.h"
#include "netcore/part.h"
#include "netcore/types.h"
#include "platform/platform.h"

namespace veskar::services {

// The IPv4 addresses of a name, by the deadline; platform::resolveIPv4 unless a test
// replaces it.
using resolveFunction = std::function<platform::Result<std::vector<netcore::Bytes>>(
    const std::string& name, netcore::TimePoint deadline)>;

class dnsResponder final : public netcore::udpPart {
  public:
    dnsResponder(netcore::partLink& link, resolveFunction resolve);

    // With the gateway's lock held: hands the query to a thread of its own (dnsReply).
    void datagram(const netcore::packetIP& packet, const netcore::udpDatagram& udp) override;

    std::size_t answersInFlight = 0;  // this guest's share of the answer threads; under the lock

  private:
    // The answering thread: looks the name up without the lock, then answers under it.
    void dnsReply(const netcore::packetIP& query, std::uint16_t sport,
                  const netcore::Bytes& message);

    netcore::partLink& link_;
    const resolveFunction resolve_;
};

namespace dns {

using netcore::Bytes;
using netcore::ByteView;
using netcore::Ipv4;

inline constexpr std::uint16_t typeA = 1;
inline constexpr std::uint16_t typeAAAA = 28;

inline constexpr std::uint8_t rcodeNoError = 0;
inline constexpr std::uint8_t rcodeNameError = 3;

inline constexpr std::size_t headerBytes = 12;
inline constexpr std::size_t answerBytes = 16;
inline constexpr std::size_t maxAnswers = 4;
inline constexpr std::size_t maxNameText = 253;
inline constexpr auto lookupTime = std::chrono::seconds(4);

// Each query is answered on a thread of its own; beyond this many answers in flight in the
// whole process a query is dropped, as if its thread could not be started, so that a flood
// of queries against a slow resolver cannot exhaust threads or memory.
inline constexpr std::size_t maxAnswersInFlight = 256;
// One guest's share of them, so that a guest flooding a slow resolver with queries cannot
// take every place and leave the other guests' queries unanswered.
inline constexpr std::size_t maxAnswersInFlightPerGateway = 16;

// The first question of a query.
struct question {
    std::string name;  // labels joined with ".", as received; empty for the root
    std::uint16_t type = 0;
    ByteView echo;  // name, type and class exactly as received (a view into the query)
};

// None when the query is not answered at all: too short, no question, or a name that is
// malformed, compressed or too long in labels.
std::optional<question> parseQuery(ByteView message);

// The response to a query whose question is q: the query's ID, the echoed question, and
// one A record per address (at most maxAnswers are used).
Bytes response(ByteView query, const question& q, std::uint8_t rcode,
               std::span<const Ipv4> addresses);

// Answers currently being worked on by their threads, process-wide.
std::size_t answersInFlight();

}  // namespace dns
}  // namespace veskar::services
