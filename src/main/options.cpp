// The option parser. It follows the conventions of the classic single-dash parser that
// users of this tool expect: parsing stops at the first argument that is not an option or
// after "--", a switch takes its truth value only when glued to it with "=", and a value
// option takes the next argument whatever it looks like.
#include "main/options.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <optional>

#include "netcore/text.h"

namespace veskar::main {
namespace {

// Turns command-line arguments into an options value, or into an outcome holding an exit status
// and text. The parser walks the arguments from left to right, looks each name up in one table and
// converts the value according to the kind found there. Failed conversions come back as a
// numberError, which the parser words as a message that quotes the bad value and is followed by
// the usage listing. The first bad argument ends the parse, while a repeated option overwrites its
// earlier value. The usage listing is built from the same table.
enum class optionKind { integer, text, truth };

struct optionDefinition {
    std::string_view name;
    optionKind kind;
    std::string_view help;
    bool listed = true;  // in the usage listing; the opt-in options are in --help only
};

// In the order of the usage listing (alphabetical).
constexpr std::array<optionDefinition, 21> optionTable{{
    {"allow-private", optionKind::truth, "Permit guest traffic to private/LAN IPs (unsafe)"},
    {"allowed-origin", optionKind::text, "", false},
    {"bind", optionKind::text, "Listening interface"},
    {"forward-bind", optionKind::text, "", false},
    {"forward-ports", optionKind::text, "", false},
    {"healthz", optionKind::truth, "", false},
    {"help", optionKind::truth, "Show help"},
    {"max-guests", optionKind::integer, "", false},
    {"open", optionKind::truth, "", false},
    {"port", optionKind::integer, "WebSocket listening port"},
    {"tcp-idle", optionKind::integer, "", false},
    {"tcp-sessions", optionKind::integer, "", false},
    {"tls-cert", optionKind::text, "", false},
    {"tls-key", optionKind::text, "", false},
    {"token-secret", optionKind::text, "", false},
    {"trust-proxy", optionKind::text, "", false},
    {"udp-flows", optionKind::integer, "", false},
    {"udp-idle", optionKind::integer, "", false},
    {"verbose", optionKind::truth, "", false},
    {"web", optionKind::text, "", false},
    {"ws-ping", optionKind::integer, "", false},
}};

// Asks for the usage listing alone; deliberately not one of the options.
constexpr std::string_view usageRequest = "h";

// The match is exact and case-sensitive. The pointer refers into the constant table, so it stays
// valid; null means the name is unknown.
const optionDefinition* findOption(std::string_view name) {
    auto it = std::find_if(optionTable.begin(), optionTable.end(),
                           [&](const optionDefinition& option) { return option.name == name; });
    return it == optionTable.end() ? nullptr : &*it;
}

parseOutcome reject(std::string_view program, const std::string& message) {
    return parseOutcome{exitUsage, "", message + "\n" + usageListing(program)};
}

// ---- Numbers ---------------------------------------------------------------------------

using netcore::asciiLower;

// Underscores may only stand between digits, where a base prefix counts as a digit: 1_000
// and 0x_1F pass, _1, 1__0 and 1_ do not.
bool underscoresWellPlaced(std::string_view text) {
    // What the previous character was: digit is the one state an underscore may follow, and other
    // covers characters that are not digits in this notation.
    enum class seen { start, digit, underscore, other };
    seen last = seen::start;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        text.remove_prefix(1);
    }
    std::size_t i = 0;
    bool hex = false;
    if (text.size() >= 2 && text[0] == '0' &&
        (asciiLower(text[1]) == 'b' || asciiLower(text[1]) == 'o' || asciiLower(text[1]) == 'x')) {
        // Starting after the prefix in state digit is what lets 0x_1F through; in state start its
        // underscore would be refused.
        i = 2;
        last = seen::digit;
        // Letters a to f count as digits only after 0x. Without this, the A in 0xA_B would be
        // other and the underscore after it refused.
        hex = asciiLower(text[1]) == 'x';
    }
    for (; i < text.size(); ++i) {
        char c = text[i];
        if ((c >= '0' && c <= '9') || (hex && asciiLower(c) >= 'a' && asciiLower(c) <= 'f')) {
            last = seen::digit;
            continue;
        }
        if (c == '_') {
            if (last != seen::digit) {
                return false;
            }
            last = seen::underscore;
            continue;
        }
        if (last == seen::underscore) {
            return false;
        }
        last = seen::other;
    }
    // Catches a trailing underscore, which no later character exposes: 1_ ends the loop in state
    // underscore.
    return last != seen::underscore;
}

// The magnitude, before the sign is applied.
std::expected<std::uint64_t, numberError> parseMagnitude(std::string_view text) {
    if (text.empty()) {
        return std::unexpected(numberError::syntax);
    }
    // Kept because the prefix is cut off below, while the underscore check needs to see it.
    const std::string_view whole = text;
    unsigned base = 10;
    if (text[0] == '0') {
        // A prefix needs at least one character after it. A bare 0x therefore goes to the octal
        // branch, where x is no valid digit and gives a syntax error.
        char marker = text.size() >= 3 ? asciiLower(text[1]) : '\0';
        if (marker == 'b' || marker == 'o' || marker == 'x') {
            base = marker == 'b' ? 2 : marker == 'o' ? 8 : 16;
            text.remove_prefix(2);
        } else {
            // A leading zero alone means octal: 010 is 8 and 08 is a syntax error. For a plain 0
            // nothing is left to loop over, and the value stays 0.
            base = 8;
            text.remove_prefix(1);
        }
    }
    constexpr std::uint64_t maxValue = std::numeric_limits<std::uint64_t>::max();
    // The smallest value whose product with the base no longer fits in 64 bits. For base 10 it is
    // 1844674407370955162, since ten times that is 18446744073709551620, just above the maximum of
    // 18446744073709551615.
    const std::uint64_t cutoff = maxValue / base + 1;
    bool sawUnderscore = false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c == '_') {
            sawUnderscore = true;
            continue;
        }
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (asciiLower(c) >= 'a' && asciiLower(c) <= 'z') {
            // Letters map to 10 through 35 whatever the base; the comparison with the base below
            // then refuses those too large for it.
            digit = static_cast<unsigned>(asciiLower(c) - 'a') + 10;
        } else {
            return std::unexpected(numberError::syntax);
        }
        if (digit >= base) {
            return std::unexpected(numberError::syntax);
        }
        // Too large is decided as soon as it happens, before later characters are seen.
        if (value >= cutoff) {
            return std::unexpected(numberError::range);
        }
        value *= base;
        std::uint64_t next = value + digit;
        // The product fits, but adding the digit can still wrap. For 18446744073709551616 the last
        // step adds 6 to 18446744073709551610 and gets 0, which is smaller than the product.
        if (next < value) {
            return std::unexpected(numberError::range);
        }
        value = next;
    }
    // Checked only after the loop, so a number that is too large reports range even if its
    // underscores are misplaced as well.
    if (sawUnderscore && !underscoresWellPlaced(whole)) {
        return std::unexpected(numberError::syntax);
    }
    return value;
}

