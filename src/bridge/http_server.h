// A small HTTP/1.1 server for the gateway's one endpoint. Each connection runs on a thread of
// its own; requests are parsed incrementally from the socket, bodies are read and thrown
// away, and a handler may take the raw connection over (for the WebSocket upgrade) together
// with every byte that arrived behind the request. Nothing here throws.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bridge/admission.h"
#include "bridge/web_policy.h"
#include "platform/platform.h"

namespace veskar::bridge {

struct httpHeader {
    std::string name;
    std::string value;
};

// One parsed request header block.
struct httpRequest {
    std::string method;
    std::string target;               // as sent on the request line
    std::string path;                 // percent-decoded, without the query
    std::vector<httpHeader> headers;  // in arrival order
    // The client's address as text: the peer's, or, from a trusted proxy, the address that
    // its X-Forwarded-For names (IPv4 dotted, or IPv6 as the proxy wrote it); empty when the
    // connection did not come from a listener.
    std::string client;

    // The first value of the header with this name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
    // Every value of the header with this name, in arrival order.
    std::vector<std::string_view> allValues(std::string_view name) const;
    bool has(std::string_view name) const { return header(name).has_value(); }
};

// Reads from a taken-over connection: first the bytes the server had already received
// beyond the request, then the socket. The buffer is small and fixed, so a reader never
// holds more than a few kilobytes whatever the peer sends.
class bufferedReader {
  public:
    bufferedReader(std::shared_ptr<platform::tcpStream> stream, std::vector<std::uint8_t> pending);

    // Reads 1 to out.size() bytes; errors are the stream's.
    platform::result<std::size_t> read(std::span<std::uint8_t> out);
    // Reads exactly out.size() bytes, waiting until all have arrived.
    platform::error readFull(std::span<std::uint8_t> out);

  private:
    static constexpr std::size_t refillBytes = 4096;
    std::shared_ptr<platform::tcpStream> stream_;
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Collects output and sends it with one write call on flush().
class bufferedWriter {
  public:
    explicit bufferedWriter(std::shared_ptr<platform::tcpStream> stream);
    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view text);
    platform::error flush();

