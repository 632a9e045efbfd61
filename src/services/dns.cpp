// The DNS responder: the guest's queries to the gateway are answered from the host's own
// resolver, A queries with the host's IPv4 addresses, AAAA with an empty success (the guest
// network has no IPv6), everything else with a name error. Each answer runs on a thread of
// its own so that a slow lookup holds up neither the guest's other traffic nor the lock.
#include "services/dns.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "netcore/part.h"
#include "netcore/policy.h"
#include "netcore/types.h"
#include "netcore/wire.h"
#include "platform/platform.h"

namespace veskar::services {
namespace dns {
using namespace netcore;
namespace {

// Header fields.
constexpr std::size_t offID = 0;
constexpr std::size_t offFlags = 2;
constexpr std::size_t offQdcount = 4;
constexpr std::size_t offAncount = 6;
constexpr std::size_t idBytes = 2;

// A query shorter than a header and the smallest question (root name, type, class) plus
// one byte is not answered.
constexpr std::size_t minQueryBytes = 18;
constexpr std::size_t maxLabels = 32;
constexpr std::uint8_t maxLabelBytes = 63;  // larger values are compression pointers or reserved
constexpr std::size_t typeAndClassBytes = 4;

// QR, RD and RA set, opcode 0; the low four bits carry the RCODE.
constexpr std::uint16_t responseFlags = 0x8180;

constexpr std::uint16_t classIN = 1;
constexpr std::uint32_t answerTTL = 60;
constexpr std::uint16_t namePointerToQuestion = 0xC000 | headerBytes;
constexpr std::uint8_t rcodeMask = 0x0F;

// An answer record, offsets from its first byte.
constexpr std::size_t offAnswerName = 0;
constexpr std::size_t offAnswerType = 2;
constexpr std::size_t offAnswerClass = 4;
constexpr std::size_t offAnswerTTL = 6;
constexpr std::size_t offAnswerLength = 10;
constexpr std::size_t offAnswerAddress = 12;
static_assert(offAnswerAddress + ipv4AddressBytes == answerBytes);

}  // namespace

std::optional<question> parseQuery(byteView message) {
    if (message.size() < minQueryBytes || message.u16(offQdcount) == 0) {
        return std::nullopt;
    }
    question q;
    std::size_t pos = headerBytes;
    std::size_t labels = 0;
    while (pos < message.size()) {
        const std::uint8_t length = message.u8(pos);
        if (length == 0) {
            break;
        }
        // Compression in a question is not followed: a pointer has no place there, and
        // following one is how malformed queries loop or read out of bounds.
        if (labels == maxLabels || length > maxLabelBytes) {
            return std::nullopt;
        }
        if (!message.has(pos + 1, length)) {
            return std::nullopt;
        }
        if (labels != 0) {
            q.name += '.';
        }
        const byteView label = message.sub(pos + 1, length);
        q.name.append(label.span().begin(), label.span().end());
        ++labels;
        pos += 1 + std::size_t{length};
    }
    // The terminating zero, the type and the class must all be there.
    if (!message.has(pos, 1 + typeAndClassBytes)) {
        return std::nullopt;
    }
    q.type = message.u16(pos + 1);
    q.echo = message.sub(headerBytes, pos + 1 + typeAndClassBytes - headerBytes);
    return q;
}

byteVector response(byteView query, const question& q, std::uint8_t rcode,
                    std::span<const ipv4Address> addresses) {
    const std::size_t count = std::min(addresses.size(), maxAnswers);
    byteVector out(headerBytes + q.echo.size() + count * answerBytes);
    byteWriter writer(out);
    writer.bytes(offID, query.sub(offID, idBytes).span());
    writer.u16(offFlags, static_cast<std::uint16_t>(responseFlags | (rcode & rcodeMask)));
    writer.u16(offQdcount, 1);
    writer.u16(offAncount, static_cast<std::uint16_t>(count));
    writer.bytes(headerBytes, q.echo.span());
    std::size_t at = headerBytes + q.echo.size();
    for (std::size_t i = 0; i < count; ++i, at += answerBytes) {
        writer.u16(at + offAnswerName, namePointerToQuestion);
        writer.u16(at + offAnswerType, typeA);
        writer.u16(at + offAnswerClass, classIN);
        writer.u32(at + offAnswerTTL, answerTTL);
        writer.u16(at + offAnswerLength, ipv4AddressBytes);
        writer.bytes(at + offAnswerAddress, addresses[i]);
    }
    return out;
}

struct lookupPool::state {
    state(std::size_t capacity, std::size_t perGuest) : capacity(capacity), perGuest(perGuest) {}

