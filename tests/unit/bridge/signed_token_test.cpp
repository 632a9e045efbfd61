// Signed tokens: their text form, the check of form, MAC and expiry, and the secret read
// from a file's contents.
#include <gtest/gtest.h>

#include <string>

#include "bridge/signed_token.h"

namespace veskar::bridge {
namespace {

// The span points into the caller's characters and copies nothing, so the string behind text must
// outlive it. The size comes from the view and not from a terminator, so a NUL inside the text
// counts as a byte.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Thirty-two bytes is also the shortest secret that the test of secretFromContents below expects
// to be accepted.
const std::string secret(32, 'k');
const std::string otherSecret(32, 'j');
// The literal token below spells out these ten digits under its MAC, so another value here needs a
// newly made token as well.
constexpr std::uint64_t expiry = 1700000000;
// Made by an implementation of HMAC and base64url apart from the gateway's (Python's hmac
// and base64 modules), so that the format is pinned and not merely self-consistent.
const std::string good = "v1.1700000000.visitor-42.9O4HivbLSp3E6q-rZXBZ5ud8YVWBNoxAWgf7If8UQHo";

// A failed issue is recorded here and then stands as an empty token; without that record, rows
// that expect malformed would pass on the empty text. The issuer is expected to sign an empty or a
// 65-character identifier too, since refusing those falls to the check.
std::string issued(std::uint64_t at, std::string_view id, std::string_view key = secret) {
    auto token = issueSignedToken(bytes(key), at, id);
    EXPECT_TRUE(token.has_value());
    return token.value_or("");
}

TEST(SignedToken, IssuesTheDocumentedForm) {
    EXPECT_EQ(issued(expiry, "visitor-42"), good);
    const tokenCheck checked = checkSignedToken(good, bytes(secret), expiry - 1);
    EXPECT_EQ(checked.verdict, tokenVerdict::good);
    EXPECT_EQ(checked.id, "visitor-42");
}

TEST(SignedToken, RefusesEveryTokenThatIsNotGoodNow) {
    // Thirty-two MAC bytes make 43 base64url characters without padding. Those carry 258 bits, so
    // the last character has two to spare: o is 40, binary 101000, and p is 41, binary 101001,
    // which differ in the spare bits alone. The row ending in p is thus a text that a lenient
    // decoder would read as the same MAC.
    const std::string mac = good.substr(good.rfind('.') + 1);
    const std::string farFuture = issued(999999999999, "far");  // the longest expiry
    const struct {
        const char* name;
        std::string token;
        // Zero puts the clock far before the expiry, so that in the rows about form and signature
        // a refusal cannot come from the time.
        std::uint64_t now;
        tokenVerdict verdict;
    } cases[] = {
        {"good a second before its expiry", good, expiry - 1, tokenVerdict::good},
        {"expired at its expiry", good, expiry, tokenVerdict::expired},
        {"expired long ago", good, expiry + 86400, tokenVerdict::expired},
        {"far-future expiry, signed", farFuture, expiry, tokenVerdict::good},
        {"wrong secret", issued(expiry, "visitor-42", otherSecret), 0, tokenVerdict::badSignature},
        {"valid signature over a different expiry", "v1.1800000000.visitor-42." + mac, 0,
         tokenVerdict::badSignature},
        {"valid signature over a different identifier", "v1.1700000000.visitor-43." + mac, 0,
         tokenVerdict::badSignature},
        {"a version this gateway does not know", "v2" + good.substr(2), 0, tokenVerdict::malformed},
        {"an expiry of 13 digits", "v1.1000000000000.far." + mac, 0, tokenVerdict::malformed},
        {"an expiry beyond 64 bits", "v1.18446744073709551616.far." + mac, 0,
         tokenVerdict::malformed},
        {"a signed expiry", "v1.+1700000000.visitor-42." + mac, 0, tokenVerdict::malformed},
        {"an empty identifier", issued(expiry, ""), 0, tokenVerdict::malformed},
        {"an identifier of 65 characters", issued(expiry, std::string(65, 'a')), 0,
         tokenVerdict::malformed},
        {"standard Base64 instead of base64url",
         good.substr(0, good.size() - mac.size()) + "9O4HivbLSp3E6q+rZXBZ5ud8YVWBNoxAWgf7If8UQHo",
         0, tokenVerdict::malformed},
        {"padded MAC", good + "=", 0, tokenVerdict::malformed},
        {"MAC in hexadecimal",
         "v1.1700000000.visitor-42."
         "f4ee078af6cb4a9dc4eaafab657059e6e77c615581368c405a07fb21ff14407a",
         0, tokenVerdict::malformed},
        {"a MAC whose last character carries stray bits", good.substr(0, good.size() - 1) + "p", 0,
         tokenVerdict::badSignature},
        {"10 KB", std::string(10 * 1024, 'a'), 0, tokenVerdict::malformed},
        {"10 KB behind a good token", good + std::string(10 * 1024, 'a'), 0,
         tokenVerdict::malformed},
        {"a line end behind it", good + "\r\n", 0, tokenVerdict::malformed},
        {"a NUL in the identifier", std::string("v1.1700000000.visi\0tor.", 23) + mac, 0,
         tokenVerdict::malformed},
        {"a control character in the identifier", "v1.1700000000.visi\x1btor." + mac, 0,
         tokenVerdict::malformed},
        {"a fifth field", good + ".x", 0, tokenVerdict::malformed},
        {"empty", "", 0, tokenVerdict::malformed},
        {"the printed random token", "0123456789abcdef0123456789abcdef", 0,
         tokenVerdict::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checkSignedToken(c.token, bytes(secret), c.now).verdict, c.verdict);
    }
}

TEST(SignedToken, EveryTruncationAndEverySingleAlteredByteIsRefused) {
    // The length stops one short of the whole token, which would be good at time 0.
    for (std::size_t length = 0; length < good.size(); ++length) {
        EXPECT_NE(checkSignedToken(good.substr(0, length), bytes(secret), 0).verdict,
                  tokenVerdict::good)
            << length;
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
        // Another character of the same class where the token has one, so that the form
        // often still holds and the MAC is what refuses it.
        std::string altered = good;
        const char was = altered[at];
        // Each branch changes the byte, so altered never equals good. Flipping the lowest bit
        // turns v into w and 1 into 0; a dot becomes an underscore, which joins two fields into
        // one.
        altered[at] = was == '.' ? '_' : was == '9' ? '8' : static_cast<char>(was ^ 1);
        EXPECT_NE(checkSignedToken(altered, bytes(secret), 0).verdict, tokenVerdict::good)
            << "byte " << at << " as " << altered[at];
    }
}

// The length is judged after the trimming: 31 letters and a line end are 32 bytes in the file, yet
// they are refused because 31 remain.
TEST(SignedToken, SecretIsTheFileWithoutTrailingWhiteSpace) {
    const std::string hex64(64, 'a');
    const struct {
        const char* name;
        std::string contents;
        // No value means that the contents are refused.
        std::optional<std::string> secret;
    } cases[] = {
        {"a line end", hex64 + "\n", hex64},
        {"CR LF and blanks", hex64 + " \t\r\n\r\n", hex64},
        {"white space inside is kept", std::string(16, 'a') + " " + std::string(16, 'b'),
         std::string(16, 'a') + " " + std::string(16, 'b')},
        {"binary bytes", std::string(31, '\0') + "\x01", std::string(31, '\0') + "\x01"},
        {"31 bytes", std::string(31, 'a') + "\n", std::nullopt},
        {"blanks only", std::string(64, ' '), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = secretFromContents(bytes(c.contents));
        // Stops the test on a mismatch, because the comparison below reads c.secret whenever got
        // holds a value.
        ASSERT_EQ(got.has_value(), c.secret.has_value());
        if (got) {
            EXPECT_EQ(std::string(got->begin(), got->end()), *c.secret);
        }
    }
}

TEST(SignedToken, TheServiceCheckReadsItsOwnClock) {
    // The clock given to tokens reads this variable by reference, so assigning to it moves the
    // time without waiting. It is declared before tokens and so outlives it.
    std::uint64_t now = expiry - 1;
    const signedTokens tokens(std::vector<std::uint8_t>(secret.begin(), secret.end()),
                              [&] { return now; });
    EXPECT_EQ(tokens.check(good).verdict, tokenVerdict::good);
    // The expiry second itself already counts as expired.
    now = expiry;
    EXPECT_EQ(tokens.check(good).verdict, tokenVerdict::expired);
}

}  // namespace
}  // namespace veskar::bridge
