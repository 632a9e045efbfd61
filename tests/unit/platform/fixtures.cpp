// The fixtures that need nothing but the platform layer itself.
#include "fixtures.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace veskar::platform::fixtures {

using namespace std::chrono_literals;

streamPair connectedPair() {
    auto listener = listenTCP(loopback, 0);
    if (!listener) {
        ADD_FAILURE() << listener.error().text();
        return {};
    }
    auto client = connectTCP(loopback, (*listener)->port(), 5s);
    if (!client) {
        ADD_FAILURE() << client.error().text();
        return {};
    }
    auto server = (*listener)->accept();
    if (!server) {
        ADD_FAILURE() << server.error().text();
        return {};
    }
    return {*server, *client};
}

std::string readExactly(tcpStream& stream, std::size_t count) {
    std::string received;
    std::array<std::uint8_t, 4096> buf{};
    while (received.size() < count) {
        auto n = stream.read(std::span(buf).first(std::min(buf.size(), count - received.size())));
        if (!n) {
            ADD_FAILURE() << n.error().text();
            break;
        }
        received += textOf(std::span(buf).first(*n));
    }
    return received;
}

error readUntilError(tcpStream& stream) {
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
        auto n = stream.read(buf);
        if (!n) {
            return n.error();
        }
    }
}

void fillUntilBlocked(tcpStream& writer) {
    std::vector<std::uint8_t> block(1 << 20, 0xAB);
    writer.setWriteDeadline(now() + 200ms);
    error err;
    for (int i = 0; i < 512 && !err; ++i) {  // far more than any socket buffer holds
        err = writer.write(block);
    }
    writer.setWriteDeadline(std::nullopt);
    ASSERT_EQ(err.kind(), errorKind::timeout) << err.text();
}

}  // namespace veskar::platform::fixtures