    const std::size_t capacity;
    const std::size_t perGuest;
    mutable std::mutex mu;
    std::size_t used = 0;
    std::unordered_map<const void*, std::size_t> held;  // by guest, only those holding some
    // Guests refused a place that hold none, with when they were last refused.
    std::unordered_map<const void*, std::pair<guestToken, netcore::timePoint>> waiting;
};

lookupPool::lookupPool(std::size_t capacity, std::size_t perGuest)
    : state_(std::make_shared<state>(capacity, perGuest)) {}

std::size_t lookupPool::share(std::size_t guests) const {
    return std::min(state_->perGuest,
                    std::max<std::size_t>(1, state_->capacity / std::max<std::size_t>(1, guests)));
}

lookupPool::place lookupPool::take(const guestToken& guest, netcore::timePoint now) {
    std::lock_guard lock(state_->mu);
    std::erase_if(state_->waiting,
                  [&](const auto& entry) { return now - entry.second.second >= waitWindow; });
    const auto found = state_->held.find(guest.get());
    const std::size_t holds = found == state_->held.end() ? 0 : found->second;
    const bool counted = holds != 0 || state_->waiting.contains(guest.get());
    const std::size_t guests = state_->held.size() + state_->waiting.size() + (counted ? 0 : 1);
    if (state_->used >= state_->capacity || holds >= share(guests)) {
        if (holds == 0) {
            state_->waiting.insert_or_assign(guest.get(), std::pair{guest, now});
        }
        return nullptr;
    }
    state_->waiting.erase(guest.get());
    ++state_->used;
    ++state_->held[guest.get()];
    // The place gives itself back when its last holder lets go; it keeps the pool's state
    // and the guest's token for as long.
    return place(guest.get(), [s = state_, guest](const void*) {
        std::lock_guard lock(s->mu);
        --s->used;
        if (auto it = s->held.find(guest.get()); it != s->held.end() && --it->second == 0) {
            s->held.erase(it);
        }
    });
}

void lookupPool::leave(const guestToken& guest) {
    std::lock_guard lock(state_->mu);
    state_->waiting.erase(guest.get());
}

std::size_t lookupPool::used() const {
    std::lock_guard lock(state_->mu);
    return state_->used;
}

std::size_t lookupPool::heldBy(const guestToken& guest) const {
    std::lock_guard lock(state_->mu);
    const auto found = state_->held.find(guest.get());
    return found == state_->held.end() ? 0 : found->second;
}

lookupPool& sharedPool() {
    // Never destroyed: the last hold on a gateway may go on one of its background threads
    // after the program has begun to exit, and its responder leaves the pool then.
    static lookupPool* const pool =
        new lookupPool(maxAnswersInFlight, maxAnswersInFlightPerGateway);
    return *pool;
}

std::size_t answersInFlight() {
    return sharedPool().used();
}

bool lookupable(const std::string& name) {
    // The host's resolver takes the name as a C string: a zero byte inside a label would
    // have it look up only the text before that byte and answer for a name that was never
    // asked. Such a name cannot be resolved, an error like any other lookup error.
    return !name.empty() && name.size() <= maxNameText && name.find('\0') == std::string::npos;
}

byteVector answerFrom(byteView query, const question& q, std::span<const byteVector> addresses) {
    std::array<ipv4Address, maxAnswers> kept{};
    std::size_t keptCount = 0;
    for (const byteVector& address : addresses) {
        if (keptCount == kept.size()) {
            break;
        }
        if (const std::optional<ipv4Address> form = ipv4Form(address)) {
            kept[keptCount++] = *form;
        }
    }
    return response(query, q, rcodeNoError, std::span<const ipv4Address>(kept.data(), keptCount));
}

}  // namespace dns

dnsResponder::dnsResponder(netcore::partLink& link, resolveFunction resolve, hostsFunction hosts,
                           dns::lookupPool& pool)
    : link_(link), resolve_(std::move(resolve)), hosts_(std::move(hosts)), pool_(pool) {}

dnsResponder::~dnsResponder() {
    pool_.leave(guest_);
}

void dnsResponder::datagram(const netcore::packetIP& packet, const netcore::udpDatagram& udp) {
    netcore::packetIP query;
    query.src = packet.src;
    query.dst = packet.dst;
    // A name that the hosts file holds is answered at once, from a small local file: it never
    // waits for a place behind the lookups of names that the resolver has to ask about.
    if (const std::optional<dns::question> q = dns::parseQuery(udp.data);
        q && q->type == dns::typeA && dns::lookupable(q->name)) {
        if (auto listed = hosts_(q->name)) {
            send(query, udp.sport, dns::answerFrom(udp.data, *q, *listed));
            return;
        }
    }
    // No place for this guest or none at all: the query is dropped, and the guest's resolver
    // will ask again.
    // The pool is the whole process's, so it goes by the process's clock, not this
    // gateway's.
    dns::lookupPool::place place = pool_.take(guest_, platform::now());
    if (!place) {
        return;
    }
    // The thread gets copies of its own; the frame is gone once this call returns. It
    // holds the gateway, and with it this responder, for as long as it runs. A thread that
    // cannot start drops the query like any other the gateway cannot serve, and its place
    // goes back with the body.
    (void)platform::startThread(
        [self = link_.keepAlive(), this, query, sport = udp.sport, copy = udp.data.copy(),
         place = std::move(place)] { dnsReply(query, sport, copy, place); });
}

void dnsResponder::send(const netcore::packetIP& query, std::uint16_t sport,
                        const netcore::byteVector& answer) {
    if (link_.closed()) {
        return;
    }
    link_.replyUDP(netcore::gatewayIP, query.src, netcore::portDNS, sport, answer);
}

void dnsResponder::dnsReply(const netcore::packetIP& query, std::uint16_t sport,
                            const netcore::byteVector& message,
                            const dns::lookupPool::place& place) {
    using netcore::byteVector;
    const std::optional<dns::question> q = dns::parseQuery(message);
    if (!q) {
        return;
    }
    byteVector answer;
    if (q->type == dns::typeA && dns::lookupable(q->name)) {
        // No lock is held here: the lookup may take up to its deadline. It keeps the place
        // until it has really ended.
        platform::result<std::vector<byteVector>> found =
            resolve_(q->name, link_.now() + dns::lookupTime, place);
        if (!found && found.error().kind() == platform::errorKind::exhausted) {
            return;  // never tried: no answer, so that the guest asks again
        }
        answer = found ? dns::answerFrom(message, *q, *found)
                       : dns::response(message, *q, dns::rcodeNameError, {});
    } else {
        // No IPv6 on the guest network: AAAA gets an empty success. Every other type, and a
        // name that cannot be looked up, gets a name error.
        answer = dns::response(
            message, *q, q->type == dns::typeAAAA ? dns::rcodeNoError : dns::rcodeNameError, {});
    }
    std::lock_guard lock(link_.mutex());
    send(query, sport, answer);
}

}  // namespace veskar::services
