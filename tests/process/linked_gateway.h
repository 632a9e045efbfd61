// One gateway process and one test guest connected to it over a WebSocket, for the process
// tests: started, greeted and stopped the same way by each of them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "guest/process.h"
#include "guest/tcp_endpoint.h"
#include "guest/ws_client.h"

namespace veskar::testguest {

// The gateway runs with the options given; helloMembers go into the hello behind the token,
// and the ready message is kept. A failure to start or to connect is the test's, and leaves
// link empty. At the end the link closes first, and the gateway must then stop cleanly.
struct linkedGateway {
    explicit linkedGateway(const std::vector<std::string>& options = {},
                           std::string_view helloMembers = {}) {
        auto started = runningGateway::start(options);
        if (!started) {
            ADD_FAILURE() << started.error().text();
            return;
        }
        gateway = std::move(*started);
        auto client = helloMembers.empty()
                          ? wsClient::open(gateway.port, gateway.token)
                          : wsClient::open(gateway.port, gateway.token, helloMembers, &ready);
        if (!client) {
            ADD_FAILURE() << client.error().text();
            return;
        }
        link = std::make_unique<wsLink>(std::move(*client));
    }
    ~linkedGateway() {
        link.reset();
        if (gateway.process) {
            EXPECT_EQ(gateway.stop(), 0);
        }
    }
    linkedGateway(const linkedGateway&) = delete;
    linkedGateway& operator=(const linkedGateway&) = delete;

    runningGateway gateway;
    std::unique_ptr<wsLink> link;
    std::string ready;
};

}  // namespace veskar::testguest
