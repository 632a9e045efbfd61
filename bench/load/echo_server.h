// The bare WebSocket server that the load tool measures the gateway against. It runs the
// gateway's own HTTP server, handshake, readWS and wsPeer, one thread per connection, and
// does nothing with a message but send one back: so the difference between a round trip
// through it and one through the gateway is the gateway's own work.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace veskar::bench {

class echoServer {
  public:
    // Listens on 127.0.0.1:port (0 picks a free port) and serves on a thread of its own.
    static platform::result<std::unique_ptr<echoServer>> start(std::uint16_t port = 0);
    ~echoServer();

    std::uint16_t port() const { return port_; }

    echoServer(const echoServer&) = delete;
    echoServer& operator=(const echoServer&) = delete;

    struct state;

  private:
    echoServer() = default;
    std::shared_ptr<state> state_;
    std::uint16_t port_ = 0;
};

// The upgrade path that echoes every binary message as it came. With the query
// "?size=N" every binary message is answered with a message of N bytes instead (the first
// bytes of the one received, then zeros): that mimics a flow whose messages are large one
// way and small the other, such as TCP data and its acknowledgements.
inline constexpr const char* echoPath = "/echo";

}  // namespace veskar::bench