// ---- Quoting ---------------------------------------------------------------------------

// One code point decoded from UTF-8, or nullopt for a byte that does not start a valid
// sequence (overlong forms, surrogates and values beyond U+10FFFF are invalid).
struct decoded {
    char32_t rune;
    // Bytes consumed, 1 to 4; quoteValue advances by this much.
    std::size_t length;
};

std::optional<decoded> decodeUTF8(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char first = byte(0);
    if (first < 0x80) {
        return decoded{first, 1};
    }
    std::size_t length;
    char32_t rune;
    char32_t smallest;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2, rune = first & 0x1F, smallest = 0x80;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3, rune = first & 0x0F, smallest = 0x800;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4, rune = first & 0x07, smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        rune = (rune << 6) | (byte(i) & 0x3F);
    }
    if (rune < smallest || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
        return std::nullopt;
    }
    return decoded{rune, length};
}

// Characters beyond ASCII that are shown escaped because they do not print or are
// easily mistaken for something else: C1 controls, spaces other than the ASCII blank,
// invisible format characters, line and paragraph separators, private use, noncharacters.
bool printsBeyondASCII(char32_t r) {
    if (r <= 0xA0 || r == 0xAD) {
        return false;
    }
    if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
        (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) {
        return false;
    }
    if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000 || (r & 0xFFFE) == 0xFFFE) {
        return false;
    }
    return true;
}

void appendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
    out += prefix;
    netcore::appendHex(out, value, digits);
}

}  // namespace

std::string_view numberErrorText(numberError error) {
    return error == numberError::range ? "value out of range" : "parse error";
}

// Only one sign is removed, so in --5 the second dash reaches parseMagnitude and is a syntax
// error, as is a sign with nothing after it. The base prefix follows the sign: -0x10 is -16.
std::expected<std::int64_t, numberError> parseIntegerLiteral(std::string_view text) {
    if (text.empty()) {
        return std::unexpected(numberError::syntax);
    }
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    auto magnitude = parseMagnitude(text);
    if (!magnitude) {
        return std::unexpected(magnitude.error());
    }
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;  // |INT64_MIN|
    if (negative) {
        // The negative side reaches one further than the positive: 9223372036854775808 is accepted
        // with a minus sign and out of range without one.
        if (*magnitude > limit) {
            return std::unexpected(numberError::range);
        }
        return static_cast<std::int64_t>(0 - *magnitude);  // two's complement; exact at limit
    }
    if (*magnitude >= limit) {
        return std::unexpected(numberError::range);
    }
    return static_cast<std::int64_t>(*magnitude);
}

