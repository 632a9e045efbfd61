// veskar-qemu-link through its real binary (the .exe under Wine in the Windows build): QEMU's
// side is played by a TCP client that sends length-prefixed frames, the gateway is the real
// gateway binary. One ARP request crosses the link and its answer comes back framed; the link
// keeps serving across QEMU's and the gateway's restarts; a bad command line ends the link
// with its usage status, a refused token with status 1.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "guest/loopback.h"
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

// Waits for the link's announcement of where QEMU connects: that port, none if it never came.
std::optional<std::uint16_t> waitingPort(gatewayProcess& link) {
    if (!link.waitForOut("Waiting for QEMU on ") || !link.waitForOut("\n")) {
        return std::nullopt;
    }
    return announcedPort(link.out());
}

// The link's command line: QEMU's side on a loopback port of the system's choosing, the
// gateway's on loopback at gatewayPort with token, and any further options.
std::vector<std::string> linkArgs(std::uint16_t gatewayPort, const std::string& token,
                                  const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{
        "--listen",  "127.0.0.1:0",
        "--gateway", "ws://127.0.0.1:" + std::to_string(gatewayPort) + "/bridge",
        "--token",   token};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Reads one frame in QEMU's stream framing: a 4-byte big-endian length, then the frame.
std::optional<byteVector> readFramed(platform::tcpStream& stream) {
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
    byteVector frame((std::size_t{length[0]} << 24) | (std::size_t{length[1]} << 16) |
                     (std::size_t{length[2]} << 8) | length[3]);
    if (frame.size() > 65536 || !readExactly(frame)) {
        return std::nullopt;
    }
    return frame;
}

TEST(QemuLinkProcess, CarriesFramesBetweenQemuAndTheGateway) {
    auto gateway = runningGateway::start({});
    ASSERT_TRUE(gateway) << gateway.error().text();
    auto link = gatewayProcess::start(linkArgs(gateway->port, gateway->token), linkBinary);
    ASSERT_TRUE(link);
    const auto port = waitingPort(*link);
    ASSERT_TRUE(port) << link->describe();

    auto qemu = platform::connectTCP({127, 0, 0, 1}, *port, std::chrono::seconds(10));
    ASSERT_TRUE(qemu) << qemu.error().text();
    (*qemu)->setReadDeadline(platform::now() + std::chrono::seconds(20));
    const byteVector request = arpFrame({});
    byteVector framed = {0, 0, 0, static_cast<std::uint8_t>(request.size())};
    framed.insert(framed.end(), request.begin(), request.end());
    ASSERT_FALSE((*qemu)->write(framed));

    const auto answer = readFramed(**qemu);
    ASSERT_TRUE(answer) << link->describe();
    ASSERT_EQ(answer->size(), 42u);
    const auto eth = parseEthernet(*answer);
    ASSERT_TRUE(eth);
    EXPECT_EQ(eth->dst, guestMAC);
    EXPECT_EQ(eth->src, gatewayMAC);
    EXPECT_EQ(eth->type, typeARP);

    (*qemu)->close();
    link->interrupt();
    EXPECT_TRUE(link->waitExit().has_value()) << link->describe();
    EXPECT_EQ(gateway->stop(), 0);
}

// Sends an ARP request for the gateway framed as QEMU does, every half second, until the
// framed answer comes back or the time is up: while the link dials the gateway again, what
// QEMU sends is dropped.
bool arpAnswered(platform::tcpStream& qemu, std::chrono::seconds within) {
    const byteVector request = arpFrame({});
    byteVector framed = {0, 0, 0, static_cast<std::uint8_t>(request.size())};
    framed.insert(framed.end(), request.begin(), request.end());
    const auto until = platform::now() + within;
    while (platform::now() < until) {
        if (qemu.write(framed)) {
            return false;
        }
        qemu.setReadDeadline(platform::now() + 500ms);
        if (const auto answer = readFramed(qemu)) {
            const auto eth = parseEthernet(*answer);
            return eth && eth->type == typeARP && eth->src == gatewayMAC;
        }
    }
    return false;
}

TEST(QemuLinkProcess, KeepsServingAcrossQemuAndGatewayRestarts) {
    const std::uint16_t gatewayPort = freeTCPPort();
    ASSERT_NE(gatewayPort, 0);
    // Relative, so that the test and the link, whatever their system, name the same file.
    const std::string tokenFile = "qemu_link_token_file.txt";
    std::remove(tokenFile.c_str());
    auto startGateway = [&] {
        auto gateway = gatewayProcess::start({"--port", std::to_string(gatewayPort)});
        std::optional<std::string> token = gateway ? gateway->waitForToken() : std::nullopt;
        // As the gateway's own output would have it, banner and all.
        std::ofstream(tokenFile, std::ios::trunc)
            << "\nGateway URL:      ws://127.0.0.1\nConnection token: " << token.value_or("")
            << "\n";
        return std::pair(std::move(gateway), token.has_value());
    };

    // The link first: it does not give up on a gateway that is not there yet.
    auto link = gatewayProcess::start(
        {"--listen", "127.0.0.1:0", "--gateway",
         "ws://127.0.0.1:" + std::to_string(gatewayPort) + "/bridge", "--token-file", tokenFile},
        linkBinary);
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->waitForOut("Waiting for QEMU on ")) << link->describe();
    ASSERT_TRUE(link->waitForOut("\n")) << link->describe();
    const auto port = announcedPort(link->out());
    ASSERT_TRUE(port) << link->describe();
    auto [gateway, started] = startGateway();
    ASSERT_TRUE(started);

    auto connectQEMU = [&] {
        auto qemu = platform::connectTCP({127, 0, 0, 1}, *port, std::chrono::seconds(10));
        return qemu ? std::move(*qemu) : nullptr;
    };
    auto first = connectQEMU();
    ASSERT_TRUE(first);
    EXPECT_TRUE(arpAnswered(*first, 20s)) << link->describe();
    first->close();
    ASSERT_TRUE(link->waitForOut("QEMU closed the link")) << link->describe();

    // QEMU started again: served as the first.
    auto second = connectQEMU();
    ASSERT_TRUE(second);
    EXPECT_TRUE(arpAnswered(*second, 20s)) << link->describe();

    // The gateway restarted with a new token: the link dials it again, QEMU stays connected.
    gateway->interrupt();
    EXPECT_EQ(gateway->waitExit(), 0);
    auto [restarted, again] = startGateway();
    ASSERT_TRUE(again);
    EXPECT_TRUE(arpAnswered(*second, 40s)) << link->describe();
    EXPECT_NE(link->out().find("the gateway ended the session"), std::string::npos)
        << link->describe();

    second->close();
    link->interrupt();
    EXPECT_TRUE(link->waitExit().has_value()) << link->describe();
    restarted->interrupt();
    EXPECT_EQ(restarted->waitExit(), 0);
    std::remove(tokenFile.c_str());
}