  private:
    std::shared_ptr<platform::tcpStream> stream_;
    std::vector<std::uint8_t> pending_;
};

// A connection handed over by the server: from then on the server neither reads, writes,
// waits for nor closes it. The connection still counts as unauthenticated until the new
// owner releases the slot (or drops it with the rest).
struct takenConnection {
    std::shared_ptr<platform::tcpStream> conn;
    std::unique_ptr<bufferedReader> reader;
    std::unique_ptr<bufferedWriter> writer;
    admissionSlot slot{};
    std::string client{};  // the request's client (httpRequest::client)
};

// The status codes the handlers answer with.
inline constexpr int statusOK = 200;
inline constexpr int statusMovedPermanently = 301;
inline constexpr int statusBadRequest = 400;
inline constexpr int statusForbidden = 403;
inline constexpr int statusNotFound = 404;
inline constexpr int statusMethodNotAllowed = 405;
inline constexpr int statusServerError = 500;
inline constexpr int statusServiceUnavailable = 503;

// One request as the handler sees it.
class httpExchange {
  public:
    virtual ~httpExchange() = default;
    virtual const httpRequest& request() const = 0;
    // Answers with a plain-text error: the status, "Content-Type: text/plain; charset=utf-8",
    // "X-Content-Type-Options: nosniff" and the text plus a line end as body. Only the first
    // answer of an exchange is sent.
    virtual void respondError(int status, std::string_view text) = 0;
    // Starts an answer with a body: the status line, the headers given, Content-Length and,
    // when this must be the last answer, "Connection: close". The body, exactly
    // contentLength bytes, follows through body() (none for HEAD: body() then writes
    // nothing). Each write waits at most the server's write time limit for the client to
    // take it. Only the first answer of an exchange is sent; a body cut short closes the
    // connection. An exchange that cannot answer this way fails.
    virtual platform::error respond(int status, std::span<const httpHeader> headers,
                                    std::uint64_t contentLength);
    virtual platform::error body(std::span<const std::uint8_t> bytes);
    // Whether this exchange can hand its connection over at all.
    virtual bool canTakeOver() const = 0;
    // Hands the connection over; fails when it is no longer possible (an answer was sent,
    // it was taken already, the server cannot).
    virtual platform::result<takenConnection> takeover() = 0;
};

using httpHandler = std::function<void(httpExchange&)>;

struct httpSettings {
    // To read one request header; also the longest wait for the next byte of a body that
    // is being thrown away, so that a body that stops coming cannot hold the connection.
    platform::duration headerTimeout = std::chrono::seconds(8);
    platform::duration idleTimeout = std::chrono::seconds(120);  // between kept-alive requests
    std::size_t headerLimit = 64 * 1024;                         // bytes of one request header
    // The longest wait for a client to take one write of an answer sent with respond(), so
    // that a client that stops reading cannot hold its connection (and its slot) for ever.
    platform::duration writeTimeout = std::chrono::seconds(8);
    // Connections held at once before they are taken over and authenticated, and how many
    // of them one source address may hold (admission.h; none: sourceShare of the cap).
    std::size_t unauthenticatedCap = unauthenticatedCeiling;
    std::optional<std::size_t> unauthenticatedShare{};
    // The proxies whose X-Forwarded-For names the client (none: the peer is the client).
    std::shared_ptr<const trustedProxies> proxies{};
    // Wraps each accepted connection before anything is read from it (TLS on the port);
    // empty: connections are used as they come. Whatever the wrapper does on the wire happens
    // inside the connection's reads, so under the header time limit and in its slot.
    std::function<std::shared_ptr<platform::tcpStream>(std::shared_ptr<platform::tcpStream>)>
        wrapConnection{};
};

class httpServer : public std::enable_shared_from_this<httpServer> {
  public:
    static std::shared_ptr<httpServer> create(httpHandler handler, httpSettings settings = {});

    // Accepts connections until shutdown() or an accept error; each connection runs on a
    // thread of its own. A connection that finds every unauthenticated slot held is closed
    // at once, unanswered and unlogged. Returns none when ended by shutdown(), otherwise
    // the error.
    platform::error serve(const std::shared_ptr<platform::tcpListener>& listener);

    // Stops listening, closes idle connections and waits at most grace for requests in
    // progress to end. Connections taken over are neither waited for nor closed. Returns
    // a time-out error when requests were still running at the end of grace.
    platform::error shutdown(platform::duration grace);

    httpServer(const httpServer&) = delete;
    httpServer& operator=(const httpServer&) = delete;

    struct connection;  // http_server.cpp
    class inputBuffer;  // http_server.cpp

  private:
    httpServer(httpHandler handler, httpSettings settings);

    // One connection's thread: requests one after the other until it closes or is taken.
    void run(const std::shared_ptr<connection>& conn);
    // Waits for the next request to begin; false when the connection must close.
    bool awaitRequest(connection& conn, inputBuffer& input, bool first);
    // How one request ended: the connection goes on, closes, or was taken over.
    enum class served { keep, close, taken };
    served serveRequest(const std::shared_ptr<connection>& conn, inputBuffer& input);
    // Forgets the connection, closing it unless it was taken over.
    void leave(const std::shared_ptr<connection>& conn, bool close);
    // Marks the connection idle (closable by shutdown) or busy; false once a shutdown has
    // begun, which ends it.
    bool markIdle(connection& conn, bool idle);

    const httpHandler handler_;
    const httpSettings settings_;
    const std::shared_ptr<admission> unauthenticated_;
    std::mutex mu_;
    std::condition_variable changed_;
    bool shuttingDown_ = false;
    std::shared_ptr<platform::tcpListener> listener_;
    std::unordered_set<std::shared_ptr<connection>> connections_;  // not taken over
};

}  // namespace veskar::bridge
