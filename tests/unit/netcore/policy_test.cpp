// The outbound address policy, the IPv4 form of addresses, and session keys.
#include <gtest/gtest.h>

#include <set>

#include "netcore/gateway.h"
#include "netcore/policy.h"

namespace veskar::netcore {
namespace {

TEST(IsPrivate, RefusesNonPublicBlocksAndTheirEdges) {
    const ipv4Address refused[] = {
        {10, 87, 0, 1},       {127, 0, 0, 1},      {0, 1, 2, 3},     {169, 254, 1, 1},
        {172, 16, 0, 1},      {172, 31, 255, 255}, {192, 168, 1, 1}, {100, 64, 0, 1},
        {100, 127, 255, 255}, {192, 0, 2, 1},      {192, 0, 0, 1},   {198, 18, 0, 1},
        {198, 19, 255, 255},  {224, 0, 0, 251},    {240, 0, 0, 1},   {255, 255, 255, 255},
        {192, 0, 0, 255},     {192, 0, 2, 255},
    };
    const ipv4Address allowed[] = {
        {172, 15, 0, 1},
        {172, 32, 0, 1},
        {100, 63, 255, 255},
        {100, 128, 0, 1},
        {169, 253, 0, 1},
        {192, 1, 0, 1},
        {192, 169, 0, 1},
        {198, 17, 0, 1},
        {198, 20, 0, 1},
        {223, 255, 255, 255},
        {8, 8, 8, 8},
        {1, 1, 1, 1},
        {198, 51, 100, 1},
        {203, 0, 113, 1},
        {192, 88, 99, 1},
        {169, 255, 0, 1},
        // Of 192.0.0.0/16 only the /24s of protocol assignments and documentation are special.
        {192, 0, 1, 1},
        {192, 0, 78, 9},
        {192, 0, 200, 1},
        {192, 0, 3, 0},
        {192, 0, 255, 255},
    };
    for (const ipv4Address& a : refused) {
        EXPECT_TRUE(isPrivate(byteView(a)))
            << int(a[0]) << '.' << int(a[1]) << '.' << int(a[2]) << '.' << int(a[3]);
    }
    for (const ipv4Address& a : allowed) {
        EXPECT_FALSE(isPrivate(byteView(a)))
            << int(a[0]) << '.' << int(a[1]) << '.' << int(a[2]) << '.' << int(a[3]);
    }
}

TEST(IsPrivate, JudgesSixteenByteAddressesByTheirIPv4Form) {
    auto mapped = [](ipv4Address a) {
        return byteVector{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a[0], a[1], a[2], a[3]};
    };
    EXPECT_FALSE(isPrivate(mapped({8, 8, 8, 8})));
    EXPECT_TRUE(isPrivate(mapped({10, 0, 0, 1})));

    byteVector notMapped = mapped({8, 8, 8, 8});
    notMapped[10] = 0xFE;
    byteVector nonZeroPrefix = mapped({8, 8, 8, 8});
    nonZeroPrefix[0] = 0x20;
    for (const byteVector& address :
         {notMapped, nonZeroPrefix, byteVector(16, 0), byteVector{}, byteVector(5, 8)}) {
        EXPECT_TRUE(isPrivate(address)) << address.size();
        EXPECT_FALSE(ipv4Form(address));
    }
    EXPECT_EQ(ipv4Form(mapped({1, 2, 3, 4})), (ipv4Address{1, 2, 3, 4}));
    EXPECT_EQ(ipv4Form(byteVector{9, 8, 7, 6}), (ipv4Address{9, 8, 7, 6}));
}

TEST(SessionKey, TextIsDottedAddressesAndDecimalPorts) {
    const sessionKey key{{10, 87, 0, 10}, 40000, {255, 0, 9, 1}, 53};
    EXPECT_EQ(key.text(), "10.87.0.10:40000>255.0.9.1:53");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((sessionKey{{0, 0, 0, 0}, 0, {1, 2, 3, 4}, 65535}.text()), "0.0.0.0:0>1.2.3.4:65535");
}

TEST(SessionKey, HashTellsApartKeysThatDifferInAnyField) {
    const sessionKeyHash hash;
    const sessionKey base{{10, 87, 0, 10}, 40000, {8, 8, 8, 8}, 53};
    std::set<std::size_t> seen;
    for (std::uint16_t i = 0; i < 64; ++i) {
        sessionKey bySport = base, byDport = base, byDst = base;
        // The source port starts at base itself and the other two fields one above it, so base
        // enters once and all 192 keys differ: source ports 40000 to 40063, destination ports 54
        // to 117, last address bytes 9 to 72.
        bySport.sport = static_cast<std::uint16_t>(base.sport + i);
        byDport.dport = static_cast<std::uint16_t>(base.dport + i + 1);
        byDst.dst[3] = static_cast<std::uint8_t>(base.dst[3] + i + 1);
        seen.insert({hash(bySport), hash(byDport), hash(byDst)});
    }
    EXPECT_EQ(seen.size(), 3u * 64u);  // distinct keys, distinct hashes: no field ignored
    EXPECT_EQ(hash(base), hash(sessionKey(base)));
}

}  // namespace
}  // namespace veskar::netcore