// Only these exact spellings count. Others, such as yes, tRUE or an empty text, are syntax errors.
std::expected<bool, numberError> parseTruthValue(std::string_view text) {
    for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == yes) {
            return true;
        }
    }
    for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == no) {
            return false;
        }
    }
    return std::unexpected(numberError::syntax);
}

std::string quoteValue(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        auto rune = decodeUTF8(text);
        if (!rune) {
            appendHex(out, "\\x", static_cast<unsigned char>(text[0]), 2);
            text.remove_prefix(1);
            continue;
        }
        char32_t r = rune->rune;
        std::string_view raw = text.substr(0, rune->length);
        text.remove_prefix(rune->length);
        if (r == '"' || r == '\\') {
            out += '\\';
            out += static_cast<char>(r);
        } else if (r >= 0x20 && r < 0x7F) {
            out += static_cast<char>(r);
        } else if (r >= 0x80 && printsBeyondASCII(r)) {
            out += raw;
        } else {
            switch (r) {
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    if (r < 0x80) {
                        appendHex(out, "\\x", r, 2);
                    } else if (r < 0x10000) {
                        appendHex(out, "\\u", r, 4);
                    } else {
                        appendHex(out, "\\U", r, 8);
                    }
            }
        }
    }
    out += '"';
    return out;
}

std::string usageListing(std::string_view program) {
    std::string out = "Usage of " + std::string(program) + ":\n";
    for (const auto& option : optionTable) {
        if (!option.listed) {
            continue;
        }
        out += "  -";
        out += option.name;
        if (option.kind == optionKind::text) {
            out += " string";
        } else if (option.kind == optionKind::integer) {
            out += " int";
        }
        out += "\n    \t";
        out += option.help;
        if (option.name == "bind") {
            out += " (default " + quoteValue(defaultBind) + ")";
        } else if (option.name == "port") {
            out += " (default " + std::to_string(defaultPort) + ")";
        }
        out += "\n";
    }
    return out;
}

std::variant<options, parseOutcome> parseOptions(std::string_view program,
                                                 std::span<const std::string> args) {
    options result;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // "-" alone and anything without a leading dash end the options.
        if (arg.size() < 2 || arg[0] != '-') {
            break;
        }
        std::size_t dashes = arg[1] == '-' ? 2 : 1;
        if (arg == "--") {
            break;
        }
        std::string_view name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return reject(program, "bad flag syntax: " + std::string(arg));
        }
        std::optional<std::string_view> glued;
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            glued = name.substr(eq + 1);
            name = name.substr(0, eq);
        }

        const optionDefinition* option = findOption(name);
        if (option == nullptr) {
            if (name == usageRequest) {
                return parseOutcome{0, "", usageListing(program)};
            }
            return reject(program, "flag provided but not defined: -" + std::string(name));
        }

        if (option->kind == optionKind::truth) {
            bool on = true;
            if (glued) {
                auto value = parseTruthValue(*glued);
                if (!value) {
                    return reject(program, "invalid boolean value " + quoteValue(*glued) +
                                               " for -" + std::string(name) + ": " +
                                               std::string(numberErrorText(value.error())));
                }
                on = *value;
            }
            (option->name == "help"      ? result.help
             : option->name == "verbose" ? result.verbose
             : option->name == "open"    ? result.open
             : option->name == "healthz" ? result.healthz
                                         : result.allowPrivate) = on;
            continue;
        }

        std::string_view value;
        if (glued) {
            value = *glued;
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return reject(program, "flag needs an argument: -" + std::string(name));
        }
        if (option->kind == optionKind::text) {
            if (option->name == "allowed-origin") {
                result.allowedOrigins.emplace_back(value);
            } else if (option->name == "trust-proxy") {
                result.trustedProxies.emplace_back(value);
            } else {
                (option->name == "web"             ? result.web
                 : option->name == "token-secret"  ? result.tokenSecret
                 : option->name == "tls-cert"      ? result.tlsCert
                 : option->name == "tls-key"       ? result.tlsKey
                 : option->name == "forward-ports" ? result.forwardPorts
                 : option->name == "forward-bind"  ? result.forwardBind
                                                   : result.bind) = std::string(value);
            }
            continue;
        }
        auto number = parseIntegerLiteral(value);
        if (!number) {
            return reject(program, "invalid value " + quoteValue(value) + " for flag -" +
                                       std::string(name) + ": " +
                                       std::string(numberErrorText(number.error())));
        }
        if (option->name == "port") {
            result.port = *number;
            continue;
        }
        if (option->name == "max-guests") {
            result.maxGuests = *number;
            continue;
        }
        (option->name == "tcp-idle"       ? result.tcpIdle
         : option->name == "udp-idle"     ? result.udpIdle
         : option->name == "tcp-sessions" ? result.tcpSessions
         : option->name == "udp-flows"    ? result.udpFlows
                                          : result.wsPing) = *number;
    }
    return result;
}

}  // namespace veskar::main
