// Tokens that the operator's own web backend issues, one per visitor: the expiry and an
// identifier for the logs, signed with HMAC-SHA256 under a secret that the backend and every
// gateway share. A gateway checks them without keeping any state, so any number of gateways
// behind a load balancer accept the same tokens. The text form, exactly:
//
//   v1.EXPIRY.ID.MAC
//
// EXPIRY is the Unix time in seconds (UTC) from which the token is refused, 1 to 12 decimal
// digits; ID is 1 to 64 characters of A-Z a-z 0-9 "_" "-"; MAC is the unpadded base64url
// (RFC 4648, section 5) of HMAC-SHA256(secret, "v1.EXPIRY.ID"), 43 characters. Anything else
// is not a token. docs/extensions.md says the same for backend writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veskar::bridge {

inline constexpr std::string_view signedTokenVersion = "v1";
inline constexpr std::size_t expiryDigitsLimit = 12;
inline constexpr std::size_t tokenIDLimit = 64;
inline constexpr std::size_t tokenMACCharacters = 43;
// The shortest secret accepted: 256 bits, the digest's own size.
inline constexpr std::size_t tokenSecretMinimum = 32;
// A secret file larger than this is not a secret but some other file given by mistake.
inline constexpr std::size_t tokenSecretFileLimit = 4096;

// Why a presented token was refused; the client is told nothing either way, and the
// operator's log says the same for every one of them.
enum class tokenVerdict : std::uint8_t { good, malformed, badSignature, expired };

struct tokenCheck {
    tokenVerdict verdict = tokenVerdict::malformed;
    std::string id;  // when good
};

// Equal length and equal bytes, in time that depends only on the length.
bool tokensEqual(std::string_view presented, std::string_view expected);

// Whether an identifier may stand in a token: 1 to 64 characters of the base64url alphabet.
bool validTokenID(std::string_view id);

// The secret held in a file's contents: the bytes without the white space at their end (so
// that a line end written by an editor or `openssl rand -hex 32 >` does not count); none when
// fewer than tokenSecretMinimum bytes are left.
std::optional<std::vector<std::uint8_t>> secretFromContents(std::span<const std::uint8_t> contents);

// The token for expiry and id (validTokenID), signed with secret; none when the system could
// not compute the MAC.
std::optional<std::string> issueSignedToken(std::span<const std::uint8_t> secret,
                                            std::uint64_t expiry, std::string_view id);

// Checks the form, then the MAC (compared in constant time), then the expiry against now
// (Unix seconds).
tokenCheck checkSignedToken(std::string_view text, std::span<const std::uint8_t> secret,
                            std::uint64_t now);

// The secret and the clock that a service checks hellos against.
class signedTokens {
  public:
    using unixClock = std::function<std::uint64_t()>;
    explicit signedTokens(std::vector<std::uint8_t> secret, unixClock clock = systemUnixTime);

    tokenCheck check(std::string_view text) const {
        return checkSignedToken(text, secret_, clock_());
    }

    // Seconds since 1970-01-01 UTC, from the system clock.
    static std::uint64_t systemUnixTime();

  private:
    const std::vector<std::uint8_t> secret_;
    const unixClock clock_;
};

}  // namespace veskar::bridge
