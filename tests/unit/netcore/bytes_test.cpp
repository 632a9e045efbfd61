// Bounds-checked views and the Internet checksum.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "netcore/bytes.h"

namespace veskar::netcore {
namespace {

TEST(ByteView, ReadsBigEndianAndNeverPastTheEnd) {
    const byteVector bytes{0x12, 0x34, 0x56, 0x78, 0x9A};
    byteView view(bytes);
    EXPECT_EQ(view.u8(0), 0x12);
    EXPECT_EQ(view.u16(1), 0x3456);
    EXPECT_EQ(view.u32(1), 0x3456789Au);
    EXPECT_EQ(view.u32(2), 0u);  // would read one byte past the end
    EXPECT_EQ(view.u8(5), 0);
    EXPECT_EQ(view.sub(3, 2).size(), 2u);
    EXPECT_TRUE(view.sub(4, 2).empty());
    EXPECT_TRUE(view.from(6).empty());
    EXPECT_EQ(view.from(5).size(), 0u);
    EXPECT_FALSE(view.has(static_cast<std::size_t>(-1), 2));  // no overflow in the test
}

TEST(ByteWriter, WritesBigEndianInsideOnly) {
    byteVector out(6, 0);
    byteWriter writer(out);
    writer.u16(0, 0xABCD);
    writer.u32(2, 0x01020304);
    writer.u32(4, 0xFFFFFFFF);  // out of range: ignored
    EXPECT_EQ(out, (byteVector{0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04}));
}

TEST(Checksum, MatchesRfc1071Example) {
    // RFC 1071 section 3: the words 0001 f203 f4f5 f6f7 sum to ddf2 (folded), checksum 220d.
    const byteVector words{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(internetChecksum(words), 0x220d);
    // An odd trailing byte is the high byte of a word.
    EXPECT_EQ(internetChecksum(byteVector{0x01}), static_cast<std::uint16_t>(~0x0100));
    // Pieces add up like one buffer.
    const byteVector head{0x00, 0x01, 0xf2, 0x03};
    const byteVector tail{0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(checksumFinish(checksumAdd(checksumAdd(0, head), tail)), 0x220d);
}

// The routine sums several bytes at a time; it must agree with the plain word-by-word
// definition for every length (so every tail), for contents that carry a lot (all ones)
// or never (all zeros), and for a buffer cut into two pieces at every even point.
std::uint16_t wordByWordChecksum(const byteVector& bytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        sum += static_cast<std::uint32_t>(bytes[i] << 8);
        if (i + 1 < bytes.size()) {
            sum += bytes[i + 1];
        }
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

TEST(Checksum, AgreesWithTheWordByWordSumForEveryLengthAndSplit) {
    const std::vector<std::pair<const char*, std::function<std::uint8_t(std::size_t)>>> fills{
        {"zeros", [](std::size_t) { return std::uint8_t{0}; }},
        {"ones", [](std::size_t) { return std::uint8_t{0xFF}; }},
        {"mixed", [](std::size_t i) { return static_cast<std::uint8_t>(i * 167 + 13); }},
    };
    for (const auto& [name, fill] : fills) {
        for (std::size_t length = 0; length <= 70; ++length) {
            byteVector bytes(length);
            for (std::size_t i = 0; i < length; ++i) {
                bytes[i] = fill(i);
            }
            const std::uint16_t expected = wordByWordChecksum(bytes);
            ASSERT_EQ(internetChecksum(bytes), expected) << name << ", length " << length;
            for (std::size_t cut = 0; cut <= length; cut += 2) {
                const std::span<const std::uint8_t> all(bytes);
                const std::uint32_t sum =
                    checksumAdd(checksumAdd(0, all.first(cut)), all.subspan(cut));
                ASSERT_EQ(checksumFinish(sum), expected)
                    << name << ", length " << length << ", cut " << cut;
            }
        }
    }
}

}  // namespace
}  // namespace veskar::netcore
