// Static files: request paths checked as text, the opened file checked by its real path,
// the Host rule, content types and the streamed answer.
#include "bridge/static_files.h"

#include <algorithm>
#include <array>
#include <vector>

#include "netcore/text.h"
#include "platform/files.h"

namespace veskar::bridge {
namespace {

// Answers GET and HEAD requests from one folder. A request passes the Host rule, then the method
// check, and its path is turned into a relative name by text rules alone. That name is opened
// under the stored root, and the real path of the opened file must still lie below the root. A
// folder then gets a redirect and a regular file is streamed in chunks. The root is resolved once
// at opening and never changes, so requests share no mutable state here.
constexpr std::string_view notFoundText = "Not found";
constexpr std::string_view hostRefusedText = "This gateway answers only for its own address";
constexpr std::string_view methodText = "Only GET and HEAD";
constexpr std::string_view indexName = "index.html";

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative,
// compare below 0x20 and be refused.
bool refusedCharacter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || c == '\\' || c == ':';
}

// The empty test comes first because back() needs at least one character. Names that merely start
// with a dot, such as ".well-known", pass.
bool refusedComponent(std::string_view name) {
    return name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ';
}

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The path part of a request target as sent (still percent-encoded), for a redirect.
std::string_view targetPath(std::string_view target) {
    // Without a "?" find gives npos and substr keeps the whole target; with one, the query is
    // dropped from the redirect.
    target = target.substr(0, target.find('?'));
    if (!target.starts_with('/')) {
        const auto scheme = target.find("://");
        const auto slash = scheme == std::string_view::npos ? scheme : target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    return target;
}

}  // namespace

// Copies the path component by component, refusing it at the first bad one. "/a/b" gives "a/b",
// "/a/" gives "a/index.html" and "/" gives "index.html"; "/a//b" is refused for its empty
// component.
std::optional<std::string> webRelativePath(std::string_view path, char separator) {
    if (path.empty() || path.front() != '/' || path.size() > webPathLimit ||
        std::any_of(path.begin(), path.end(), refusedCharacter)) {
        return std::nullopt;
    }
    std::string out;
    std::string_view rest = path.substr(1);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        if (refusedComponent(name)) {
            return std::nullopt;
        }
        if (!out.empty()) {
            out += separator;
        }
        out += name;
        // No slash follows, so this was the last component and the path names a file, or a folder
        // that serveFile redirects.
        if (slash == std::string_view::npos) {
            return out;
        }
        rest.remove_prefix(slash + 1);
    }
    // The folder itself or a path ending in "/".
    if (!out.empty()) {
        out += separator;
    }
    out += indexName;
    return out;
}

// Only the form of the port is checked, not its number. "localhost:8080" passes, while
// "localhost:" fails because allDigits refuses empty text.
bool hostAllowed(std::string_view host, const hostRule& rule) {
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!allDigits(host.substr(colon + 1))) {
            return false;
        }
        host = host.substr(0, colon);
    }
    if (netcore::equalsIgnoringCase(host, "localhost") || host == rule.listenAddress) {
        return true;
    }
    return rule.anyAddress && netcore::parseDottedIPv4(host).has_value();
}

std::string_view webContentType(std::string_view fileName) {
    struct type {
        std::string_view extension;
        std::string_view contentType;
    };
    static constexpr std::array<type, 14> types{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
        {".ts", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".iso", "application/octet-stream"},
    }};
    // Only the last dot counts, so "a.tar.gz" is looked up as ".gz". A dot in a folder name does
    // no harm: "v1.2/readme" yields ".2/readme", which matches no entry.
    const auto dot = fileName.rfind('.');
    if (dot == std::string_view::npos) {
        return "application/octet-stream";
    }
    const std::string extension = netcore::asciiLower(fileName.substr(dot));
    for (const auto& entry : types) {
        if (entry.extension == extension) {
            return entry.contentType;
        }
    }
    return "application/octet-stream";
}

