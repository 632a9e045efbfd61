// Fuzzes the DNS responder: the question parser and the response builder directly, then
// the same message as a query to the gateway, answered by a resolver that returns at once.
#include "fuzz/gateway_rig.h"

namespace veskar::fuzz {

std::vector<byteVector> seeds() {
    using namespace testguest;
    return {
        dnsQuery(0x0102, dnsName("example.com"), 1),
        dnsQuery(0x0304, dnsName("a.b.c.d.e.f"), 28),
        dnsQuery(0x0506, dnsName(""), 1),
        dnsQuery(0x0708, dnsName("mail.example.org"), 15),
        dnsQuery(0x090a, dnsName(std::vector<std::string>{std::string(63, 'x'), "y"}), 1, 1, 0x0100,
                 2),
    };
}

}  // namespace veskar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veskar;
    using veskar::fuzz::require;
    const netcore::byteView message(std::span<const std::uint8_t>(data, size));
    if (const auto q = services::dns::parseQuery(message)) {
        const auto echo = q->echo.span();
        require(echo.data() >= data && echo.data() + echo.size() <= data + size,
                "question echo outside the query");
        require(q->name.size() <= size, "question name longer than the query");
        const std::array<netcore::ipv4Address, 6> addresses{};
        for (std::size_t count = 0; count <= addresses.size(); count += 3) {
            const netcore::byteVector answer = services::dns::response(
                message, *q, services::dns::rcodeNoError,
                std::span<const netcore::ipv4Address>(addresses.data(), count));
            require(answer.size() ==
                        services::dns::headerBytes + echo.size() +
                            std::min(count, services::dns::maxAnswers) * services::dns::answerBytes,
                    "response of the wrong size");
        }
    }
    // Through the gateway: a query that fits one frame, from the guest to the DNS server.
    if (size <= 1400) {
        fuzz::gatewayRig rig;
        rig.deliver(testguest::guestUDP(testguest::guestIP, testguest::gatewayIP, 40000, 53,
                                        std::span<const std::uint8_t>(data, size)));
    }
    return 0;
}
