// The bare references of the load tool's Wine runs: what a program moving the same bytes
// costs when it calls the sockets directly (blocking calls, one thread per connection, one
// send per message) instead of going through src/platform. Built for both systems from
// this one file (Winsock or POSIX sockets), with the same toolchain and flags as the
// gateway, and run the same way as the gateway (under Wine for the .exe), so that a ratio
// of the gateway to it leaves out what the system or Wine costs anyway.
//   veskar-bare-net echo PORT        WebSocket echo on 127.0.0.1:PORT, as the load tool's
//                                    own echo server: binary messages come back as they
//                                    came, or as N bytes with the path's "?size=N"
//   veskar-bare-net copy PORT TARGET each connection to 127.0.0.1:PORT is copied both ways
//                                    to a connection to 127.0.0.1:TARGET, 8192 bytes per
//                                    read, as the TCP relay reads
// Prints "bare-net: listening" once the port is open; runs until it is ended.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
using socketHandle = SOCKET;
constexpr socketHandle noSocket = INVALID_SOCKET;
using ioSize = int;
constexpr int shutWrite = SD_SEND;
void closeSocket(socketHandle s) {
    ::closesocket(s);
}
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
using socketHandle = int;
using ioSize = ssize_t;
constexpr socketHandle noSocket = -1;
constexpr int shutWrite = SHUT_WR;
void closeSocket(socketHandle s) {
    ::close(s);
}
#endif

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/websocket.h"

namespace {

bool sendAll(socketHandle s, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ioSize n = ::send(s, reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads as the gateway's buffered reader does: one recv for whatever has arrived, up to the
// buffer's size, and the frame's pieces taken from there.
class reader {
  public:
    explicit reader(socketHandle s) : s_(s), buffer_(65536) {}

    bool take(std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            if (at_ == end_) {
                const ioSize n = ::recv(s_, reinterpret_cast<char*>(buffer_.data()),
                                        static_cast<int>(buffer_.size()), 0);
                if (n <= 0) {
                    return false;
                }
                at_ = 0;
                end_ = static_cast<std::size_t>(n);
            }
            const std::size_t n = std::min(size, end_ - at_);
            std::memcpy(data, buffer_.data() + at_, n);
            at_ += n;
            data += n;
            size -= n;
        }
        return true;
    }

  private:
    socketHandle s_;
    std::vector<std::uint8_t> buffer_;
    std::size_t at_ = 0, end_ = 0;
};

void noDelay(socketHandle s) {
    int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

std::string headerValue(std::string_view request, std::string_view name) {
    const auto at = request.find(name);
    if (at == std::string_view::npos) {
        return {};
    }
    auto value = request.substr(at + name.size());
    value = value.substr(0, value.find('\r'));
    while (!value.empty() && value.front() == ' ') {
        value.remove_prefix(1);
    }
    return std::string(value);
}

void echoSession(socketHandle s) {
    // The request: up to its blank line. The client sends nothing more before the answer.
    reader in(s);
    std::string request;
    std::uint8_t c = 0;
    while (request.size() < 8192 && !request.ends_with("\r\n\r\n")) {
        if (!in.take(&c, 1)) {
            closeSocket(s);
            return;
        }
        request += static_cast<char>(c);
    }
    std::size_t size = 0;
    const auto query = request.find("?size=");
    if (query != std::string::npos) {
        std::from_chars(request.data() + query + 6, request.data() + request.size(), size);
    }
    const std::string answer =
        veskar::bridge::switchingProtocols(headerValue(request, "Sec-WebSocket-Key:"));
    if (!sendAll(s, reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size())) {
        closeSocket(s);
        return;
    }
    std::vector<std::uint8_t> payload(65536), out(65536 + 4);
    for (;;) {
        std::uint8_t head[2];
        if (!in.take(head, 2)) {
            break;
        }
        const std::uint8_t opcode = head[0] & 0x0F;
        std::size_t length = head[1] & 0x7F;
        if (length == 126) {
            std::uint8_t ext[2];
            if (!in.take(ext, 2)) {
                break;
            }
            length = static_cast<std::size_t>(ext[0]) << 8 | ext[1];
        } else if (length == 127 || length > payload.size()) {
            break;
        }
        std::uint8_t mask[4];
        if (!in.take(mask, 4) || !in.take(payload.data(), length)) {
            break;
        }
        for (std::size_t i = 0; i < length; ++i) {
            payload[i] ^= mask[i % 4];
        }
        if (opcode == 0x8) {
            break;
        }
        if (opcode != 0x2 && opcode != 0x9) {
            continue;
        }
        const std::size_t reply = (opcode == 0x2 && size != 0) ? size : length;
        std::size_t at = 0;
        out[at++] = static_cast<std::uint8_t>(0x80 | (opcode == 0x9 ? 0xA : 0x2));
        if (reply < 126) {
            out[at++] = static_cast<std::uint8_t>(reply);
        } else {
            out[at++] = 126;
            out[at++] = static_cast<std::uint8_t>(reply >> 8);
            out[at++] = static_cast<std::uint8_t>(reply);
        }
        const std::size_t keep = std::min(reply, length);
        std::memcpy(out.data() + at, payload.data(), keep);
        std::memset(out.data() + at + keep, 0, reply - keep);
        if (!sendAll(s, out.data(), at + reply)) {
            break;
        }
    }
    closeSocket(s);
}

// One direction of a copied connection; the end of one side's stream becomes the other's.
void pump(socketHandle from, socketHandle to) {
    std::vector<std::uint8_t> buffer(8192);
    for (;;) {
        const ioSize n = ::recv(from, reinterpret_cast<char*>(buffer.data()),
                                static_cast<int>(buffer.size()), 0);
        if (n <= 0 || !sendAll(to, buffer.data(), static_cast<std::size_t>(n))) {
            break;
        }
    }
    ::shutdown(to, shutWrite);
}

void copySession(socketHandle s, std::uint16_t target) {
    socketHandle out = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in to = loopbackAddress(target);
    if (out == noSocket || ::connect(out, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        closeSocket(s);
        return;
    }
    noDelay(out);
    std::thread back(pump, out, s);
    pump(s, out);
    back.join();
    closeSocket(out);
    closeSocket(s);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 2 ? argv[1] : "";
    if ((mode != "echo" || argc != 3) && (mode != "copy" || argc != 4)) {
        std::fprintf(stderr, "usage: veskar-bare-net echo PORT | copy PORT TARGET\n");
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));
    const auto target = static_cast<std::uint16_t>(mode == "copy" ? std::stoi(argv[3]) : 0);
#ifdef _WIN32
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
#endif
    socketHandle listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    const sockaddr_in at = loopbackAddress(port);
    if (listener == noSocket ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 64) != 0) {
        std::fprintf(stderr, "bare-net: cannot listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    std::printf("bare-net: listening\n");
    std::fflush(stdout);
    for (;;) {
        socketHandle s = ::accept(listener, nullptr, nullptr);
        if (s == noSocket) {
            continue;
        }
        noDelay(s);
        if (mode == "echo") {
            std::thread(echoSession, s).detach();
        } else {
            std::thread(copySession, s, target).detach();
        }
    }
}
