// Fuzzes the HTTP server's request handling: the input arrives as one connection through
// an in-memory listener, cut into reads of a size the input chooses. The handler answers,
// leaves the answer to the server, or takes the connection over and reads WebSocket frames
// from it, depending on the path, so that every way out of a request is taken; any other
// path goes to the gateway service, whose upgrade decision and hello phase then see the
// request and the bytes behind it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "bridge/http_server.h"
#include "bridge/service.h"
#include "bridge/websocket.h"
#include "fuzz/fuzz.h"
#include "main/assembly.h"
#include "netcore/text.h"
#include "unit/bridge/fake_stream.h"

namespace veskar::fuzz {
namespace {

// Reads come from the input; writes are dropped. Thread-safe, since the server may close
// it from another thread.
class memoryStream final : public platform::tcpStream {
  public:
    memoryStream(std::span<const std::uint8_t> input, std::size_t readSize) {
        for (std::size_t at = 0; at < input.size(); at += readSize) {
            const auto chunk = input.subspan(at, std::min(readSize, input.size() - at));
            chunks_.emplace_back(chunk.begin(), chunk.end());
        }
    }
    platform::result<std::size_t> read(std::span<std::uint8_t> buf) override {
        std::lock_guard lock(mu_);
        if (closed_) {
            return platform::fail(platform::errorKind::closed, "closed");
        }
        if (chunks_.empty()) {
            return platform::fail(platform::errorKind::endOfStream, "EOF");
        }
        byteVector& chunk = chunks_.front();
        const std::size_t count = std::min(buf.size(), chunk.size());
        std::copy_n(chunk.begin(), count, buf.begin());
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
        if (chunk.empty()) {
            chunks_.pop_front();
        }
        return count;
    }
    platform::error write(std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
        std::lock_guard lock(mu_);
        return closed_ ? platform::error(platform::errorKind::closed, "closed") : platform::error();
    }
    void setReadDeadline(std::optional<platform::timePoint>) override {}
    void setWriteDeadline(std::optional<platform::timePoint>) override {}
    platform::error shutdownWrite() override { return {}; }
    void close() override {
        std::lock_guard lock(mu_);
        closed_ = true;
    }

  private:
    std::mutex mu_;
    std::deque<byteVector> chunks_;
    bool closed_ = false;
};

// No hello can carry this token: JSON strings decode to well-formed UTF-8, in which 0xFF
// never appears. So a session here never gets a gateway, and nothing it is sent reaches
// a relay.
const std::string unreachableToken(32, '\xFF');

void handle(bridge::gatewayService& service, bridge::httpExchange& exchange) {
    const bridge::httpRequest& request = exchange.request();
    (void)request.header("Sec-WebSocket-Key");
    if (request.path == "/take") {
        auto taken = exchange.takeover();
        if (!taken) {
            return;
        }
        while (auto frame = bridge::readWS(*taken->reader)) {
            if (frame->opcode == bridge::wsText) {
                (void)bridge::parseHello(netcore::asText(frame->payload));
            }
        }
        taken->conn->close();
    } else if (request.path == "/missing") {
        exchange.respondError(404, "not here");
    } else if (request.path != "/") {
        service.handle(exchange);
        fuzz::require(service.active.empty(), "a session got past the hello");
    }
}

}  // namespace

std::vector<byteVector> seeds() {
    using namespace std::string_view_literals;
    return {
        textBytes("\x00GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /a%20b?q=/ HTTP/1.1\r\n\r\n"sv),
        textBytes(
            "\x07POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloHEAD /x HTTP/1.0\r\n\r\n"sv),
        textBytes("\x00PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nhello\r\n0\r\n\r\nGET http://h/take HTTP/1.1\r\n\r\n"
                  "\x81\x82\x00\x00\x00\x00{}"sv),
        textBytes("\x01GET /take HTTP/1.1\r\nUpgrade: websocket\r\n\r\n\x82\x80\x01\x02\x03\x04"sv),
        // A chunked body a byte per read: its final chunk once tripped the parser.
        textBytes("\x01POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
                  "GET / HTTP/1.1\r\n\r\n"sv),
        textBytes("\x00GET * HTTP/1.1\r\nA: \xff\r\n\r\nBROKEN\r\n\r\n"sv),
        // The service's endpoint: a bad key, then an upgrade followed by a ping and a hello.
        textBytes(
            "\x00GET /bridge HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: short\r\n\r\n"
            "GET /bridge HTTP/1.1\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
            "\x89\x80\x00\x00\x00\x00\x81\x8d\x00\x00\x00\x00{\"token\":\"x\"}"sv),
        textBytes(
            "\x05POST /bridge HTTP/1.1\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\nGET /other HTTP/1.1\r\n\r\n"sv),
    };
}

}  // namespace veskar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veskar;
    if (size == 0) {
        return 0;
    }
    const std::size_t readSize = data[0] == 0 ? size : data[0];
    auto stream = std::make_shared<fuzz::memoryStream>(std::span(data + 1, size - 1), readSize);
    const std::weak_ptr<platform::tcpStream> watch = stream;
    bridge::httpSettings settings;
    settings.headerLimit = 4096;  // the limit's edge within reach of small inputs
    bridge::gatewayService service(fuzz::unreachableToken, false, main::gatewayMaker());
    auto server = bridge::httpServer::create(
        [&service](bridge::httpExchange& exchange) { fuzz::handle(service, exchange); }, settings);
    (void)server->serve(
        std::make_shared<bridge::testing::oneConnectionListener>(std::move(stream)));
    // The connection's thread drops the last reference to the stream when it ends.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!watch.expired()) {
        fuzz::require(std::chrono::steady_clock::now() < until, "connection never ended");
        std::this_thread::yield();
    }
    return 0;
}
