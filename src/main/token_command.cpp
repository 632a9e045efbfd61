// The token subcommand and the secret file.
#include "main/token_command.h"

#include <array>
#include <optional>

#include "bridge/signed_token.h"
#include "main/options.h"
#include "netcore/text.h"
#include "platform/files.h"

namespace veskar::main {
namespace {

// Eight bytes become 16 hexadecimal digits, the default length the usage text promises and well
// inside the 64 characters an identifier may have.
constexpr std::size_t randomIDBytes = 8;

std::string usage(std::string_view program) {
    return "Usage: " + std::string(program) + std::string(tokenUsage);
}

}  // namespace

// The type and size are checked before anything is read, but the size is only a snapshot, so the
// read loop enforces the limit again by itself.
platform::result<std::vector<std::uint8_t>> readTokenSecret(const std::string& path) {
    auto file = platform::openForReading(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    const platform::fileStatus& status = (*file)->status();
    if (status.type != platform::fileType::regular) {
        return platform::fail(platform::errorKind::failed, "not a regular file");
    }
    if (status.size > bridge::tokenSecretFileLimit) {
        return platform::fail(platform::errorKind::failed,
                              "larger than " + std::to_string(bridge::tokenSecretFileLimit) +
                                  " bytes, so not a secret");
    }
    // One byte more than the limit, so that a file that grew since its status was read
    // is still refused.
    std::vector<std::uint8_t> contents(bridge::tokenSecretFileLimit + 1);
    std::size_t filled = 0;
    // A read may deliver less than was asked for, so reading goes on until one returns 0. The
    // buffer always has room at this point, so 0 means the end of the file and not a full buffer.
    for (;;) {
        auto got = (*file)->read(std::span(contents).subspan(filled));
        if (!got) {
            return std::unexpected(got.error());
        }
        if (*got == 0) {
            break;
        }
        filled += *got;
        // The spare byte is used only when the file exceeds the limit; a file of exactly the limit
        // leaves it free and ends with the 0 read above.
        if (filled == contents.size()) {
            return platform::fail(platform::errorKind::failed, "grew while it was read");
        }
    }
    // Only the filled part is passed on, since the zeros behind it would otherwise count as secret
    // bytes.
    auto secret = bridge::secretFromContents(std::span(contents).first(filled));
    if (!secret) {
        return platform::fail(platform::errorKind::failed,
                              "fewer than " + std::to_string(bridge::tokenSecretMinimum) +
                                  " bytes of secret (make one with: openssl rand -hex 32)");
    }
    return std::move(*secret);
}

// Prints nothing itself: every path returns the texts and the status. Bad arguments give exitUsage
// with the usage listing, later failures give 1, and help or a token gives 0.
tokenCommandOutcome runTokenCommand(std::string_view program, std::span<const std::string> args,
                                    std::uint64_t now) {
    auto usageError = [&](const std::string& message) {
        return tokenCommandOutcome{exitUsage, "", message + "\n" + usage(program)};
    };
    // An empty optional means the option was not given, so "--id=" is checked as an empty
    // identifier and not replaced by a random one.
    std::optional<std::string> secretPath;
    std::optional<std::string> ttlText;
    std::optional<std::string> id;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "-h" || arg == "-help" || arg == "--help") {
            return {0, usage(program), ""};
        }
        // One dash or two are accepted, so "-ttl 60" and "--ttl=60" mean the same.
        const std::size_t dashes = arg.starts_with("--") ? 2 : arg.starts_with("-") ? 1 : 0;
        std::string_view name = arg.substr(dashes);
        std::optional<std::string_view> glued;
        // Only the first "=" splits, so "--secret=a=b" names the file "a=b".
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            glued = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        std::optional<std::string>* slot = nullptr;
        if (dashes != 0) {
            slot = name == "secret" ? &secretPath
                   : name == "ttl"  ? &ttlText
                   : name == "id"   ? &id
                                    : nullptr;
        }
        if (slot == nullptr) {
            return usageError("unknown argument " + quoteValue(arg));
        }
        // The next argument is taken as the value even when it starts with a dash, and a repeated
        // option overwrites the earlier value.
        if (glued) {
            *slot = std::string(*glued);
        } else if (i + 1 < args.size()) {
            *slot = args[++i];
        } else {
            return usageError("--" + std::string(name) + " needs a value");
        }
    }
    if (!secretPath || !ttlText) {
        return usageError("--secret and --ttl are both needed");
    }
    const auto ttl = parseIntegerLiteral(*ttlText);
    // The lower bound also keeps the later cast to unsigned from wrapping.
    if (!ttl || *ttl < 1 || *ttl > maxTokenTTL) {
        return usageError("invalid --ttl " + quoteValue(*ttlText) + ": whole seconds from 1 to " +
                          std::to_string(maxTokenTTL));
    }
    if (id && !bridge::validTokenID(*id)) {
        return usageError("invalid --id " + quoteValue(*id) +
                          ": 1 to 64 of the characters A-Z a-z 0-9 _ -");
    }
    if (!id) {
        std::array<std::uint8_t, randomIDBytes> bytes{};
        if (auto err = platform::secureRandom(bytes)) {
            return {1, "", "Secure token generation failed: " + err.text() + "\n"};
        }
        id.emplace();
        for (std::uint8_t byte : bytes) {
            netcore::appendHex(*id, byte, 2);
        }
    }
    // The file is opened only after all arguments have passed their checks.
    auto secret = readTokenSecret(*secretPath);
    if (!secret) {
        return {
            1, "",
            "Cannot use --secret " + quoteValue(*secretPath) + ": " + secret.error().text() + "\n"};
    }
    // The token carries a point in time, not a lifetime: now 1700000000 with a ttl of 3600 expires
    // at 1700003600.
    auto token = bridge::issueSignedToken(*secret, now + static_cast<std::uint64_t>(*ttl), *id);
    if (!token) {
        return {1, "", "Could not sign the token: HMAC-SHA256 is not available\n"};
    }
    return {0, *token + "\n", ""};
}

}  // namespace veskar::main
