// The small text helpers that several layers and the tools share: ASCII case, hex digits,
// byte/text views of the same memory, and the strict address texts of the command lines
// (dotted IPv4, ADDRESS:PORT). ASCII only and locale-free: protocol texts (HTTP header
// names, hex, numbers) are ASCII, and the C library's case functions depend on the locale.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "netcore/wire.h"

namespace veskar::netcore {

// ---- ASCII case ----------------------------------------------------------------------

constexpr char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = asciiLower(c);
    }
    return out;
}

constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// ---- Hex -----------------------------------------------------------------------------

inline constexpr std::string_view hexDigits = "0123456789abcdef";

// The value of one hex digit of either case, or -1.
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const char lower = asciiLower(c);
    if (lower >= 'a' && lower <= 'f') {
        return lower - 'a' + 10;
    }
    return -1;
}

// The low `digits` hex digits of value, most significant first, in lower case.
inline void appendHex(std::string& out, std::uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += hexDigits[(value >> shift) & 0xF];
    }
}

// ---- Bytes and text ------------------------------------------------------------------
// The same memory seen as bytes or as characters; the one place of that cast.

inline std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view asText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---- Address texts -------------------------------------------------------------------

// An address in dotted decimal, as in session key texts and the address plan announced
// to the client.
inline std::string dotted(const std::array<std::uint8_t, ipv4AddressBytes>& address) {
    std::string text;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (i != 0) {
            text += '.';
        }
        text += std::to_string(address[i]);
    }
    return text;
}

// Dotted decimal, strictly: four parts of one to three digits, at most 255, and no leading
// zero, because 010 reads as octal to some tools and as decimal to others.
constexpr std::optional<std::array<std::uint8_t, ipv4AddressBytes>> parseDottedIPv4(
    std::string_view text) {
    constexpr std::size_t partDigits = 3;
    std::array<std::uint8_t, ipv4AddressBytes> address{};
    for (std::size_t part = 0; part < address.size(); ++part) {
        const bool last = part + 1 == address.size();
        const std::size_t end = last ? text.size() : text.find('.');
        if (end == std::string_view::npos || end == 0 || end > partDigits ||
            (end > 1 && text.front() == '0')) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (char c : text.substr(0, end)) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) {
            return std::nullopt;
        }
        address[part] = static_cast<std::uint8_t>(value);
        text.remove_prefix(last ? end : end + 1);
    }
    return address;
}

// "HOST:PORT" split at the last colon (so that a bracketed IPv6 host keeps its own colons);
// none without a colon. Neither side is checked.
struct hostPortText {
    std::string_view host;
    std::string_view port;
};
constexpr std::optional<hostPortText> splitHostPort(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    return hostPortText{text.substr(0, colon), text.substr(colon + 1)};
}

// A port number in plain decimal digits, 0 to 65535 (whether 0 is acceptable is the
// caller's to decide).
constexpr std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace veskar::netcore
