// TLS on the gateway's port: https:// and wss:// from a certificate chain and key in PEM
// files, read at start and again whenever the operator asks. A TLS stream is a
// platform::tcpStream over another one, so the HTTP server, the upgrade and the sessions
// run over it unchanged; the handshake happens inside the first read, under whatever read
// deadline that read has. The client side exists for the tools and tests that talk to such
// a gateway. Only TLS 1.2 and 1.3 are spoken. Builds without a TLS library (the Windows
// program) have the same interface, and every load fails with tlsUnavailableMessage.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace veskar::bridge {

// Whether this build can speak TLS at all.
bool tlsAvailable();

inline constexpr std::string_view tlsUnavailableMessage =
    "the Windows program does not speak TLS itself: put a reverse proxy that terminates TLS "
    "in front of it (docs/deploy.md)";

// The largest certificate or key file that is read: a long chain is a few tens of KiB.
inline constexpr std::size_t tlsFileLimit = 1024 * 1024;

struct tlsContextHandle;  // the TLS library's context, in tls.cpp

// The server's credentials. wrap() gives each new connection the credentials of that
// moment; reload() swaps them for new connections only, so connections already open, and
// the guests on them, carry on with the ones they started with.
class tlsServer {
  public:
    // Reads the certificate chain (the server's certificate first, then the intermediates)
    // and the unencrypted private key that belongs to it. The error says which file and why.
    static platform::result<std::shared_ptr<tlsServer>> load(std::string certPath,
                                                             std::string keyPath);

    // Reads both files again. On any error the credentials in use stay.
    platform::error reload();

    // A line about the certificate in use: its subject and the end of its validity.
    std::string describe() const;

    // The server side of TLS over raw. Nothing is read or written until the first read.
    std::shared_ptr<platform::tcpStream> wrap(std::shared_ptr<platform::tcpStream> raw) const;

    tlsServer(const tlsServer&) = delete;
    tlsServer& operator=(const tlsServer&) = delete;
    ~tlsServer();

  private:
    tlsServer(std::string certPath, std::string keyPath);

    const std::string certPath_;
    const std::string keyPath_;
    mutable std::mutex mu_;
    std::shared_ptr<tlsContextHandle> context_;
};

// The client side: verifies the server's chain against the certificates of a PEM file (a
// private certificate authority) and the name in the server's certificate against
// serverName (a DNS name or a dotted IPv4 address).
class tlsClient {
  public:
    static platform::result<std::shared_ptr<tlsClient>> load(const std::string& authorityPath);

    // Makes the handshake over raw before the deadline and returns the TLS stream.
    platform::result<std::shared_ptr<platform::tcpStream>> connect(
        const std::shared_ptr<platform::tcpStream>& raw, std::string_view serverName,
        platform::timePoint deadline) const;

    tlsClient(const tlsClient&) = delete;
    tlsClient& operator=(const tlsClient&) = delete;
    ~tlsClient();

  private:
    explicit tlsClient(std::shared_ptr<tlsContextHandle> context);
    const std::shared_ptr<tlsContextHandle> context_;
};

}  // namespace veskar::bridge
