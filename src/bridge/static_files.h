// The folder of static files that the gateway can serve beside its WebSocket endpoint (the
// browser client and its demo page), opt-in. GET and HEAD of files only: no listing, no
// path that leaves the folder whatever its spelling (each request path is checked as text
// and the file that was opened is checked again by its real path, so a link inside the
// folder that points out of it leads nowhere), and no answer to a Host header that is not
// the gateway's own address or localhost, so that a page of another site whose name has
// been pointed at 127.0.0.1 (DNS rebinding) cannot read the folder. Bodies are streamed in
// pieces of a fixed size.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/http_server.h"
#include "platform/platform.h"

namespace veskar::bridge {

// A request path mapped to a path inside the folder: components joined with separator,
// index.html for a path that ends in "/". None for a path that is refused: not starting
// with "/", longer than webPathLimit, an empty, "." or ".." component, a component ending
// in a dot or a blank (names Windows would read as another), or a NUL, control character,
// backslash or colon anywhere (drive letters, alternate data streams).
inline constexpr std::size_t webPathLimit = 1024;
std::optional<std::string> webRelativePath(std::string_view path, char separator);

// Which Host headers are answered: "localhost" and the address the gateway listens on,
// each with any port or none; when it listens on 0.0.0.0, any dotted IPv4 address (a name
// can be pointed anywhere, an address literal cannot).
struct hostRule {
    std::string listenAddress;  // dotted IPv4
    bool anyAddress = false;
};
bool hostAllowed(std::string_view host, const hostRule& rule);

// The Content-Type for a file name, by its extension without regard to case;
// application/octet-stream for anything unknown.
std::string_view webContentType(std::string_view fileName);

class staticFiles {
  public:
    // The folder (which must exist) and the Host rule. The folder's real path is taken now.
    static platform::result<std::shared_ptr<staticFiles>> open(const std::string& folder,
                                                               hostRule hosts);

    // Answers one request.
    void handle(httpExchange& exchange) const;

    // The folder's real path.
    const std::string& root() const { return root_; }

    static constexpr std::size_t chunkBytes = 64 * 1024;  // read and sent at a time

  private:
    staticFiles(std::string root, hostRule hosts)
        : root_(std::move(root)), hosts_(std::move(hosts)) {}
    void serveFile(httpExchange& exchange, const std::string& relative) const;

    const std::string root_;
    const hostRule hosts_;
};

}  // namespace veskar::bridge
