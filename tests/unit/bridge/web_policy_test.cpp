// Allowed origins and trusted proxies: the forms they are compared in, and the client that a
// proxy's X-Forwarded-For names.
#include <gtest/gtest.h>

#include "bridge/web_policy.h"

namespace veskar::bridge {
namespace {

// Runs tables of inputs through normalOrigin, originList::allows, ipv4Network::parse and
// trustedProxies::client and compares each result with the one written beside it. The tests share
// no state, so each builds the list or networks it asks. An expected std::nullopt means the text
// must be refused, while a std::nullopt header in the originList table means that no header was
// sent.
TEST(Origins, ComparedInOneForm) {
    // A scheme's own default port drops out, so https with :443 equals the bare host while 8443
    // stays. Ports 0, 0443 and 65536, one past the 16-bit range, are refused rather than
    // corrected.
    const struct {
        std::string text;
        std::optional<std::string> normal;
    } cases[] = {
        {"https://example.com", "https://example.com"},
        {"HTTPS://Example.COM/", "https://example.com"},
        {"https://example.com:443", "https://example.com"},
        {"http://example.com:80", "http://example.com"},
        {"https://example.com:8443", "https://example.com:8443"},
        {"http://127.0.0.1:8765", "http://127.0.0.1:8765"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"https://example.com/page", std::nullopt},
        {"https://example.com?x", std::nullopt},
        {"https://user@example.com", std::nullopt},
        {"https://example.com:", std::nullopt},
        {"https://example.com:0", std::nullopt},
        {"https://example.com:65536", std::nullopt},
        {"https://example.com:0443", std::nullopt},
        {"https://", std::nullopt},
        {"ftp://example.com", std::nullopt},
        {"example.com", std::nullopt},
        {"null", std::nullopt},
        {"https://exa\tmple.com", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalOrigin(c.text), c.normal) << c.text;
    }
}

TEST(Origins, AnUpgradeMustNameAListedOneWhenItNamesAny) {
    const originList list({"https://example.com", "http://127.0.0.1:8765"});
    const struct {
        // Absent and empty differ: std::nullopt is let through, while an empty string is a header
        // that names no listed origin and is refused.
        std::optional<std::string_view> header;
        bool allowed;
    } cases[] = {
        {"https://example.com", true},
        {"https://EXAMPLE.com:443", true},
        {"http://127.0.0.1:8765", true},
        {"http://example.com", false},  // another scheme is another origin
        {"https://example.com:8443", false},
        {"https://evil.example.com", false},
        {"https://example.com.evil.net", false},
        {"null", false},
        {"", false},
        {std::nullopt, true},  // not a browser: the token decides
    };
    for (const auto& c : cases) {
        // The test on c.header keeps the message from dereferencing an empty optional.
        EXPECT_EQ(list.allows(c.header), c.allowed) << (c.header ? *c.header : "(none)");
    }
}

TEST(TrustedProxies, NetworksInCidrForm) {
    const struct {
        std::string text;
        std::optional<ipv4Network> network;
    } cases[] = {
        {"127.0.0.1", ipv4Network{{127, 0, 0, 1}, 32}},
        {"10.0.0.0/8", ipv4Network{{10, 0, 0, 0}, 8}},
        {"10.1.2.3/8", ipv4Network{{10, 0, 0, 0}, 8}},
        {"0.0.0.0/0", ipv4Network{{0, 0, 0, 0}, 0}},
        {"192.168.1.128/25", ipv4Network{{192, 168, 1, 128}, 25}},
        {"10.0.0.0/33", std::nullopt},
        {"10.0.0.0/08", std::nullopt},
        {"10.0.0.0/", std::nullopt},
        {"10.0.0/8", std::nullopt},
        {"::1/128", std::nullopt},
        {"proxy.example.com", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = ipv4Network::parse(c.text);
        // Must be an ASSERT: the lines below dereference c.network on the strength of got alone.
        ASSERT_EQ(got.has_value(), c.network.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->base, c.network->base) << c.text;
            EXPECT_EQ(got->prefix, c.network->prefix) << c.text;
        }
    }
    // A /25 from .128 runs to .255, so 200 lies inside and 127 is the last address before it. The
    // loop has already shown that this text parses.
    const auto lan = *ipv4Network::parse("192.168.1.128/25");
    EXPECT_TRUE(lan.contains({192, 168, 1, 200}));
    EXPECT_FALSE(lan.contains({192, 168, 1, 127}));
    // Prefix 0 fixes no bits and matches any address. It is an edge of its own because shifting a
    // 32-bit value by 32 is undefined in C++.
    EXPECT_TRUE(ipv4Network::parse("0.0.0.0/0")->contains({8, 8, 8, 8}));
}

TEST(TrustedProxies, TheClientIsTheRightmostAddressThatNoTrustedProxyHolds) {
    const trustedProxies proxies(
        {*ipv4Network::parse("127.0.0.1"), *ipv4Network::parse("10.0.0.0/8")});
    const platform::ipv4Address proxy{127, 0, 0, 1};
    std::string thousand;
    for (int i = 0; i < 1000; ++i) {
        thousand += (i == 0 ? "" : ", ") + std::string("10.0.0.") + std::to_string(i % 250);
    }
    const std::string thousandBehindClient = thousand + ", 203.0.113.7";
    const struct {
        const char* name;
        platform::ipv4Address peer;
        // One view per header line. The views point into thousand and thousandBehindClient, so
        // those strings must outlive the table.
        std::vector<std::string_view> forwardedFor;
        std::string client;
    } cases[] = {
        {"one entry", proxy, {"203.0.113.7"}, "203.0.113.7"},
        {"a chain: what the client wrote itself is not taken",
         proxy,
         {"198.51.100.1, 203.0.113.7"},
         "203.0.113.7"},
        {"trusted hops are passed over", proxy, {"203.0.113.7, 10.1.1.1, 10.2.2.2"}, "203.0.113.7"},
        {"several header lines read as one list",
         proxy,
         {"198.51.100.1", "203.0.113.7, 10.0.0.9"},
         "203.0.113.7"},
        {"blanks around entries", proxy, {" 203.0.113.7 ,10.0.0.2"}, "203.0.113.7"},
        {"an IPv6 client", proxy, {"2001:DB8::1"}, "2001:db8::1"},
        {"no header: the proxy itself", proxy, {}, "127.0.0.1"},
        {"an empty header", proxy, {""}, "127.0.0.1"},
        {"not an address", proxy, {"unknown"}, "127.0.0.1"},
        {"a port with it", proxy, {"203.0.113.7:5000"}, "127.0.0.1"},
        {"an untrusted peer is its own client", {198, 51, 100, 9}, {"203.0.113.7"}, "198.51.100.9"},
        {"1,000 entries, all trusted: only the last few are read", proxy, {thousand}, "127.0.0.1"},
        {"1,000 entries behind the client", proxy, {thousandBehindClient}, "203.0.113.7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(proxies.client(c.peer, c.forwardedFor), c.client) << c.name;
    }
}

}  // namespace
}  // namespace veskar::bridge
