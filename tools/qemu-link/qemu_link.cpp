// QEMU stream framing and address parsing for veskar-qemu-link.
#include "qemu_link.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "bridge/extensions.h"
#include "netcore/text.h"
#include "netcore/types.h"
#include "netcore/wire.h"

namespace veskar::qemulink {

// Bytes may arrive cut at any point, so prefixFill_, inBody_ and remaining_ carry the position
// from one call to the next. A chunk that ends two bytes into a prefix leaves prefixFill_ at 2,
// and the next call takes only the rest. One chunk may also complete several frames, each handed
// to sink_ before the next prefix is read.
platform::error streamDecoder::feed(byteView bytes) {
    // After a bad length the next frame's start cannot be found, so the failure is permanent for
    // this decoder.
    if (failed_) {
        return platform::error(platform::errorKind::failed, "stream framing already broken");
    }
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (!inBody_) {
            const std::size_t take = std::min(lengthPrefixBytes - prefixFill_, bytes.size() - at);
            byteView piece = bytes.sub(at, take);
            std::copy(piece.span().begin(), piece.span().end(), prefix_.begin() + prefixFill_);
            prefixFill_ += take;
            at += take;
            if (prefixFill_ < lengthPrefixBytes) {
                break;
            }
            prefixFill_ = 0;
            const std::size_t length = byteView(prefix_).u32(0);
            // Two limits apply. A length above longestStreamFrame means the framing is lost and
            // ends the stream; one merely above longestRelayedFrame is believed, and its body is
            // counted off unstored so that the next prefix is still found.
            if (length > longestStreamFrame) {
                failed_ = true;
                return platform::error(platform::errorKind::failed,
                                       "frame length " + std::to_string(length) +
                                           " in QEMU's stream is beyond any Ethernet frame");
            }
            inBody_ = true;
            remaining_ = length;
            skipping_ = length > longestRelayedFrame;
            body_.clear();
            if (!skipping_) {
                body_.reserve(length);
            }
        }
        // This runs in the same pass that completes a prefix, even with no bytes left. A frame of
        // length 0 therefore reaches the sink at once, while for a longer one take is 0 and the
        // body waits for the next call.
        const std::size_t take = std::min(remaining_, bytes.size() - at);
        if (!skipping_) {
            byteView piece = bytes.sub(at, take);
            body_.insert(body_.end(), piece.span().begin(), piece.span().end());
        }
        at += take;
        remaining_ -= take;
        if (remaining_ == 0) {
            inBody_ = false;
            if (skipping_) {
                ++dropped_;
            } else {
                sink_(std::move(body_));
                // The sink may have moved the content out, so the next frame begins with a fresh
                // vector.
                body_ = byteVector();
            }
        }
    }
    return {};
}

namespace {
constexpr std::uint32_t shortFrame = 0x10000;  // above every 16-bit EtherType
}  // namespace

void etherTypeTally::count(byteView frame) {
    ++total_;
    // The size is tested first because a frame shorter than an Ethernet header has no EtherType to
    // read.
    ++byType_[frame.size() < netcore::ethernetHeaderBytes ? shortFrame
                                                          : frame.u16(netcore::offEtherType)];
}

std::string etherTypeTally::summary() const {
    std::string out = std::to_string(total_) + " frames";
    // The first entry opens the parenthesis and later ones follow a comma. Three IPv4 frames give
    // "3 frames (0x0800: 3)"; with nothing counted, the text is just "0 frames".
    const char* separator = " (";
    for (const auto& [type, n] : byType_) {
        out += separator;
        separator = ", ";
        if (type == shortFrame) {
            out += "short";
        } else {
            out += "0x";
            netcore::appendHex(out, type, 4);
        }
        out += ": " + std::to_string(n);
    }
    if (!byType_.empty()) {
        out += ")";
    }
    return out;
}

std::array<std::uint8_t, lengthPrefixBytes> lengthPrefix(std::size_t frameSize) {
    std::array<std::uint8_t, lengthPrefixBytes> out{};
    // The length covers the frame alone, not the prefix itself, which is how streamDecoder::feed
    // counts it.
    netcore::byteWriter(out).u32(0, static_cast<std::uint32_t>(frameSize));
    return out;
}

