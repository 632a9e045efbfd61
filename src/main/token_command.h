// Signed tokens on the command line: reading the secret of --token-secret and of the token
// subcommand from its file, and the subcommand itself (`veskar-gateway token --secret FILE
// --ttl SECONDS [--id TEXT]`), which prints one token that any gateway sharing the secret
// accepts until it expires.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace veskar::main {

inline constexpr std::string_view tokenCommand = "token";
// The longest lifetime a token may be given: ten years.
inline constexpr std::int64_t maxTokenTTL = 10LL * 365 * 24 * 3600;
// What follows "Usage: PROGRAM" in the subcommand's usage listing.
inline constexpr std::string_view tokenUsage =
    " token --secret FILE --ttl SECONDS [--id TEXT]\n"
    "  --secret FILE   the file with the secret that the gateways' --token-secret names\n"
    "  --ttl SECONDS   how long the token is accepted, 1 to 315360000\n"
    "  --id TEXT       an identifier for the logs: 1 to 64 of A-Z a-z 0-9 _ -\n"
    "                  (default: 16 random hexadecimal digits)\n";

// The secret in the file at path, or why the file cannot be used.
platform::result<std::vector<std::uint8_t>> readTokenSecret(const std::string& path);

// What the subcommand prints and the status it ends with.
struct tokenCommandOutcome {
    int status = 0;
    std::string out;
    std::string err;
};

// Runs the subcommand on the arguments after "token"; now is the Unix time in seconds, and
// program the path as started, for the usage listing.
tokenCommandOutcome runTokenCommand(std::string_view program, std::span<const std::string> args,
                                    std::uint64_t now);

}  // namespace veskar::main
