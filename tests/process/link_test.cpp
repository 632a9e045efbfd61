// veskar-qemu-link through its real binary (the .exe under Wine in the Windows build): QEMU's
// side is played by a TCP client that sends length-prefixed frames, the gateway is the real
// gateway binary. One ARP request crosses the link and its answer comes back framed; a bad
// command line ends the link with its usage status.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "guest/packets.h"
#include "guest/process.h"
#include "platform/platform.h"

namespace veskar::testguest {
namespace {

const std::string linkBinary = VESKAR_LINK_BINARY;

// The port that the link printed in "Waiting for QEMU on 127.0.0.1:PORT".
std::optional<std::uint16_t> announcedPort(const std::string& out) {
    constexpr std::string_view prefix = "Waiting for QEMU on 127.0.0.1:";
    const auto at = out.find(prefix);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const auto digits = out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
    if (digits.empty() || digits.size() > 5) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(std::stoul(digits));
}

// Reads one frame in QEMU's stream framing: a 4-byte big-endian length, then the frame.
std::optional<Bytes> readFramed(platform::TcpStream& stream) {
    auto readExactly = [&](std::span<std::uint8_t> out) {
        std::size_t done = 0;
        while (done < out.size()) {
            auto got = stream.read(out.subspan(done));
            if (!got || *got == 0) {
                return false;
            }
            done += *got;
        }
        return true;
    };
    std::array<std::uint8_t, 4> length{};
    if (!readExactly(length)) {
        return std::nullopt;
    }
    Bytes frame((std::size_t{length[0]} << 24) | (std::size_t{length[1]} << 16) |
                (std::size_t{length[2]} << 8) | length[3]);
    if (frame.size() > 65536 || !readExactly(frame)) {
        return std::nullopt;
    }
    return frame;
}

TEST(QemuLinkProcess, CarriesFramesBetweenQemuAndTheGateway) {
    auto gateway = runningGateway::start({});
    ASSERT_TRUE(gateway) << gateway.error().text();
    auto link = gatewayProcess::start(
        {"--listen", "127.0.0.1:0", "--gateway",
         "ws://127.0.0.1:" + std::to_string(gateway->port) + "/bridge", "--token", gateway->token},
        linkBinary);
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->waitForOut("Waiting for QEMU on ")) << link->describe();
    ASSERT_TRUE(link->waitForOut("\n")) << link->describe();
    const auto port = announcedPort(link->out());
    ASSERT_TRUE(port) << link->describe();

    auto qemu = platform::connectTcp({127, 0, 0, 1}, *port, std::chrono::seconds(10));
    ASSERT_TRUE(qemu) << qemu.error().text();
    (*qemu)->setReadDeadline(platform::now() + std::chrono::seconds(20));
    const Bytes request = arpFrame({});
    Bytes framed = {0, 0, 0, static_cast<std::uint8_t>(request.size())};
    framed.insert(framed.end(), request.begin(), request.end());
    ASSERT_FALSE((*qemu)->write(framed));

    const auto answer = readFramed(**qemu);
    ASSERT_TRUE(answer) << link->describe();
    ASSERT_EQ(answer->size(), 42u);
    const auto eth = parseEthernet(*answer);
    ASSERT_TRUE(eth);
    EXPECT_EQ(eth->dst, guestMac);
    EXPECT_EQ(eth->src, gatewayMac);
    EXPECT_EQ(eth->type, typeARP);

    (*qemu)->close();
    link->interrupt();
    EXPECT_TRUE(link->waitExit().has_value()) << link->describe();
    EXPECT_EQ(gateway->stop(), 0);
}

TEST(QemuLinkProcess, HelpAndBadCommandLines) {
    struct row {
        std::vector<std::string> args;
        int status;
        const char* says;  // in standard output for status 0, in standard error otherwise
    };
    const row rows[] = {
        {{"--help"}, 0, "Usage: veskar-qemu-link"},
        {{"--no-such-option"}, 2, "(see --help)"},
        {{"--token", "t", "--listen", "nowhere"}, 2, "(see --help)"},
        {{"--token", "t", "--gateway", "http://127.0.0.1:8765/bridge"}, 2, "(see --help)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args.front() + (r.args.size() > 2 ? " " + r.args[2] : ""));
        const auto outcome = gatewayProcess::run(r.args, 20s, linkBinary);
        EXPECT_EQ(outcome.status, r.status) << outcome.err;
        EXPECT_NE((r.status == 0 ? outcome.out : outcome.err).find(r.says), std::string::npos)
            << outcome.out << outcome.err;
    }
}

}  // namespace
}  // namespace veskar::testguest
