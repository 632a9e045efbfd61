// Start-up pieces: console texts byte for byte, the port and bind checks, the token text,
// the listen address and the tick schedule.
#include "main/startup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace veskar::main {
namespace {

using platform::ipv4Address;
using namespace std::chrono_literals;

// The Windows flavour is named explicitly, so the expected text is the same on whatever platform
// the test is built for. The comparison covers the whole string, so a changed blank line or a lost
// final newline fails as surely as a changed word.
TEST(ConsoleText, HelpText) {
    EXPECT_EQ(helpText(consoleFlavour::windowsExe),
              "VESKAR Network Gateway \u2014 Windows 64-bit standalone (no Node.js required)\n"
              "\n"
              "Usage: VESKAR_Network_Gateway_Win64.exe [--port 8765] [--bind 127.0.0.1] "
              "[--allow-private]\n"
              "\n"
              "By default binds only to 127.0.0.1 and blocks outbound access to "
              "host/LAN/private addresses.\n"
              "Use --bind 0.0.0.0 only on a trusted LAN with a secure host firewall.\n"
              "Press Ctrl+C to exit.\n");
}

// Three things are tied together here: the Linux text, the help page as help text plus optInHelp,
// and the flavour picked when the caller names none. A new opt-in option belongs in optInHelp,
// because the help text itself is pinned byte for byte.
TEST(ConsoleText, TheLinuxBuildNamesItselfAndTheHelpPageAddsTheOptInOptions) {
    const std::string body =
        "\n"
        "By default binds only to 127.0.0.1 and blocks outbound access to "
        "host/LAN/private addresses.\n"
        "Use --bind 0.0.0.0 only on a trusted LAN with a secure host firewall.\n"
        "Press Ctrl+C to exit.\n";
    EXPECT_EQ(helpText(consoleFlavour::linuxBuild),
              "veskar-gateway \u2014 network gateway for emulated machines\n"
              "\n"
              "Usage: veskar-gateway [--port 8765] [--bind 127.0.0.1] [--allow-private] "
              "[--verbose] [--web DIR [--open]]\n" +
                  body);
    // Both flavours get the same addition with nothing between the two parts, so helpText has to
    // end in a newline for optInHelp to start on its own line.
    for (auto flavour : {consoleFlavour::windowsExe, consoleFlavour::linuxBuild}) {
        EXPECT_EQ(helpPage(flavour), helpText(flavour) + std::string(optInHelp));
    }
    // This looks only for each option's spelling with its placeholder, so the explanations around
    // them can be reworded without touching the test.
    for (std::string_view option :
         {"--verbose", "--web DIR", "--open", "--tls-cert FILE --tls-key FILE", "--max-guests N",
          "--forward-ports FIRST-LAST", "--forward-bind ADDRESS"}) {
        EXPECT_NE(optInHelp.find(option), std::string_view::npos) << option;
    }
    // The build's own texts are the Windows program's exactly when it is the Windows program.
    EXPECT_EQ(helpText(), helpText(platform::windowsBuild ? consoleFlavour::windowsExe
                                                          : consoleFlavour::linuxBuild));
    // The fifth argument of banner has a default. Leaving it out must give the same text as naming
    // the flavour of the current build.
    EXPECT_EQ(
        banner("127.0.0.1", 1, "t", false),
        banner("127.0.0.1", 1, "t", false,
               platform::windowsBuild ? consoleFlavour::windowsExe : consoleFlavour::linuxBuild));
}

TEST(ConsoleText, TheWebPageAndWhatTheBrowserOpens) {
    const std::string token = "00112233445566778899aabbccddeeff";
    const struct {
        ipv4Address address;
        std::string page;
    } cases[] = {
        {{127, 0, 0, 1}, "http://127.0.0.1:8765/"},
        {{0, 0, 0, 0}, "http://127.0.0.1:8765/"},  // where this computer's browser reaches it
        {{192, 168, 1, 20}, "http://192.168.1.20:8765/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(webPageURL(c.address, 8765), c.page);
        const std::string opened = openURL(c.address, 8765, token);
        // The gateway's URL and the token after "#", never in the query.
        const std::string host = c.page.substr(7, c.page.size() - 8);
        EXPECT_EQ(opened, c.page + "#url=ws://" + host + "/bridge&token=" + token);
        // A browser keeps the part after "#" to itself, while a query would be sent to the server
        // with the request, token included.
        EXPECT_EQ(opened.find('?'), std::string::npos);
    }
}

// overTLS works on finished text rather than on address parts. It has to change both schemes, even
// when they occur in one string as in the second case, and return text without an address
// unchanged.
TEST(ConsoleText, AddressesOverTLSTakeTheSecureSchemes) {
    const struct {
        std::string_view plain;
        std::string_view secure;
    } cases[] = {
        {"Gateway URL:      ws://127.0.0.1:8765/bridge\n",
         "Gateway URL:      wss://127.0.0.1:8765/bridge\n"},
        {"http://127.0.0.1:8765/#url=ws://127.0.0.1:8765/bridge&token=00",
         "https://127.0.0.1:8765/#url=wss://127.0.0.1:8765/bridge&token=00"},
        {"no address here", "no address here"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(overTLS(c.plain), c.secure) << c.plain;
    }
    // The whole banner changes in its address alone.
    const std::string plain = banner("0.0.0.0", 443, "t", false);
    std::string expected = plain;
    expected.replace(expected.find("ws://"), 5, "wss://");
    EXPECT_EQ(overTLS(plain), expected);
}

TEST(ConsoleText, BannerShowsBindAsTypedAndTheOutboundMode) {
    const std::string token = "00112233445566778899aabbccddeeff";
    const std::string head =
        "\nVESKAR Network Gateway \u2014 Windows standalone (no Node.js installation)\n\n";
    const std::string tail =
        "The bridge is outbound NAT, not a TAP/raw Ethernet adapter. Press Ctrl+C to stop.\n\n";
    EXPECT_EQ(banner("127.0.0.1", 8765, token, false, consoleFlavour::windowsExe),
              head +
                  "Gateway URL:      ws://127.0.0.1:8765/bridge\n"
                  "Connection token: 00112233445566778899aabbccddeeff\n"
                  "Guest network:    10.87.0.10 / 255.255.255.0; gateway/DNS 10.87.0.1\n"
                  "Outbound:         public IPv4 TCP/UDP only (private/LAN/loopback blocked)\n" +
                  tail);
    // No brackets around an IPv6 text in the URL, unlike the listen address.
    EXPECT_EQ(banner("::ffff:127.0.0.1", 8192, token, true, consoleFlavour::windowsExe),
              head +
                  "Gateway URL:      ws://::ffff:127.0.0.1:8192/bridge\n"
                  "Connection token: 00112233445566778899aabbccddeeff\n"
                  "Guest network:    10.87.0.10 / 255.255.255.0; gateway/DNS 10.87.0.1\n"
                  "Outbound:         private/LAN IPv4 permitted \u2014 use only for controlled "
                  "testing\n" +
                  tail);
}

// Both outbound modes are tried because the rest of the banner depends on them. A change to the
// shared part must reach both flavours, or this comparison fails.
TEST(ConsoleText, TheLinuxBannerDiffersInItsFirstLineOnly) {
    const std::string token = "00112233445566778899aabbccddeeff";
    for (bool allowPrivate : {false, true}) {
        const std::string windowsText =
            banner("0.0.0.0", 9000, token, allowPrivate, consoleFlavour::windowsExe);
        const std::string linuxText =
            banner("0.0.0.0", 9000, token, allowPrivate, consoleFlavour::linuxBuild);
        const std::string windowsHead =
            "\nVESKAR Network Gateway \u2014 Windows standalone (no Node.js installation)\n\n";
        const std::string linuxHead =
            "\nveskar-gateway \u2014 network gateway for emulated machines\n\n";
        // These have to be assertions that stop the test: the substr calls below cut by the length
        // of each head, which means nothing unless the text really starts with it.
        ASSERT_TRUE(windowsText.starts_with(windowsHead));
        ASSERT_TRUE(linuxText.starts_with(linuxHead));
        EXPECT_EQ(windowsText.substr(windowsHead.size()), linuxText.substr(linuxHead.size()));
    }
}

// The parser accepts any 64-bit number, so the range is judged here on the full value. The far
// values catch a check made after narrowing to 16 bits: -65535 would turn into 1 and the largest
// 64-bit number into 65535, both of which look like valid ports.
TEST(StartupChecks, PortRange) {
    const std::vector<std::pair<std::int64_t, bool>> cases = {
        {1, true},
        {8765, true},
        {65535, true},
        {0, false},
        {65536, false},
        {-1, false},
        {std::numeric_limits<std::int64_t>::min(), false},
        {std::numeric_limits<std::int64_t>::max(), false},
        {-65535, false},
    };
    for (auto [port, ok] : cases) {
        EXPECT_EQ(portInRange(port), ok) << port;
    }
}

TEST(StartupChecks, BindAddress) {
    const std::vector<std::pair<std::string, std::optional<ipv4Address>>> cases = {
        {"127.0.0.1", ipv4Address{127, 0, 0, 1}},
        {"0.0.0.0", ipv4Address{0, 0, 0, 0}},
        {"255.255.255.255", ipv4Address{255, 255, 255, 255}},
        {"192.168.1.5", ipv4Address{192, 168, 1, 5}},
        // IPv4-mapped IPv6 in its text forms.
        {"::ffff:127.0.0.1", ipv4Address{127, 0, 0, 1}},
        {"::ffff:7f00:1", ipv4Address{127, 0, 0, 1}},
        {"::FFFF:C0A8:0105", ipv4Address{192, 168, 1, 5}},
        {"0:0:0:0:0:ffff:127.0.0.1", ipv4Address{127, 0, 0, 1}},
        {"0:0:0:0:0:ffff:7f00:2", ipv4Address{127, 0, 0, 2}},
        {"0::ffff:1.2.3.4", ipv4Address{1, 2, 3, 4}},
        {"0000:0000::ffff:1.2.3.4", ipv4Address{1, 2, 3, 4}},
        // Host names, IPv6 without an IPv4 form, malformed text.
        {"localhost", std::nullopt},
        {"", std::nullopt},
        {"::1", std::nullopt},
        {"::", std::nullopt},
        {"::127.0.0.1", std::nullopt},  // IPv4-compatible, not mapped
        {"::fffe:127.0.0.1", std::nullopt},
        {"1::ffff:127.0.0.1", std::nullopt},
        {"fe80::1%eth0", std::nullopt},
        {"::ffff:127.0.0.1%lo", std::nullopt},
        {"127.0.0.01", std::nullopt},
        {"01.2.3.4", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"1.2.3.", std::nullopt},
        {"1..2.3", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.4:80", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"1234.1.1.1", std::nullopt},
        {"::ffff:127.0.0.01", std::nullopt},
        {"::ffff:1.2.3", std::nullopt},
        {":::ffff:1.2.3.4", std::nullopt},
        {"::ffff::1.2.3.4", std::nullopt},
        {":ffff:1.2.3.4", std::nullopt},
        {"::ffff:1.2.3.4:", std::nullopt},
        {"::ffff:1.2.3.4:1", std::nullopt},  // the dotted part must come last
        {"::1.2.3.4:ffff", std::nullopt},
        {"0:0:0:0:0:ffff:7f00", std::nullopt},         // seven groups, no "::"
        {"0:0:0:0:0:0:ffff:127.0.0.1", std::nullopt},  // nine groups' worth
        {"0:0:0:0:0::ffff:127.0.0.1", std::nullopt},   // "::" must stand for a group
        {"::ffff:00007f00:1", std::nullopt},
        {"::gfff:1.2.3.4", std::nullopt},
        {"[::ffff:1.2.3.4]", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(bindAddress(text), expected) << text;
    }
}

// Pairs such as 0x5c and 0xc5 would trade places if the nibbles were swapped, and 0x09 shows that
// a leading zero is kept. Every byte gives two characters, so 16 bytes make a text of 32.
TEST(StartupChecks, TokenTextIsLowerHexHighNibbleFirst) {
    std::array<std::uint8_t, tokenBytes> bytes{0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff,
                                               0x10, 0x09, 0xa0, 0x0a, 0x5c, 0xc5, 0x3e, 0xe3};
    EXPECT_EQ(tokenText(bytes), "00017f80abcdefff1009a00a5cc53ee3");
}

TEST(StartupChecks, ListenAddress) {
    EXPECT_EQ(listenAddress("127.0.0.1", 8765), "127.0.0.1:8765");
    EXPECT_EQ(listenAddress("0.0.0.0", 1), "0.0.0.0:1");
    // The brackets keep the colons of the address apart from the one before the port.
    EXPECT_EQ(listenAddress("::ffff:127.0.0.1", 8765), "[::ffff:127.0.0.1]:8765");
}

// Port 0 lets the system choose a free port, so the test cannot collide with a service already
// running. That is why listenOn takes 0 although portInRange refuses it.
TEST(StartupChecks, ListenOnOpensTheIPv4OfTheListenAddress) {
    for (std::string bind : {"127.0.0.1", "::ffff:127.0.0.1"}) {
        auto listener = listenOn(listenAddress(bind, 0));
        // The error is read only when the assertion fails, since the message is not evaluated
        // otherwise; calling error() on a result that holds a listener would be undefined.
        // Stopping here also protects the dereference below.
        ASSERT_TRUE(listener.has_value()) << bind << ": " << listener.error().text();
        EXPECT_NE((*listener)->port(), 0) << bind;
        (*listener)->close();
    }
    // A host name gives no listener, in line with bindAddress, which refuses "localhost" too.
    EXPECT_FALSE(listenOn("localhost:1").has_value());
}

// nextTick gets the time of the last tick and the time its pass ended. After 3700 ms the ticks at
// 1000, 2000 and 3000 are past and it returns 3000, so the wait is over at once and the following
// tick is again due on a whole second. Counting from the end of the pass would give 4700 and let
// the schedule drift.
TEST(Tick, KeepsPhaseAndHoldsAtMostOneMissedTick) {
    const platform::timePoint t0{};
    struct step {
        platform::duration passEndedAfter;  // since the tick at t0
        platform::duration next;            // the next wait, since t0
    };
    const std::vector<step> cases = {
        {0ms, 1000ms},     // a quick pass waits for the next tick
        {999ms, 1000ms},   // still in time
        {1000ms, 1000ms},  // the next tick is due right now
        {1500ms, 1000ms},  // one tick fell due during the pass: it waits, so go at once
        {3700ms, 3000ms},  // three fell due; only the latest counts, the phase stays
    };
    for (const auto& c : cases) {
        // Subtracting t0 makes the result relative, so the starting point chosen for t0 does not
        // matter.
        EXPECT_EQ(nextTick(t0, t0 + c.passEndedAfter) - t0, c.next)
            << std::chrono::duration_cast<std::chrono::milliseconds>(c.passEndedAfter).count();
    }
}

}  // namespace
}  // namespace veskar::main
