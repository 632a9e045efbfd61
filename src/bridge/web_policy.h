// What an operator who serves a web site tells the bridge about it: the origins whose pages
// may open a session (the Origin header of the upgrade request), and the proxies in front of
// the gateway whose X-Forwarded-For names the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace veskar::bridge {

// The one form an origin is compared in: scheme and host in lower case, the port only when
// it is not the scheme's default ("https://example.com", "http://127.0.0.1:8080"). Only http
// and https origins with a host and nothing after it but one optional "/"; none otherwise
// (the opaque origin "null" included).
std::optional<std::string> normalOrigin(std::string_view text);

// The origins that --allowed-origin lists. An upgrade that carries an Origin header must
// name one of them; one without the header comes from a program that is not a browser, which
// could send any Origin it liked, and the token decides for it as before.
class originList {
  public:
    explicit originList(std::vector<std::string> normalOrigins)
        : origins_(std::move(normalOrigins)) {}
    bool allows(std::optional<std::string_view> originHeader) const;

  private:
    std::vector<std::string> origins_;
};

// An IPv4 network in CIDR form ("10.0.0.0/8"; a bare address is a /32).
struct ipv4Network {
    platform::ipv4Address base{};
    unsigned prefix = 32;

    static std::optional<ipv4Network> parse(std::string_view text);
    bool contains(const platform::ipv4Address& address) const;
};

// How many X-Forwarded-For entries are looked at, from the right, before the client is taken
// to be unknown: a chain of trusted proxies is never this long, and a header of any length
// costs no more than this.
inline constexpr std::size_t forwardedHopsLimit = 16;

// The proxies of --trust-proxy.
class trustedProxies {
  public:
    explicit trustedProxies(std::vector<ipv4Network> networks) : networks_(std::move(networks)) {}
    bool trusts(const platform::ipv4Address& peer) const;

    // The client of a request that arrived from peer: the peer itself unless it is a trusted
    // proxy; then the rightmost address of the X-Forwarded-For values (all of them, in
    // order) that is not itself a trusted proxy. When the header is missing, an entry on the
    // way is not an IPv4 address, or more than forwardedHopsLimit entries are trusted, the
    // client is the peer: nothing that the proxy did not vouch for is taken.
    std::string client(const platform::ipv4Address& peer,
                       const std::vector<std::string_view>& forwardedFor) const;

  private:
    std::vector<ipv4Network> networks_;
};

}  // namespace veskar::bridge
