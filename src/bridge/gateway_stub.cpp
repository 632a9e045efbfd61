// Stand-in for the network core's gateway until it is built, so that the bridge links.
// Only the record's life cycle exists: frames are ignored.
#include "netcore/gateway.h"

namespace veskar::netcore {

gateway::gateway(sendCallback send, bool allowPrivate, gatewayHooks hooks)
    : send(std::move(send)), allowPrivate(allowPrivate), hooks(std::move(hooks)) {}

gateway::~gateway() = default;

std::shared_ptr<gateway> gateway::create(sendCallback send, bool allowPrivate, gatewayHooks hooks) {
    return std::shared_ptr<gateway>(new gateway(std::move(send), allowPrivate, std::move(hooks)));
}

void gateway::frame(ByteView) {}

void gateway::close() {
    std::lock_guard lock(mu);
    closed = true;
}

void gateway::sweep() {}

}  // namespace veskar::netcore