// Blocks in source.wait() only when it holds no frame, then gathers whatever source.ready() yields
// into one write, so a burst costs few writes and a lone frame is not delayed. onFrame sees a
// frame before it is written, so a failed write's frames are counted there but not in writes.
relayEnd relayToQEMU(const frameSource& source, platform::tcpStream& qemu,
                     const std::function<void(byteView)>& onFrame, std::size_t& writes) {
    byteVector batch;
    std::optional<byteVector> next;  // taken but beyond the last write's bound
    for (;;) {
        if (!next) {
            auto frame = source.wait();
            if (!frame) {
                return relayEnd::sourceEnded;
            }
            next = std::move(*frame);
        }
        batch.clear();
        bool ended = false;
        // A frame joins the batch only if its prefix fits as well. The first is taken whatever its
        // size, since otherwise one above qemuWriteBound would never leave next and the outer loop
        // would spin on empty writes.
        while (next && (batch.empty() ||
                        batch.size() + lengthPrefixBytes + next->size() <= qemuWriteBound)) {
            onFrame(*next);
            const auto prefix = lengthPrefix(next->size());
            batch.insert(batch.end(), prefix.begin(), prefix.end());
            batch.insert(batch.end(), next->begin(), next->end());
            auto more = source.ready();
            if (!more) {
                next.reset();
                ended = true;  // what was taken still goes out first
            } else {
                // Empty when nothing is waiting, which ends the batch; a frame that does not fit
                // stays in next and opens the following one without a wait.
                next = std::move(*more);
            }
        }
        if (qemu.write(batch)) {
            return relayEnd::writeFailed;
        }
        ++writes;
        if (ended) {
            return relayEnd::sourceEnded;
        }
    }
}

namespace {

platform::error invalid(std::string text) {
    return platform::error(platform::errorKind::failed, std::move(text));
}

}  // namespace

// Port 0 is accepted only where the caller allows it: for listening it lets the system choose, but
// it is no port to dial.
platform::result<endpoint> parseEndpoint(std::string_view text, bool allowZeroPort) {
    const auto parts = netcore::splitHostPort(text);
    if (!parts) {
        return std::unexpected(invalid("expected ADDRESS:PORT, got \"" + std::string(text) + "\""));
    }
    const auto address = netcore::parseDottedIPv4(parts->host);
    if (!address) {
        return std::unexpected(
            invalid("not a numeric IPv4 address: \"" + std::string(parts->host) + "\""));
    }
    const auto port = netcore::parsePort(parts->port);
    if (!port || (*port == 0 && !allowZeroPort)) {
        return std::unexpected(invalid("not a port: \"" + std::string(parts->port) + "\""));
    }
    return endpoint{*address, *port};
}

platform::result<gatewayURL> parseGatewayURL(std::string_view url) {
    constexpr std::string_view scheme = "ws://";
    if (!url.starts_with(scheme)) {
        return std::unexpected(invalid("the gateway URL must start with ws://"));
    }
    url.remove_prefix(scheme.size());
    // Without a slash the whole rest is the endpoint and the path becomes /bridge. A lone trailing
    // slash counts as a path and is kept as "/".
    const auto slash = url.find('/');
    auto where = parseEndpoint(url.substr(0, slash), false);
    if (!where) {
        return std::unexpected(where.error());
    }
    gatewayURL out{*where,
                   slash == std::string_view::npos ? "/bridge" : std::string(url.substr(slash))};
    return out;
}

std::string formatEndpoint(const endpoint& where) {
    return netcore::dotted(where.address) + ":" + std::to_string(where.port);
}

std::string grantedTCP(std::string_view ready) {
    return readyString(ready, bridge::tcpMember);
}

std::string readyString(std::string_view ready, std::string_view member) {
    // With exceptions off, malformed text yields a discarded value, which is not an object and so
    // takes the same exit as valid JSON of another kind.
    const auto parsed = nlohmann::json::parse(ready, nullptr, false);
    if (!parsed.is_object()) {
        return {};
    }
    const auto found = parsed.find(std::string(member));
    if (found == parsed.end() || !found->is_string()) {
        return {};
    }
    return found->get<std::string>();
}

