// QEMU stream framing and address parsing for veskar-qemu-link.
#include "qemu_link.h"

#include "bridge/extensions.h"
#include "netcore/wire.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

namespace veskar::qemulink {

platform::Error streamDecoder::feed(ByteView bytes) {
    if (failed_) {
        return platform::Error(platform::ErrorKind::failed, "stream framing already broken");
    }
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (!inBody_) {
            const std::size_t take = std::min(lengthPrefixBytes - prefixFill_, bytes.size() - at);
            ByteView piece = bytes.sub(at, take);
            std::copy(piece.span().begin(), piece.span().end(), prefix_.begin() + prefixFill_);
            prefixFill_ += take;
            at += take;
            if (prefixFill_ < lengthPrefixBytes) {
                break;
            }
            prefixFill_ = 0;
            const std::size_t length = ByteView(prefix_).u32(0);
            if (length > longestStreamFrame) {
                failed_ = true;
                return platform::Error(platform::ErrorKind::failed,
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
        const std::size_t take = std::min(remaining_, bytes.size() - at);
        if (!skipping_) {
            ByteView piece = bytes.sub(at, take);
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
                body_ = Bytes();
            }
        }
    }
    return {};
}

namespace {
constexpr std::uint32_t shortFrame = 0x10000;  // above every 16-bit EtherType
}  // namespace

void etherTypeTally::count(ByteView frame) {
    ++total_;
    ++byType_[frame.size() < netcore::ethernetHeaderBytes ? shortFrame
                                                          : frame.u16(netcore::offEtherType)];
}

std::string etherTypeTally::summary() const {
    std::string out = std::to_string(total_) + " frames";
    const char* separator = " (";
    for (const auto& [type, n] : byType_) {
        out += separator;
        separator = ", ";
        if (type == shortFrame) {
            out += "short";
        } else {
            static constexpr char digits[] = "0123456789abcdef";
            out += "0x";
            for (int shift = 12; shift >= 0; shift -= 4) {
                out += digits[(type >> shift) & 0xF];
            }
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
    netcore::ByteWriter(out).u32(0, static_cast<std::uint32_t>(frameSize));
    return out;
}

namespace {

platform::Error invalid(std::string text) {
    return platform::Error(platform::ErrorKind::failed, std::move(text));
}

// Dotted decimal with exactly four parts of 0 to 255 and no leading zeros.
bool parseIpv4(std::string_view text, platform::Ipv4& out) {
    for (std::size_t part = 0; part < out.size(); ++part) {
        const std::size_t end = part + 1 < out.size() ? text.find('.') : text.size();
        if (end == std::string_view::npos || end == 0 || end > 3 ||
            (end > 1 && text.front() == '0')) {
            return false;
        }
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, value);
        if (ec != std::errc() || ptr != text.data() + end || value > 255) {
            return false;
        }
        out[part] = static_cast<std::uint8_t>(value);
        text.remove_prefix(end == text.size() ? end : end + 1);
    }
    return true;
}

}  // namespace

platform::Result<endpoint> parseEndpoint(std::string_view text, bool allowZeroPort) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::unexpected(invalid("expected ADDRESS:PORT, got \"" + std::string(text) + "\""));
    }
    endpoint out;
    if (!parseIpv4(text.substr(0, colon), out.address)) {
        return std::unexpected(
            invalid("not a numeric IPv4 address: \"" + std::string(text.substr(0, colon)) + "\""));
    }
    const std::string_view portText = text.substr(colon + 1);
    unsigned port = 0;
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc() || ptr != portText.data() + portText.size() ||
        port > 65535 || (port == 0 && !allowZeroPort)) {
        return std::unexpected(invalid("not a port: \"" + std::string(portText) + "\""));
    }
    out.port = static_cast<std::uint16_t>(port);
    return out;
}

platform::Result<gatewayUrl> parseGatewayUrl(std::string_view url) {
    constexpr std::string_view scheme = "ws://";
    if (!url.starts_with(scheme)) {
        return std::unexpected(invalid("the gateway URL must start with ws://"));
    }
    url.remove_prefix(scheme.size());
    const auto slash = url.find('/');
    auto where = parseEndpoint(url.substr(0, slash), false);
    if (!where) {
        return std::unexpected(where.error());
    }
    gatewayUrl out{*where,
                   slash == std::string_view::npos ? "/bridge" : std::string(url.substr(slash))};
    return out;
}

std::string formatEndpoint(const endpoint& where) {
    return std::to_string(where.address[0]) + "." + std::to_string(where.address[1]) + "." +
           std::to_string(where.address[2]) + "." + std::to_string(where.address[3]) + ":" +
           std::to_string(where.port);
}

std::string grantedTcp(std::string_view ready) {
    const auto parsed = nlohmann::json::parse(ready, nullptr, false);
    if (!parsed.is_object()) {
        return {};
    }
    const auto found = parsed.find(std::string(bridge::tcpMember));
    if (found == parsed.end() || !found->is_string()) {
        return {};
    }
    return found->get<std::string>();
}

}  // namespace veskar::qemulink
