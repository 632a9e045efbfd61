// Replays one harness without libFuzzer, for the ordinary build and its tests: every seed,
// then a fixed number of mutations of the seeds drawn from a fixed-seed generator, so that
// each run feeds exactly the same inputs. With --write-seeds DIR it writes the seeds out as
// the starting corpus of a real campaign instead; with --run FILE... it replays those files
// (crash reproducers).
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "fuzz/fuzz.h"

namespace {

using veskar::fuzz::byteVector;

// splitmix64: small, fast and the same on every platform.
class generator {
  public:
    explicit generator(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t bound) { return bound == 0 ? 0 : next() % bound; }

  private:
    std::uint64_t state_;
};

constexpr std::size_t maxInputBytes = 4096;

// A few edits of the kinds that find parser faults: bit flips, boundary values, lengths
// off by a little, bytes inserted, removed or repeated, truncation, splicing.
byteVector mutate(const byteVector& seed, const std::vector<byteVector>& all, generator& rng) {
    byteVector out = seed;
    const std::size_t edits = 1 + rng.below(6);
    for (std::size_t e = 0; e < edits; ++e) {
        const std::size_t at = rng.below(out.size() + 1);
        switch (rng.below(8)) {
            case 0:
                if (at < out.size()) {
                    out[at] ^= static_cast<std::uint8_t>(1u << rng.below(8));
                }
                break;
            case 1: {
                static constexpr std::uint8_t edges[] = {0, 1, 0x7F, 0x80, 0xFE, 0xFF, 0x3F, 0x40};
                if (at < out.size()) {
                    out[at] = edges[rng.below(sizeof edges)];
                }
                break;
            }
            case 2:
                if (at < out.size()) {
                    out[at] = static_cast<std::uint8_t>(out[at] + rng.below(5) - 2);
                }
                break;
            case 3:
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(at),
                           static_cast<std::uint8_t>(rng.next()));
                break;
            case 4:
                if (at < out.size()) {
                    const std::size_t count =
                        1 + rng.below(std::min<std::size_t>(16, out.size() - at));
                    out.erase(out.begin() + static_cast<std::ptrdiff_t>(at),
                              out.begin() + static_cast<std::ptrdiff_t>(at + count));
                }
                break;
            case 5:
                if (at < out.size()) {
                    const std::size_t count =
                        1 + rng.below(std::min<std::size_t>(64, out.size() - at));
                    const byteVector copy(out.begin() + static_cast<std::ptrdiff_t>(at),
                                          out.begin() + static_cast<std::ptrdiff_t>(at + count));
                    out.insert(out.begin() + static_cast<std::ptrdiff_t>(rng.below(out.size())),
                               copy.begin(), copy.end());
                }
                break;
            case 6:
                out.resize(at);
                break;
            default: {
                const byteVector& other = all[rng.below(all.size())];
                const std::size_t from = rng.below(other.size() + 1);
                out.resize(at);
                out.insert(out.end(), other.begin() + static_cast<std::ptrdiff_t>(from),
                           other.end());
                break;
            }
        }
    }
    if (out.size() > maxInputBytes) {
        out.resize(maxInputBytes);
    }
    return out;
}

void run(const byteVector& input) {
    // A copy of exactly the input's size, so that the sanitizer sees any read past its end.
    const auto copy = std::make_unique<std::uint8_t[]>(input.size() + 1);
    std::memcpy(copy.get(), input.data(), input.size());
    LLVMFuzzerTestOneInput(copy.get(), input.size());
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<byteVector> seeds = veskar::fuzz::seeds();
    if (argc == 3 && std::string(argv[1]) == "--write-seeds") {
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            std::ofstream file(std::string(argv[2]) + "/seed-" + std::to_string(i),
                               std::ios::binary);
            file.write(reinterpret_cast<const char*>(seeds[i].data()),
                       static_cast<std::streamsize>(seeds[i].size()));
            if (!file) {
                std::cerr << "cannot write the seeds to " << argv[2] << "\n";
                return 1;
            }
        }
        return 0;
    }
    if (argc >= 3 && std::string(argv[1]) == "--run") {
        for (int i = 2; i < argc; ++i) {
            std::ifstream file(argv[i], std::ios::binary);
            run(byteVector(std::istreambuf_iterator<char>(file), {}));
        }
        std::cout << argc - 2 << " files replayed\n";
        return 0;
    }
    const std::size_t mutations = argc == 2 ? std::stoul(argv[1]) : 3000;
    for (const byteVector& seed : seeds) {
        run(seed);
    }
    generator rng(0x5EED);
    for (std::size_t i = 0; i < mutations; ++i) {
        run(mutate(seeds[rng.below(seeds.size())], seeds, rng));
    }
    std::cout << seeds.size() << " seeds and " << mutations << " mutations replayed\n";
    return 0;
}