platform::result<std::shared_ptr<staticFiles>> staticFiles::open(const std::string& folder,
                                                                 hostRule hosts) {
    auto root = platform::canonicalPath(folder);
    if (!root) {
        return std::unexpected(root.error());
    }
    auto opened = platform::openForReading(*root);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    if ((*opened)->status().type != platform::fileType::directory) {
        return platform::fail(platform::errorKind::failed, "not a folder");
    }
    // A root of "/" or "C:\" already ends in the separator.
    std::string base = *root;
    // The separator is stripped because every use of root_ adds one. A root of "/" becomes empty,
    // and joining still gives "/index.html".
    if (!base.empty() && base.back() == platform::pathSeparator()) {
        base.pop_back();
    }
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<staticFiles>(new staticFiles(std::move(base), std::move(hosts)));
}

void staticFiles::handle(httpExchange& exchange) const {
    const httpRequest& request = exchange.request();
    const auto host = request.header("Host");
    // Checked before anything else, so a refused host learns nothing about which files exist. A
    // missing Host header is refused too.
    if (!host || !hostAllowed(*host, hosts_)) {
        exchange.respondError(statusForbidden, hostRefusedText);
        return;
    }
    if (request.method != "GET" && request.method != "HEAD") {
        const std::string text = std::string(methodText) + "\n";
        const std::array<httpHeader, 3> headers{{{"Allow", "GET, HEAD"},
                                                 {"Content-Type", "text/plain; charset=utf-8"},
                                                 {"X-Content-Type-Options", "nosniff"}}};
        if (!exchange.respond(statusMethodNotAllowed, headers, text.size())) {
            (void)exchange.body(netcore::asBytes(text));  // a failed write closes the connection
        }
        return;
    }
    const auto relative = webRelativePath(request.path, platform::pathSeparator());
    if (!relative) {
        exchange.respondError(statusNotFound, notFoundText);
        return;
    }
    serveFile(exchange, *relative);
}

void staticFiles::serveFile(httpExchange& exchange, const std::string& relative) const {
    const httpRequest& request = exchange.request();
    auto file = platform::openForReading(root_ + platform::pathSeparator() + relative);
    if (!file) {
        exchange.respondError(statusNotFound, notFoundText);
        return;
    }
    // Where the file really is, every link on the way resolved: inside the folder or not
    // at all.
    const auto real = (*file)->realPath();
    // The check runs on the opened file, so a link changed afterwards cannot alter the result. The
    // separator is part of the prefix: with root "/srv/web", a file in "/srv/web2" would otherwise
    // pass.
    if (!real || !real->starts_with(root_ + platform::pathSeparator())) {
        exchange.respondError(statusNotFound, notFoundText);
        return;
    }
    const platform::fileStatus& status = (*file)->status();
    if (status.type == platform::fileType::directory) {
        // Relative links of the folder's index page work only below a path ending in "/".
        const std::string location = std::string(targetPath(request.target)) + "/";
        const std::array<httpHeader, 2> headers{
            {{"Location", location}, {"Content-Type", "text/plain; charset=utf-8"}}};
        // Nothing is left to do when the write fails: the server closes the connection.
        (void)exchange.respond(statusMovedPermanently, headers, 0);
        return;
    }
    if (status.type != platform::fileType::regular) {
        exchange.respondError(statusNotFound, notFoundText);
        return;
    }
    // The type follows the requested name, not the link's destination.
    const std::array<httpHeader, 3> headers{{
        {"Content-Type", std::string(webContentType(relative))},
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", "no-cache"},
    }};
    // HEAD gets the same headers as GET, including the size, but no body.
    if (exchange.respond(statusOK, headers, status.size) || request.method == "HEAD") {
        return;
    }
    // The file is sent as it was when opened: no more than its size then. A file that
    // shrank meanwhile ends the answer short, which closes the connection.
    std::vector<std::uint8_t> chunk(chunkBytes);
    std::uint64_t left = status.size;
    while (left > 0) {
        // The minimum is taken in 64 bits before narrowing, so a huge size is not truncated. A
        // 150000-byte file asks for 65536, 65536 and 18928 bytes when reads are full.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        auto got = (*file)->read(std::span(chunk).first(want));
        if (!got || *got == 0) {
            return;
        }
        if (exchange.body(std::span(chunk).first(*got))) {
            return;
        }
        // Subtracts what was really read, so a short read only means another round.
        left -= *got;
    }
}

}  // namespace veskar::bridge