// --forward: the link asks in its hello, prints what was bound, and a host client's connection
// to that port reaches QEMU's side as the gateway's SYN to the guest's port, a datagram to the
// UDP port of the same number as a datagram to the guest's; once QEMU closes the link, the
// port is closed.
TEST(QemuLinkProcess, ForwardsAHostPortToTheGuestForAsLongAsQemuIsConnected) {
    std::uint16_t forwarded = 0;
    for (int attempt = 0; attempt < 20 && forwarded == 0; ++attempt) {
        const std::uint16_t candidate = freeTCPPort();
        ASSERT_NE(candidate, 0);
        if (platform::bindUDP({127, 0, 0, 1}, candidate)) {
            forwarded = candidate;
        }
    }
    ASSERT_NE(forwarded, 0);
    const std::string range = std::to_string(forwarded) + "-" + std::to_string(forwarded);
    auto gateway = runningGateway::start({"--forward-ports", range});
    ASSERT_TRUE(gateway) << gateway.error().text();
    auto link = gatewayProcess::start(
        linkArgs(gateway->port, gateway->token,
                 {"--forward", "tcp:0-:8022", "--forward=tcp:1-:23", "--forward", "udp:0-:5353"}),
        linkBinary);
    ASSERT_TRUE(link);
    const auto port = waitingPort(*link);
    ASSERT_TRUE(port) << link->describe();

    auto qemu = platform::connectTCP({127, 0, 0, 1}, *port, std::chrono::seconds(10));
    ASSERT_TRUE(qemu) << qemu.error().text();
    // The ARP request teaches the gateway the guest's MAC, and its answer shows the session up.
    EXPECT_TRUE(arpAnswered(**qemu, 20s)) << link->describe();
    ASSERT_TRUE(
        link->waitForOut("forward tcp:0-:8022: host port " + std::to_string(forwarded) + "\n"))
        << link->describe();
    ASSERT_TRUE(link->waitForOut("forward tcp:1-:23: refused (out of range)")) << link->describe();
    ASSERT_TRUE(
        link->waitForOut("forward udp:0-:5353: host port " + std::to_string(forwarded) + "\n"))
        << link->describe();

    auto host = platform::connectTCP({127, 0, 0, 1}, forwarded, std::chrono::seconds(10));
    ASSERT_TRUE(host) << host.error().text();
    bool synSeen = false;
    (*qemu)->setReadDeadline(platform::now() + 20s);
    while (!synSeen) {
        const auto frame = readFramed(**qemu);
        ASSERT_TRUE(frame) << "no SYN reached QEMU's side";
        const auto eth = parseEthernet(*frame);
        // IPv4, TCP, destination port 8022, SYN alone: offsets after the 14-byte Ethernet and
        // 20-byte IPv4 headers.
        synSeen = eth && eth->type == 0x0800 && frame->size() >= 54 && (*frame)[23] == 6 &&
                  (*frame)[36] == 8022 >> 8 && (*frame)[37] == (8022 & 0xFF) &&
                  (*frame)[47] == 0x02;
    }
    (*host)->close();
    auto sender = platform::bindUDP({127, 0, 0, 1}, 0);
    ASSERT_TRUE(sender);
    const std::uint8_t datagram[] = {'u', 'd', 'p'};
    ASSERT_FALSE((*sender)->sendTo(datagram, {{127, 0, 0, 1}, forwarded}));
    bool datagramSeen = false;
    while (!datagramSeen) {
        const auto frame = readFramed(**qemu);
        ASSERT_TRUE(frame) << "no datagram reached QEMU's side";
        // IPv4, UDP, destination port 5353, its three bytes after the 8-byte UDP header.
        datagramSeen = frame->size() >= 45 && (*frame)[12] == 0x08 && (*frame)[13] == 0x00 &&
                       (*frame)[23] == 17 && (*frame)[36] == 5353 >> 8 &&
                       (*frame)[37] == (5353 & 0xFF) && (*frame)[42] == 'u';
    }

    (*qemu)->close();
    ASSERT_TRUE(link->waitForOut("QEMU closed the link")) << link->describe();
    EXPECT_TRUE(eventually([&] {
        return !platform::connectTCP({127, 0, 0, 1}, forwarded, std::chrono::seconds(2)) &&
               platform::bindUDP({127, 0, 0, 1}, forwarded);
    })) << "a port outlived the session";
    link->interrupt();
    EXPECT_TRUE(link->waitExit().has_value()) << link->describe();
    EXPECT_EQ(gateway->stop(), 0);
}

