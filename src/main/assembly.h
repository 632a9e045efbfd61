// The one place that knows every part of a gateway: it puts the core together with its
// responders and relays, and hands the bridge a factory of such gateways.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "bridge/service.h"
#include "netcore/gateway.h"
#include "platform/platform.h"
#include "relay/tcp_relay.h"
#include "relay/udp_relay.h"
#include "services/dhcp.h"
#include "services/dns.h"

namespace veskar::main {

// What a gateway needs from outside besides its send callback; tests replace these.
struct gatewayHooks {
    netcore::gateway::clockFunction clock = platform::now;
    services::resolveFunction resolve = platform::resolveIPv4;
    services::hostsFunction hosts = platform::hostsFileIPv4;  // names from the hosts file
    relay::dialFunction dial = platform::startDial;           // a TCP session's host connection
    relay::openUDPFunction openUDP = platform::connectUDP;    // a UDP flow's host socket
    netcore::noticeFunction notice;  // the relays' refusals and drops (--verbose); empty: none
};

// A gateway with all its parts, and the parts by their types for those that look inside
// (the tests). The parts belong to the gateway and live exactly as long as it does.
struct assembledGateway {
    std::shared_ptr<netcore::gateway> gw;
    services::dhcpResponder* dhcp = nullptr;
    services::dnsResponder* dns = nullptr;
    relay::udpRelay* udp = nullptr;
    relay::tcpRelay* tcp = nullptr;
};

// tcp says what the TCP relay offers: the client's grant from its hello and the operator's
// idle limit; udp the operator's choices for the UDP relay.
assembledGateway assembleGateway(netcore::gateway::sendCallback send, bool allowPrivate,
                                 gatewayHooks hooks = {}, relay::tcpOptions tcp = {},
                                 relay::udpOptions udp = {});

// The operator's choices; none: the defaults. The idle limits (--tcp-idle, --udp-idle) hold
// for every client; the tables (--tcp-sessions, --udp-flows) for lasting sessions only.
struct operatorLimits {
    std::optional<std::chrono::seconds> tcpIdle;  // zero: TCP sessions never idle out
    std::optional<std::chrono::seconds> udpIdle;
    std::optional<std::size_t> tcpSessions;
    std::optional<std::size_t> udpFlows;
};

// What the relays of a client offer, from its grant and the operator's choices.
relay::tcpOptions tcpOptionsFor(const bridge::sessionOptions& granted,
                                const operatorLimits& limits);
relay::udpOptions udpOptionsFor(const bridge::sessionOptions& granted,
                                const operatorLimits& limits);

// For the bridge: makes the gateway of each new client.
bridge::gatewayFactory gatewayMaker(gatewayHooks hooks = {}, operatorLimits limits = {});

}  // namespace veskar::main
