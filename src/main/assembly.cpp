// Puts a gateway together from the core, the responders and the relays.
#include "main/assembly.h"

#include <utility>

namespace veskar::main {

assembledGateway assembleGateway(netcore::gateway::sendCallback send, bool allowPrivate,
                                 gatewayHooks hooks, relay::tcpOptions tcpOptions,
                                 relay::udpOptions udpOptions) {
    assembledGateway out;
    auto parts = [&](netcore::partLink& link) {
        link.setNotice(hooks.notice);
        netcore::gatewayParts p;
        auto dhcp = std::make_unique<services::dhcpResponder>(link);
        auto dns = std::make_unique<services::dnsResponder>(link, hooks.resolve, hooks.hosts);
        auto udp = std::make_unique<relay::udpRelay>(link, hooks.openUDP, udpOptions);
        auto tcp = std::make_unique<relay::tcpRelay>(link, hooks.dial, tcpOptions);
        out.dhcp = dhcp.get();
        out.dns = dns.get();
        out.udp = udp.get();
        out.tcp = tcp.get();
        p.dhcp = std::move(dhcp);
        p.dns = std::move(dns);
        p.udp = std::move(udp);
        p.tcp = std::move(tcp);
        return p;
    };
    out.gw = netcore::gateway::create(std::move(send), allowPrivate, parts, hooks.clock);
    return out;
}

bridge::gatewayFactory gatewayMaker(gatewayHooks hooks, idleLimits limits) {
    return
        [hooks = std::move(hooks), limits](netcore::gateway::sendCallback send, bool allowPrivate,
                                           const bridge::sessionOptions& options) {
            // A granted session's acknowledgements may wait for more of the guest's data.
            relay::tcpOptions tcp{options.windowedTCP};
            if (options.windowedTCP) {
                tcp.ackDelay = relay::tcpDelayedAck;
            }
            tcp.idle = limits.tcp;
            return assembleGateway(std::move(send), allowPrivate, hooks, tcp,
                                   relay::udpOptions{limits.udp})
                .gw;
        };
}

}  // namespace veskar::main