TEST(QemuLinkProcess, RefusesATokenOfTheWrongFormAndOneTheGatewayRefuses) {
    const auto outcome = gatewayProcess::run({"--token", "abc"}, 20s, linkBinary);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("32 lower-case hexadecimal"), std::string::npos) << outcome.err;

    // Well formed but not the gateway's: found at start, before any QEMU connects.
    auto gateway = runningGateway::start({});
    ASSERT_TRUE(gateway) << gateway.error().text();
    const auto refused =
        gatewayProcess::run(linkArgs(gateway->port, std::string(32, 'a')), 20s, linkBinary);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("refused the hello"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out.find("Waiting for QEMU"), std::string::npos) << refused.out;
    EXPECT_EQ(gateway->stop(), 0);
}

TEST(QemuLinkProcess, HelpAndBadCommandLines) {
    const std::string wellFormed(32, 'a');
    struct row {
        std::vector<std::string> args;
        int status;
        const char* says;  // in standard output for status 0, in standard error otherwise
    };
    const row rows[] = {
        {{"--help"}, 0, "Usage: veskar-qemu-link"},
        {{"--no-such-option"}, 2, "(see --help)"},
        {{"--token", wellFormed, "--listen", "nowhere"}, 2, "--listen: "},
        {{"--token", wellFormed, "--gateway", "http://127.0.0.1:8765/bridge"}, 2, "--gateway: "},
        {{"--listen", "127.0.0.1:0"}, 2, "give either --token or --token-file"},
        {{"--token", wellFormed, "--token-file", "f"}, 2, "give either"},
        {{"--token", wellFormed, "--forward", "tcp:127.0.0.1:2222-:22"},
         2,
         "--forward tcp:127.0.0.1:2222-:22: the host address"},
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
