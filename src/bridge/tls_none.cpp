// The build without a TLS library (the Windows program): the interface of tls.h, where every
// load fails with the same message and nothing is ever wrapped.
#include "bridge/tls.h"

namespace veskar::bridge {

struct tlsContextHandle {};

bool tlsAvailable() {
    return false;
}

tlsServer::tlsServer(std::string certPath, std::string keyPath)
    : certPath_(std::move(certPath)), keyPath_(std::move(keyPath)) {}

tlsServer::~tlsServer() = default;

platform::result<std::shared_ptr<tlsServer>> tlsServer::load(std::string, std::string) {
    return platform::fail(platform::errorKind::failed, std::string(tlsUnavailableMessage));
}

platform::error tlsServer::reload() {
    return platform::error(platform::errorKind::failed, std::string(tlsUnavailableMessage));
}

std::string tlsServer::describe() const {
    return {};
}

std::shared_ptr<platform::tcpStream> tlsServer::wrap(
    std::shared_ptr<platform::tcpStream> raw) const {
    return raw;
}

tlsClient::tlsClient(std::shared_ptr<tlsContextHandle> context) : context_(std::move(context)) {}

tlsClient::~tlsClient() = default;

platform::result<std::shared_ptr<tlsClient>> tlsClient::load(const std::string&) {
    return platform::fail(platform::errorKind::failed, std::string(tlsUnavailableMessage));
}

platform::result<std::shared_ptr<platform::tcpStream>> tlsClient::connect(
    const std::shared_ptr<platform::tcpStream>&, std::string_view, platform::timePoint) const {
    return platform::fail(platform::errorKind::failed, std::string(tlsUnavailableMessage));
}

}  // namespace veskar::bridge
