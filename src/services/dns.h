// The DNS responder: the guest's queries to the gateway, answered from the hosts file at
// once or from the host's resolver on a thread per query, within the pool that all guests
// share; and its message handling, reading the one question of a query and building the
// answer from the addresses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
// replaces it. The lookup keeps hold until it has really ended, past the deadline too.
using resolveFunction = std::function<platform::result<std::vector<netcore::byteVector>>(
    const std::string& name, netcore::timePoint deadline, platform::lookupHold hold)>;

// The addresses that the host's hosts file gives a name, or none when it holds no IPv4
// address for it; platform::hostsFileIPv4 unless a test replaces it.
using hostsFunction =
    std::function<std::optional<std::vector<netcore::byteVector>>(const std::string& name)>;

namespace dns {

// The places for answers in progress that all guests of the process share. A place is held
// from the hand-off until the answer has gone out and the host's lookup behind it has really
// ended, which may be long after the answer's deadline: a hanging resolver keeps its lookup
// threads, and they are counted against the guest that started them. A guest holds at most
// its share: perGuest, or the pool's part for each guest once more guests hold places or
// wait for one than the pool has perGuest shares for. A guest that was refused counts as
// waiting for waitWindow afterwards (its resolver asks again within it), so that places that
// come back go to it rather than back to a guest that already holds its part.
class lookupPool {
  public:
    lookupPool(std::size_t capacity, std::size_t perGuest);

    using place = std::shared_ptr<const void>;
    // A guest's identity: the pool tells guests apart by it and keeps it while they hold
    // places, so that no other guest can come to share it meanwhile.
    using guestToken = std::shared_ptr<const void>;

    static constexpr std::chrono::seconds waitWindow{4};

    // One more place for the guest, or none when its share or the pool is used up.
    place take(const guestToken& guest, netcore::timePoint now);

    // The guest is gone: it waits no more. Places it still holds come back as they end.
    void leave(const guestToken& guest);

    std::size_t used() const;
    std::size_t heldBy(const guestToken& guest) const;
    // The most places one guest may hold while this many guests hold or want places.
    std::size_t share(std::size_t guests) const;

  private:
    struct state;
    std::shared_ptr<state> state_;
};

// The process-wide pool of every gateway's DNS responder.
lookupPool& sharedPool();

}  // namespace dns

class dnsResponder final : public netcore::udpPart {
  public:
    dnsResponder(netcore::partLink& link, resolveFunction resolve,
                 hostsFunction hosts = platform::hostsFileIPv4,
                 dns::lookupPool& pool = dns::sharedPool());
    ~dnsResponder() override;
    dnsResponder(const dnsResponder&) = delete;
    dnsResponder& operator=(const dnsResponder&) = delete;

    // With the gateway's lock held: answers a name from the hosts file at once, and hands
    // any other query to a thread of its own (dnsReply).
    void datagram(const netcore::packetIP& packet, const netcore::udpDatagram& udp) override;

    // This guest's places in the pool: its answers and lookups that have not ended.
    std::size_t answersInFlight() const { return pool_.heldBy(guest_); }

  private:
    // The answering thread: looks the name up without the lock, then answers under it.
    void dnsReply(const netcore::packetIP& query, std::uint16_t sport,
                  const netcore::byteVector& message, const dns::lookupPool::place& place);
    // Sends the answer to the guest, unless the gateway has closed; with the lock held.
    void send(const netcore::packetIP& query, std::uint16_t sport,
              const netcore::byteVector& answer);

    netcore::partLink& link_;
    const resolveFunction resolve_;
    const hostsFunction hosts_;
    dns::lookupPool& pool_;
    const dns::lookupPool::guestToken guest_ = std::make_shared<const int>(0);
};

namespace dns {

using netcore::byteVector;
using netcore::byteView;
using netcore::ipv4Address;

inline constexpr std::uint16_t typeA = 1;
inline constexpr std::uint16_t typeAAAA = 28;

inline constexpr std::uint8_t rcodeNoError = 0;
inline constexpr std::uint8_t rcodeNameError = 3;

inline constexpr std::size_t headerBytes = 12;
inline constexpr std::size_t answerBytes = 16;
inline constexpr std::size_t maxAnswers = 4;
inline constexpr std::size_t maxNameText = 253;
inline constexpr auto lookupTime = std::chrono::seconds(4);

// Each query is answered on a thread of its own; beyond this many answers and lookups in
// progress in the whole process (the shared pool) a query is dropped, as if its thread could
// not be started, so that a flood of queries against a slow resolver cannot exhaust threads
// or memory. The platform's own bound on lookups is the same, so the pool is what refuses.
inline constexpr std::size_t maxAnswersInFlight = 256;
// One guest's share of them at most, so that a guest flooding a slow resolver with queries
// cannot take every place and leave the other guests' queries unanswered.
inline constexpr std::size_t maxAnswersInFlightPerGateway = 16;

// The first question of a query.
struct question {
    std::string name;  // labels joined with ".", as received; empty for the root
    std::uint16_t type = 0;
    byteView echo;  // name, type and class exactly as received (a view into the query)
};

// None when the query is not answered at all: too short, no question, or a name that is
// malformed, compressed or too long in labels.
std::optional<question> parseQuery(byteView message);

// The response to a query whose question is q: the query's ID, the echoed question, and
// one A record per address (at most maxAnswers are used).
byteVector response(byteView query, const question& q, std::uint8_t rcode,
                    std::span<const ipv4Address> addresses);

// Whether an A query's name can be given to the host's resolver: 1 to 253 characters and no
// zero byte. Any other name gets a name error without a lookup.
bool lookupable(const std::string& name);

// The success response to an A query: one record for each of the first maxAnswers addresses
// that have an IPv4 form, in their order.
byteVector answerFrom(byteView query, const question& q, std::span<const byteVector> addresses);

// Places of the shared pool in use: answers and lookups in progress, process-wide.
std::size_t answersInFlight();

}  // namespace dns
}  // namespace veskar::services
