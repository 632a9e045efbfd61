// The maintenance pass: every gateway registered when the pass starts is swept once, on a
// copy of the registry, so that the registry lock is free while gateways are swept and a
// gateway leaving the registry meanwhile is still swept.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "bridge/service.h"
#include "main/assembly.h"
#include "main/startup.h"
#include "netcore/gateway.h"

namespace veskar::main {
namespace {

TEST(MaintenancePass, SweepsEachRegisteredGatewayOutsideTheRegistryLock) {
    bridge::gatewayService service("00000000000000000000000000000000", false, gatewayMaker());
    constexpr int gatewayCount = 3;
    std::array<int, gatewayCount> clockReads{};
    int readsUnderRegistryLock = 0;
    std::vector<std::shared_ptr<netcore::gateway>> gateways;
    for (int i = 0; i < gatewayCount; ++i) {
        // An open gateway's sweep reads its clock, so the hook shows which gateways were
        // swept. Each read also empties the registry, as a session ending during the pass
        // would; the pass must go on with its copy.
        main::gatewayHooks hooks;
        hooks.clock = [&, i] {
            ++clockReads[i];
            if (service.mu.try_lock()) {
                service.active.clear();
                service.mu.unlock();
            } else {
                ++readsUnderRegistryLock;
            }
            return platform::now();
        };
        auto gateway =
            assembleGateway([](netcore::byteView) { return platform::error(); }, false, hooks).gw;
        service.active.insert(gateway);
        gateways.push_back(gateway);
    }

    maintenancePass(service);
    for (int reads : clockReads) {
        EXPECT_GT(reads, 0);
    }
    EXPECT_EQ(readsUnderRegistryLock, 0);

    const auto afterFirstPass = clockReads;
    // A pass over the registry, empty now, sweeps nothing.
    maintenancePass(service);
    EXPECT_EQ(clockReads, afterFirstPass);
}

}  // namespace
}  // namespace veskar::main
