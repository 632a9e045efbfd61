// The bare echo server: the same handshake as the gateway's /bridge, then readWS and
// wsPeer::write and nothing between them.
#include "load/echo_server.h"

#include <charconv>
#include <string>
#include <string_view>
#include <thread>

#include "bridge/http_server.h"
#include "bridge/websocket.h"

namespace veskar::bench {

// Held through a shared_ptr because the serving thread's lambda keeps its own copy, so the HTTP
// server and listener last as long as serve() runs on them.
struct echoServer::state {
    std::shared_ptr<bridge::httpServer> server;
    std::shared_ptr<platform::tcpListener> listener;
    std::thread serving;
};

namespace {

// The answer size asked for with "?size=N"; 0 means echo as received.
std::size_t answerSize(std::string_view target) {
    constexpr std::string_view key = "?size=";
    const auto at = target.find(key);
    if (at == std::string_view::npos) {
        return 0;
    }
    // from_chars stops at the first non-digit and leaves size untouched when it fails:
    // "?size=1404&x" gives 1404, while "?size=" or a number too large for size_t stays 0 and so
    // means a plain echo.
    std::size_t size = 0;
    const std::string_view digits = target.substr(at + key.size());
    std::from_chars(digits.data(), digits.data() + digits.size(), size);
    return size > bridge::wsWriteLimit ? bridge::wsWriteLimit : size;
}

// Runs on the caller's thread until the client closes or a read fails. The handshake answer has to
// be flushed before wsPeer starts writing frames to the same connection.
void serveSession(bridge::takenConnection taken, std::string_view key, std::size_t size) {
    taken.writer->write(bridge::switchingProtocols(key));
    if (taken.writer->flush()) {
        taken.conn->close();
        return;
    }
    bridge::wsPeer peer(taken.conn);
    bridge::byteVector answer(size);
    // One frame read into again and again, as the gateway's session reads: otherwise the
    // reference would pay an allocation per message that the gateway does not.
    bridge::wsFrame message;
    for (;;) {
        if (bridge::readWS(*taken.reader, message) || message.opcode == bridge::wsClose) {
            break;
        }
        if (message.opcode == bridge::wsPing) {
            (void)peer.write(bridge::wsPong, message.payload);
        } else if (message.opcode == bridge::wsBinary) {
            if (size == 0) {
                (void)peer.write(bridge::wsBinary, message.payload);
            } else {
                // Bounded by both buffers: with size 1404 a 54-byte message copies 54 bytes, with
                // size 10 it copies 10. The answer sent is size bytes long either way.
                const std::size_t keep = std::min(size, message.payload.size());
                std::copy_n(message.payload.begin(), keep, answer.begin());
                (void)peer.write(bridge::wsBinary, answer);
            }
        }
    }
    peer.close();
}

void handle(bridge::httpExchange& exchange) {
    const bridge::httpRequest& request = exchange.request();
    const auto key = request.header("Sec-WebSocket-Key");
    if (request.path != echoPath || !key || !bridge::validKey(*key)) {
        exchange.respondError(404, "echo only");
        return;
    }
    // Copied before the takeover, so that the view passed to serveSession does not depend on the
    // exchange's request.
    const std::string keyText(*key);
    const std::size_t size = answerSize(request.target);
    auto taken = exchange.takeover();
    if (!taken) {
        return;
    }
    serveSession(std::move(*taken), keyText, size);
}

}  // namespace

platform::result<std::unique_ptr<echoServer>> echoServer::start(std::uint16_t port) {
    auto listener = platform::listenTCP(platform::ipv4Address{127, 0, 0, 1}, port);
    if (!listener) {
        return std::unexpected(listener.error());
    }
    std::unique_ptr<echoServer> server(new echoServer());
    server->state_ = std::make_shared<state>();
    // Read before the next line moves the listener away; for port 0 this is the port actually
    // picked.
    server->port_ = (*listener)->port();
    server->state_->listener = std::move(*listener);
    server->state_->server = bridge::httpServer::create(handle);
    // Started last, once the state it uses is filled in.
    server->state_->serving =
        std::thread([s = server->state_] { (void)s->server->serve(s->listener); });
    return server;
}

// Shutdown comes before the join because the thread ends only when serve() returns; destroying a
// thread that is still joinable would terminate the program.
echoServer::~echoServer() {
    if (state_) {
        (void)state_->server->shutdown(std::chrono::seconds(1));
        if (state_->serving.joinable()) {
            state_->serving.join();
        }
    }
}

}  // namespace veskar::bench
