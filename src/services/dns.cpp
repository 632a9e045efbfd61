// The DNS responder: the guest's queries to the gateway are answered from the host's own
// resolver, A queries with the host's IPv4 addresses, AAAA with an empty success (the guest
// network has no IPv6), everything else with a name error. Each answer runs on a thread of
// its own so that a slow lookup holds up neither the guest's other traffic nor the lock.
#include "services/dns.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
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
constexpr std::size_t offId = 0;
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
constexpr std::uint32_t answerTtl = 60;
constexpr std::uint16_t namePointerToQuestion = 0xC000 | headerBytes;
constexpr std::uint8_t rcodeMask = 0x0F;

// An answer record, offsets from its first byte.
constexpr std::size_t offAnswerName = 0;
constexpr std::size_t offAnswerType = 2;
constexpr std::size_t offAnswerClass = 4;
constexpr std::size_t offAnswerTtl = 6;
constexpr std::size_t offAnswerLength = 10;
constexpr std::size_t offAnswerAddress = 12;
static_assert(offAnswerAddress + ipv4AddressBytes == answerBytes);

std::atomic<std::size_t> inFlight{0};

bool reserveAnswer() {
    std::size_t current = inFlight.load();
    while (current < maxAnswersInFlight) {
        if (inFlight.compare_exchange_weak(current, current + 1)) {
            return true;
        }
    }
    return false;
}

void releaseAnswer() {
    inFlight.fetch_sub(1);
}

}  // namespace

std::optional<question> parseQuery(ByteView message) {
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
        const ByteView label = message.sub(pos + 1, length);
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

Bytes response(ByteView query, const question& q, std::uint8_t rcode,
               std::span<const Ipv4> addresses) {
    const std::size_t count = std::min(addresses.size(), maxAnswers);
    Bytes out(headerBytes + q.echo.size() + count * answerBytes);
    ByteWriter writer(out);
    writer.bytes(offId, query.sub(offId, idBytes).span());
    writer.u16(offFlags, static_cast<std::uint16_t>(responseFlags | (rcode & rcodeMask)));
    writer.u16(offQdcount, 1);
    writer.u16(offAncount, static_cast<std::uint16_t>(count));
    writer.bytes(headerBytes, q.echo.span());
    std::size_t at = headerBytes + q.echo.size();
    for (std::size_t i = 0; i < count; ++i, at += answerBytes) {
        writer.u16(at + offAnswerName, namePointerToQuestion);
        writer.u16(at + offAnswerType, typeA);
        writer.u16(at + offAnswerClass, classIN);
        writer.u32(at + offAnswerTtl, answerTtl);
        writer.u16(at + offAnswerLength, ipv4AddressBytes);
        writer.bytes(at + offAnswerAddress, addresses[i]);
    }
    return out;
}

std::size_t answersInFlight() {
    return inFlight.load();
}

}  // namespace dns

dnsResponder::dnsResponder(netcore::partLink& link, resolveFunction resolve)
    : link_(link), resolve_(std::move(resolve)) {}

void dnsResponder::datagram(const netcore::packetIP& packet, const netcore::udpDatagram& udp) {
    // Too many answers pending, for this guest or for all: the guest's resolver will ask
    // again.
    if (answersInFlight == dns::maxAnswersInFlightPerGateway || !dns::reserveAnswer()) {
        return;
    }
    ++answersInFlight;
    // The thread gets copies of its own; the frame is gone once this call returns. It
    // holds the gateway, and with it this responder, for as long as it runs.
    netcore::packetIP query;
    query.src = packet.src;
    query.dst = packet.dst;
    const platform::Error started = platform::startThread(
        [self = link_.keepAlive(), this, query, sport = udp.sport, copy = udp.data.copy()] {
            dnsReply(query, sport, copy);
            {
                std::lock_guard lock(link_.mutex());
                --answersInFlight;
            }
            dns::releaseAnswer();
        });
    if (started) {
        // The query is dropped like any other the gateway cannot serve.
        --answersInFlight;
        dns::releaseAnswer();
    }
}

void dnsResponder::dnsReply(const netcore::packetIP& query, std::uint16_t sport,
                            const netcore::Bytes& message) {
    using netcore::Bytes;
    using netcore::Ipv4;
    const std::optional<dns::question> q = dns::parseQuery(message);
    if (!q) {
        return;
    }
    std::uint8_t rcode = dns::rcodeNameError;
    std::array<Ipv4, dns::maxAnswers> kept{};
    std::size_t keptCount = 0;
    if (q->type == dns::typeA && !q->name.empty() && q->name.size() <= dns::maxNameText) {
        // The host's resolver takes the name as a C string: a zero byte inside a label would
        // have it look up only the text before that byte and answer for a name that was
        // never asked. Such a name cannot be resolved, an error like any other lookup error.
        platform::Result<std::vector<Bytes>> found =
            platform::fail(platform::ErrorKind::failed, "zero byte in the name");
        if (q->name.find('\0') == std::string::npos) {
            // No lock is held here: the lookup may take up to its deadline.
            found = resolve_(q->name, link_.now() + dns::lookupTime);
        }
        if (found) {
            rcode = dns::rcodeNoError;
            for (const Bytes& address : *found) {
                if (keptCount == kept.size()) {
                    break;
                }
                if (const std::optional<Ipv4> form = netcore::ipv4Form(address)) {
                    kept[keptCount++] = *form;
                }
            }
        }
    } else if (q->type == dns::typeAAAA) {
        rcode = dns::rcodeNoError;  // no IPv6 on the guest network: an empty success
    }
    const Bytes answer =
        dns::response(message, *q, rcode, std::span<const Ipv4>(kept.data(), keptCount));

    std::lock_guard lock(link_.mutex());
    if (link_.closed()) {
        return;
    }
    link_.replyUDP(netcore::gatewayIP, query.src, netcore::portDNS, sport, answer);
}

}  // namespace veskar::services
