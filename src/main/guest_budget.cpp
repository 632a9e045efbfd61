// The default bound on guests from the descriptor budget.
#include "main/guest_budget.h"

#include <algorithm>

namespace veskar::main {

std::uint64_t guestDescriptors(std::size_t lastingTCPSessions, std::size_t lastingUDPFlows) {
    return 1 + std::max(relay::tcpSessionLimit, lastingTCPSessions) +
           std::max(relay::udpFlowLimit, lastingUDPFlows);
}

std::uint64_t guestRoom(std::uint64_t descriptorLimit, std::size_t unauthenticatedCap,
                        bool servesFiles, std::uint64_t perGuest) {
    const std::uint64_t kept =
        ownDescriptors + std::uint64_t{unauthenticatedCap} * (servesFiles ? 2 : 1);
    if (descriptorLimit <= kept) {
        return 1;
    }
    const std::uint64_t room = descriptorLimit - kept;
    // While few guests hold their full shares of look-ups they need the shares; beyond,
    // the whole pool, which is smaller than their shares.
    const std::uint64_t guestsWithShares = lookupDescriptors / guestLookupDescriptors;
    const std::uint64_t guests = room < guestsWithShares * (perGuest + guestLookupDescriptors)
                                     ? room / (perGuest + guestLookupDescriptors)
                                     : (room - lookupDescriptors) / perGuest;
    return std::max<std::uint64_t>(guests, 1);
}

std::size_t defaultMaxGuests(std::optional<std::uint64_t> descriptorLimit,
                             std::size_t unauthenticatedCap, bool servesFiles,
                             std::uint64_t perGuest) {
    if (!descriptorLimit) {
        return guestCeiling;
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(
        guestRoom(*descriptorLimit, unauthenticatedCap, servesFiles, perGuest), guestCeiling));
}

}  // namespace veskar::main
