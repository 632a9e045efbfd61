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

relay::tcpOptions tcpOptionsFor(const bridge::sessionOptions& granted,
                                const operatorLimits& limits) {
    relay::tcpOptions tcp{granted.windowedTCP};
    // A windowed session's acknowledgements may wait for more of the guest's data.
    if (granted.windowedTCP) {
        tcp.ackDelay = relay::tcpDelayedAck;
    }
    if (granted.lasting) {
        tcp.idle = relay::tcpEstablishedIdle;
        tcp.transitoryIdle = relay::tcpTransitoryIdle;
        tcp.resets = true;
        tcp.sessionLimit = limits.tcpSessions.value_or(relay::tcpLastingSessionLimit);
        tcp.guestHoldLimit = relay::tcpGuestHoldLimit;
    }
    // The operator's limit holds for every state of every session.
    if (limits.tcpIdle) {
        tcp.idle = *limits.tcpIdle;
        tcp.transitoryIdle = *limits.tcpIdle;
    }
    return tcp;
}

relay::udpOptions udpOptionsFor(const bridge::sessionOptions& granted,
                                const operatorLimits& limits) {
    relay::udpOptions udp;
    if (granted.lasting) {
        udp.idle = relay::udpLastingIdle;
        udp.flowLimit = limits.udpFlows.value_or(relay::udpLastingFlowLimit);
        udp.unreachables = true;
    }
    if (limits.udpIdle) {
        udp.idle = *limits.udpIdle;
    }
    return udp;
}

bridge::gatewayFactory gatewayMaker(gatewayHooks hooks, operatorLimits limits) {
    return
        [hooks = std::move(hooks), limits](netcore::gateway::sendCallback send, bool allowPrivate,
                                           const bridge::sessionOptions& granted) {
            return assembleGateway(std::move(send), allowPrivate, hooks,
                                   tcpOptionsFor(granted, limits), udpOptionsFor(granted, limits))
                .gw;
        };
}

}  // namespace veskar::main
