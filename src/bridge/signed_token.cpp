// Issuing and checking signed tokens.
#include "bridge/signed_token.h"

#include <algorithm>
#include <chrono>

#include "bridge/websocket.h"
#include "platform/platform.h"

namespace veskar::bridge {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isIDCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '_' || c == '-';
}

// White space as a text editor or a shell leaves it at the end of a file.
bool isTrailingSpace(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The unpadded base64url form of a digest.
std::string base64url(std::span<const std::uint8_t> bytes) {
    std::string text = base64Encode(byteView(bytes));
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

std::optional<std::string> macText(std::span<const std::uint8_t> secret, std::string_view body) {
    const auto digest = platform::hmacSHA256(
        secret, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (!digest) {
        return std::nullopt;
    }
    return base64url(*digest);
}

std::string signedBody(std::string_view expiry, std::string_view id) {
    std::string body(signedTokenVersion);
    body += '.';
    body += expiry;
    body += '.';
    body += id;
    return body;
}

}  // namespace

bool tokensEqual(std::string_view presented, std::string_view expected) {
    if (presented.size() != expected.size()) {
        return false;
    }
    // No early exit: the time taken says nothing about where the first difference is.
    unsigned difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        difference |=
            static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(expected[i]);
    }
    return difference == 0;
}

bool validTokenID(std::string_view id) {
    return !id.empty() && id.size() <= tokenIDLimit &&
           std::all_of(id.begin(), id.end(), isIDCharacter);
}

std::optional<std::vector<std::uint8_t>> secretFromContents(
    std::span<const std::uint8_t> contents) {
    while (!contents.empty() && isTrailingSpace(contents.back())) {
        contents = contents.first(contents.size() - 1);
    }
    if (contents.size() < tokenSecretMinimum) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(contents.begin(), contents.end());
}

std::optional<std::string> issueSignedToken(std::span<const std::uint8_t> secret,
                                            std::uint64_t expiry, std::string_view id) {
    const std::string body = signedBody(std::to_string(expiry), id);
    auto mac = macText(secret, body);
    if (!mac) {
        return std::nullopt;
    }
    return body + "." + *mac;
}

tokenCheck checkSignedToken(std::string_view text, std::span<const std::uint8_t> secret,
                            std::uint64_t now) {
    tokenCheck out;
    // The form first: it says nothing about the secret, and it bounds the work that a token
    // of any length can cause before the MAC is computed.
    constexpr std::size_t longest =
        signedTokenVersion.size() + expiryDigitsLimit + tokenIDLimit + tokenMACCharacters + 3;
    if (text.size() > longest) {
        return out;
    }
    std::string_view rest = text;
    auto field = [&rest]() -> std::optional<std::string_view> {
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view part = rest.substr(0, dot);
        rest.remove_prefix(dot + 1);
        return part;
    };
    const auto version = field();
    const auto expiry = field();
    const auto id = field();
    const std::string_view mac = rest;
    if (!version || *version != signedTokenVersion || !expiry || expiry->empty() ||
        expiry->size() > expiryDigitsLimit ||
        !std::all_of(expiry->begin(), expiry->end(), isDigit) || !id || !validTokenID(*id) ||
        mac.size() != tokenMACCharacters || !std::all_of(mac.begin(), mac.end(), isIDCharacter)) {
        return out;
    }
    const auto wanted = macText(secret, text.substr(0, text.size() - mac.size() - 1));
    // Compared as text: the digest has one unpadded base64url form, so equal texts are
    // exactly equal digests, and a MAC whose last character carries stray bits is refused.
    if (!wanted || !tokensEqual(mac, *wanted)) {
        out.verdict = tokenVerdict::badSignature;
        return out;
    }
    std::uint64_t expiresAt = 0;
    for (char digit : *expiry) {
        expiresAt = expiresAt * 10 + static_cast<std::uint64_t>(digit - '0');  // 12 digits fit
    }
    if (now >= expiresAt) {
        out.verdict = tokenVerdict::expired;
        return out;
    }
    out.verdict = tokenVerdict::good;
    out.id = std::string(*id);
    return out;
}

signedTokens::signedTokens(std::vector<std::uint8_t> secret, unixClock clock)
    : secret_(std::move(secret)), clock_(std::move(clock)) {}

std::uint64_t signedTokens::systemUnixTime() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace veskar::bridge
