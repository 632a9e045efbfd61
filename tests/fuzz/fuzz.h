// What the fuzz harnesses share: the libFuzzer entry point each one defines, the seed
// inputs each one makes in code, the check that stops a run when an invariant breaks, and
// the framing that lets one input carry several messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace veskar::fuzz {

using byteVector = std::vector<std::uint8_t>;

// Valid inputs of the harness, from which mutation starts (defined beside each harness).
std::vector<byteVector> seeds();

// A broken invariant is a finding: abort, so that the fuzzer keeps the input.
inline void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
        std::abort();
    }
}

// One input as a sequence of messages: each is preceded by its length in two big-endian
// bytes; a length running past the end takes what is left.
inline std::vector<std::span<const std::uint8_t>> pieces(std::span<const std::uint8_t> input) {
    std::vector<std::span<const std::uint8_t>> out;
    std::size_t at = 0;
    while (at + 2 <= input.size()) {
        std::size_t length = (std::size_t{input[at]} << 8) | input[at + 1];
        at += 2;
        length = std::min(length, input.size() - at);
        out.push_back(input.subspan(at, length));
        at += length;
    }
    return out;
}

// The inverse of pieces(), for building seeds.
inline byteVector joinPieces(const std::vector<byteVector>& messages) {
    byteVector out;
    for (const byteVector& message : messages) {
        out.push_back(static_cast<std::uint8_t>(message.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(message.size()));
        out.insert(out.end(), message.begin(), message.end());
    }
    return out;
}

inline byteVector textBytes(std::string_view text) {
    return byteVector(text.begin(), text.end());
}

}  // namespace veskar::fuzz