// Turns "tcp:2222-:22" into "tcp:2222:22". The result holds only the protocol, digits and colons,
// so the hello can quote it without escaping.
platform::result<std::string> forwardEntry(std::string_view spec) {
    const auto bad = [&](std::string_view why) {
        return platform::fail(platform::errorKind::failed,
                              "--forward " + std::string(spec) + ": " + std::string(why));
    };
    const auto digits = [](std::string_view text) {
        // The length is checked before std::stoul runs, so the conversion can neither throw nor
        // overflow: "65536" fails on its value, "100000" on its length.
        return !text.empty() && text.size() <= 5 &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
               std::stoul(std::string(text)) <= 65535;
    };
    const auto colon = spec.find(':');
    const std::string_view proto = spec.substr(0, colon);
    if (colon == std::string_view::npos || (proto != "tcp" && proto != "udp")) {
        return bad("begins with tcp: or udp:");
    }
    const std::string_view rest = spec.substr(colon + 1);
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) {
        return bad("has the form tcp:HOSTPORT-:GUESTPORT");
    }
    std::string_view host = rest.substr(0, dash);
    if (const auto hostColon = host.rfind(':'); hostColon != std::string_view::npos) {
        if (hostColon != 0) {
            return bad("the host address is the gateway's own (--forward-bind): leave it out");
        }
        host.remove_prefix(1);
    }
    const std::string_view guest = rest.substr(dash + 1);
    const auto guestColon = guest.rfind(':');
    if (guestColon == std::string_view::npos) {
        return bad("has the form tcp:HOSTPORT-:GUESTPORT");
    }
    const std::string_view guestAddress = guest.substr(0, guestColon);
    if (!guestAddress.empty() && guestAddress != netcore::dotted(netcore::guestIP)) {
        return bad("the guest's address is " + netcore::dotted(netcore::guestIP));
    }
    const std::string_view guestPort = guest.substr(guestColon + 1);
    // digits() must come first, as it guards the conversion of the guest's port. An empty host
    // port fails here too; a free port is asked for with an explicit 0.
    if (!digits(host) || !digits(guestPort) || std::stoul(std::string(guestPort)) == 0) {
        return bad(
            "ports are numbers, the host's 0 to 65535 (0: any free one), the guest's 1 to "
            "65535");
    }
    return std::string(proto) + ":" + std::string(host) + ":" + std::string(guestPort);
}

std::vector<std::string> forwardReport(std::string_view ready,
                                       const std::vector<std::string>& specs) {
    std::vector<std::string> lines;
    const auto parsed = nlohmann::json::parse(ready, nullptr, false);
    if (!parsed.is_object()) {
        return lines;
    }
    const auto found = parsed.find(std::string(bridge::forwardMember));
    if (found == parsed.end() || !found->is_array()) {
        return lines;
    }
    for (std::size_t i = 0; i < found->size(); ++i) {
        const auto& outcome = (*found)[i];
        // Outcomes are matched to specs by position, so specs must be in the order in which the
        // entries were sent. An outcome of another shape is skipped without shifting those after
        // it.
        const std::string spec = i < specs.size() ? specs[i] : "forward " + std::to_string(i + 1);
        if (!outcome.is_object()) {
            continue;
        }
        const auto port = outcome.find("port");
        const auto refused = outcome.find("refused");
        if (port != outcome.end() && port->is_number_unsigned()) {
            lines.push_back(spec + ": host port " + std::to_string(port->get<unsigned>()));
        } else if (refused != outcome.end() && refused->is_string()) {
            lines.push_back(spec + ": refused (" + refused->get<std::string>() + ")");
        }
    }
    return lines;
}

bool tokenHasForm(std::string_view text) {
    constexpr std::size_t tokenLength = 32;
    return text.size() == tokenLength && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The last match wins, so a file to which several gateway runs were appended gives the newest
// token. Lines of any other form are passed over, and an empty result means that none was found.
std::string tokenFromText(std::string_view text) {
    constexpr std::string_view label = "Connection token: ";
    std::string found;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Trailing blanks and the carriage return of a CRLF file would otherwise spoil the exact
        // length test.
        while (!line.empty() &&
               (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        if (line.starts_with(label)) {
            line.remove_prefix(label.size());
        }
        if (tokenHasForm(line)) {
            found = std::string(line);
        }
    }
    return found;
}

// Returns the current delay and doubles the stored one up to longest. From 0.5 s with a limit of
// 15 s, the delays run 0.5, 1, 2, 4, 8, 15 and then stay at 15.
platform::duration redialSchedule::next() {
    const platform::duration now = next_;
    next_ = std::min<platform::duration>(next_ * 2, longest);
    return now;
}

}  // namespace veskar::qemulink
