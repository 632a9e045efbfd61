// Allowed origins and trusted proxies.
#include "bridge/web_policy.h"

#include <algorithm>
#include <ranges>

#include "netcore/text.h"

namespace veskar::bridge {
namespace {

// Decides two things about a web request: whether its Origin header names an allowed site, and
// which address counts as its client behind proxies. An origin is first reduced to one canonical
// string, so the allow list can be searched by plain equality; its entries must therefore already
// be in that form. Proxy networks are parsed from CIDR text into a masked base and a prefix, and
// the client search tests the peer first, then walks the forwarded entries from right to left
// until one lies outside those networks.
bool isHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// An IPv6 address as a proxy writes it: hex digits, colons and perhaps a dotted tail; not
// checked further, since only a trusted proxy's own entry is ever taken.
bool looksLikeIPv6(std::string_view text) {
    constexpr std::size_t longestIPv6Text = 45;
    // At least two colons: an IPv4 address with a port is not one.
    return !text.empty() && text.size() <= longestIPv6Text &&
           std::count(text.begin(), text.end(), ':') >= 2 &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return netcore::hexValue(c) >= 0 || c == ':' || c == '.'; });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::optional<std::string> normalOrigin(std::string_view text) {
    const std::string lower = netcore::asciiLower(text);
    std::string_view rest = lower;
    std::string_view scheme;
    std::string_view defaultPort;
    if (rest.starts_with("https://")) {
        scheme = "https";
        defaultPort = "443";
    } else if (rest.starts_with("http://")) {
        scheme = "http";
        defaultPort = "80";
    } else {
        return std::nullopt;
    }
    rest.remove_prefix(scheme.size() + 3);
    if (rest.ends_with("/")) {
        rest.remove_suffix(1);
    }
    std::string_view host = rest;
    std::string_view port;
    if (rest.starts_with("[")) {
        const auto close = rest.find(']');
        // For "[::1]" close is 4, so the three characters between the brackets are checked; host
        // keeps the brackets.
        if (close == std::string_view::npos || !looksLikeIPv6(rest.substr(1, close - 1))) {
            return std::nullopt;
        }
        host = rest.substr(0, close + 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(":")) {
                return std::nullopt;
            }
            port = after.substr(1);
            if (port.empty()) {
                return std::nullopt;
            }
        }
    } else {
        if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            if (port.empty()) {
                return std::nullopt;
            }
        }
        if (host.empty() || !std::all_of(host.begin(), host.end(), isHostCharacter)) {
            return std::nullopt;
        }
    }
    if (!port.empty()) {
        const auto number = netcore::parsePort(port);
        // The port is compared and copied as text, so a leading zero has to be refused: "0443"
        // would not equal the default "443".
        if (!number || *number == 0 || port.front() == '0') {
            return std::nullopt;
        }
    }
    std::string out(scheme);
    out += "://";
    out += host;
    if (!port.empty() && port != defaultPort) {
        out += ':';
        out += port;
    }
    return out;
}

bool originList::allows(std::optional<std::string_view> originHeader) const {
    if (!originHeader) {
        return true;
    }
    const auto origin = normalOrigin(*originHeader);
    // A header that does not normalise, such as "null", is refused even though a missing header is
    // accepted.
    return origin && std::find(origins_.begin(), origins_.end(), *origin) != origins_.end();
}

std::optional<ipv4Network> ipv4Network::parse(std::string_view text) {
    ipv4Network network;
    std::string_view address = text;
    if (const auto slash = text.find('/'); slash != std::string_view::npos) {
        address = text.substr(0, slash);
        const std::string_view bits = text.substr(slash + 1);
        // One or two digits without a leading zero: this keeps std::stoul from throwing, while "0"
        // alone is still accepted.
        if (bits.empty() || bits.size() > 2 || (bits.size() == 2 && bits.front() == '0') ||
            !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        network.prefix = static_cast<unsigned>(std::stoul(std::string(bits)));
        if (network.prefix > 32) {
            return std::nullopt;
        }
    }
    const auto base = netcore::parseDottedIPv4(address);
    if (!base) {
        return std::nullopt;
    }
    network.base = *base;
    // Host bits set below the prefix are a typing error more often than not; the network
    // is what the prefix says.
    for (unsigned bit = network.prefix; bit < 32; ++bit) {
        network.base[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    }
    return network;
}

bool ipv4Network::contains(const platform::ipv4Address& address) const {
    // Compares just the first prefix bits, so a prefix of 0 runs no step and matches every
    // address.
    for (unsigned bit = 0; bit < prefix; ++bit) {
        const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
        if ((address[bit / 8] & mask) != (base[bit / 8] & mask)) {
            return false;
        }
    }
    return true;
}

bool trustedProxies::trusts(const platform::ipv4Address& peer) const {
    return std::any_of(networks_.begin(), networks_.end(),
                       [&](const ipv4Network& network) { return network.contains(peer); });
}

std::string trustedProxies::client(const platform::ipv4Address& peer,
                                   const std::vector<std::string_view>& forwardedFor) const {
    std::string fallback = netcore::dotted(peer);
    if (!trusts(peer)) {
        return fallback;
    }
    // From the right: the last header line first, and in each line its last entry first.
    std::size_t looked = 0;
    for (const std::string_view line : std::views::reverse(forwardedFor)) {
        std::string_view rest = line;
        while (!rest.empty()) {
            // The count runs across all header lines, so splitting entries over several lines does
            // not extend the limit.
            if (++looked > forwardedHopsLimit) {
                return fallback;
            }
            const auto comma = rest.rfind(',');
            const std::string_view entry =
                trimmed(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
            if (const auto address = netcore::parseDottedIPv4(entry)) {
                if (!trusts(*address)) {
                    return netcore::dotted(*address);
                }
                continue;
            }
            // The trusted networks are IPv4, so an IPv6 entry cannot be one of them and ends the
            // walk as the client.
            if (looksLikeIPv6(entry)) {
                return netcore::asciiLower(entry);
            }
            return fallback;
        }
    }
    // Reached when there were no entries, or when each one was itself a trusted proxy.
    return fallback;
}

}  // namespace veskar::bridge
