// The maintenance pass: every gateway registered when the pass starts is swept once, on a
// copy of the registry, so that the registry lock is free while gateways are swept and a
// gateway leaving the registry meanwhile is still swept.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "bridge/service.h"
#include "main/startup.h"
#include "netcore/gateway.h"

namespace veskar::cli {
namespace {

TEST(MaintenancePass, EmptyRegistryDoesNothing) {
    bridge::gatewayService service("00000000000000000000000000000000", false);
    maintenancePass(service);
    EXPECT_TRUE(service.active.empty());
}

TEST(MaintenancePass, SweepsEachRegisteredGatewayOutsideTheRegistryLock) {
    bridge::gatewayService service("00000000000000000000000000000000", false);
    int sweeps = 0;
    int sweptUnderRegistryLock = 0;
    // sweep reads the gateway's clock once; the hook stands in for the sweep's work. Each
    // sweep also empties the registry, as a session ending during the pass would.
    netcore::gatewayHooks hooks;
    hooks.clock = [&] {
        ++sweeps;
        if (service.mu.try_lock()) {
            service.active.clear();
            service.mu.unlock();
        } else {
            ++sweptUnderRegistryLock;
        }
        return platform::now();
    };
    std::vector<std::shared_ptr<netcore::gateway>> gateways;
    for (int i = 0; i < 3; ++i) {
        auto gateway = netcore::gateway::create([](netcore::Bytes) { return platform::Error(); },
                                                false, hooks);
        service.active.emplace(gateway.get(), gateway);
        gateways.push_back(gateway);
    }

    maintenancePass(service);
    EXPECT_EQ(sweeps, 3);
    EXPECT_EQ(sweptUnderRegistryLock, 0);

    maintenancePass(service);  // the registry is empty now
    EXPECT_EQ(sweeps, 3);
}

}  // namespace
}  // namespace veskar::cli
