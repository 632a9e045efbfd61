// The HTTP/1.1 server: accept loop, one thread per connection, incremental request parsing
// with Boost.Beast fed straight from the platform socket, plain-text answers, connection
// takeover and graceful shutdown.
#include "bridge/http_server.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <limits>

#include "netcore/text.h"

namespace veskar::bridge {
namespace beasthttp = boost::beast::http;
using platform::error;
using platform::errorKind;

namespace {

// A request body is read only to keep the connection in step; its bytes go nowhere, so a
// body of any size costs no memory.
struct discardBody {
    struct value_type {};
    struct reader {
        template <bool IsRequest, class Fields>
        reader(beasthttp::header<IsRequest, Fields>&, value_type&) {}
        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            ec = {};
            return boost::asio::buffer_size(buffers);
        }
        void finish(boost::system::error_code& ec) { ec = {}; }
    };
};

using requestParser = beasthttp::request_parser<discardBody>;

constexpr std::size_t readChunk = 4096;
// The shortest end of a chunked body, "0\r\n\r\n". Beast takes up a final chunk whose trailer
// was incomplete only with at least this much in hand (and asserts so), and no chunked body
// ends in fewer unconsumed bytes, so waiting for them never waits past the body.
constexpr std::size_t shortestChunkedEnd = 5;

std::string_view toStd(boost::beast::string_view text) {
    return {text.data(), text.size()};
}

using netcore::equalsIgnoringCase;
using netcore::hexValue;

bool isASCIILetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A URI scheme: a letter, then letters, digits, "+", "-" and ".".
bool validScheme(std::string_view scheme) {
    if (scheme.empty() || !isASCIILetter(scheme.front())) {
        return false;
    }
    return std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return isASCIILetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

// Percent-decodes the path of a request target. Origin form ("/a/b?q"), absolute form
// ("http://host/a/b?q") and "*" are accepted; anything else, or a broken escape, is not a
// request target. The query goes first, so that a slash inside it is never taken for the
// start of the path.
std::optional<std::string> targetPath(std::string_view target) {
    std::string_view raw = target.substr(0, target.find('?'));
    if (raw != "*" && (raw.empty() || raw.front() != '/')) {
        const auto scheme = raw.find("://");
        if (scheme == std::string_view::npos || !validScheme(raw.substr(0, scheme))) {
            return std::nullopt;
        }
        const auto slash = raw.find('/', scheme + 3);
        raw = slash == std::string_view::npos ? std::string_view() : raw.substr(slash);
    }
    std::string path;
    path.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            path += raw[i];
            continue;
        }
        if (i + 2 >= raw.size()) {
            return std::nullopt;
        }
        const int high = hexValue(raw[i + 1]);
        const int low = hexValue(raw[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return path;
}

std::string statusLine(int status) {
    auto reason =
        beasthttp::obsolete_reason(beasthttp::int_to_status(static_cast<unsigned>(status)));
    std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
    line.append(reason.data(), reason.size());
    line += "\r\n";
    return line;
}

// The plain-text answer used for every error.
std::string plainResponse(int status, std::string_view text, bool withBody, bool closeAfter) {
    std::string body(text);
    body += '\n';
    std::string out = statusLine(status);
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "X-Content-Type-Options: nosniff\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (closeAfter) {
        out += "Connection: close\r\n";
    }
    out += "\r\n";
    if (withBody) {
        out += body;
    }
    return out;
}

error writeText(platform::tcpStream& stream, std::string_view text) {
    return stream.write(netcore::asBytes(text));
}

}  // namespace

// ---- Request -----------------------------------------------------------------------------

error httpExchange::respond(int, std::span<const httpHeader>, std::uint64_t) {
    return error(errorKind::failed, "this exchange cannot answer with a body");
}

error httpExchange::body(std::span<const std::uint8_t>) {
    return error(errorKind::failed, "this exchange cannot answer with a body");
}

std::vector<std::string_view> httpRequest::allValues(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& field : headers) {
        if (equalsIgnoringCase(field.name, name)) {
            values.emplace_back(field.value);
        }
    }
    return values;
}

std::optional<std::string_view> httpRequest::header(std::string_view name) const {
    for (const auto& field : headers) {
        if (equalsIgnoringCase(field.name, name)) {
            return std::string_view(field.value);
        }
    }
    return std::nullopt;
}

// ---- Buffered reader and writer ----------------------------------------------------------

bufferedReader::bufferedReader(std::shared_ptr<platform::tcpStream> stream,
                               std::vector<std::uint8_t> pending)
    : stream_(std::move(stream)), buffer_(std::move(pending)), end_(buffer_.size()) {}

platform::result<std::size_t> bufferedReader::read(std::span<std::uint8_t> out) {
    if (out.empty()) {
        return 0;
    }
    if (start_ == end_) {
        if (out.size() >= refillBytes) {
            return stream_->read(out);
        }
        if (buffer_.size() < refillBytes) {
            buffer_.resize(refillBytes);
        }
        auto got = stream_->read(std::span(buffer_.data(), refillBytes));
        if (!got) {
            return got;
        }
        start_ = 0;
        end_ = *got;
    }
    const std::size_t count = std::min(out.size(), end_ - start_);
    const auto held = std::span<const std::uint8_t>(buffer_).subspan(start_, count);
    std::copy(held.begin(), held.end(), out.begin());
    start_ += count;
    return count;
}

error bufferedReader::readFull(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        auto got = read(out.subspan(done));
        if (!got) {
            return got.error();
        }
        done += *got;
    }
    return {};
}

bufferedWriter::bufferedWriter(std::shared_ptr<platform::tcpStream> stream)
    : stream_(std::move(stream)) {}

void bufferedWriter::write(std::span<const std::uint8_t> bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

void bufferedWriter::write(std::string_view text) {
    pending_.insert(pending_.end(), text.begin(), text.end());
}

error bufferedWriter::flush() {
    if (pending_.empty()) {
        return {};
    }
    auto err = stream_->write(pending_);
    pending_.clear();
    return err;
}

// ---- Server ------------------------------------------------------------------------------

struct httpServer::connection {
    connection(std::shared_ptr<platform::tcpStream> stream, admissionSlot slot,
               std::optional<platform::ipv4Address> peer)
        : stream(std::move(stream)), accepted(platform::now()), peer(peer), slot(std::move(slot)) {}
    const std::shared_ptr<platform::tcpStream> stream;
    const platform::timePoint accepted;
    const std::optional<platform::ipv4Address> peer;
    admissionSlot slot;  // until taken over with the connection; touched by its thread only
    bool idle = true;    // waiting for a request to begin; guarded by the server's mu
};

namespace {

class serverExchange final : public httpExchange {
  public:
    serverExchange(httpRequest request, std::shared_ptr<platform::tcpStream> stream,
                   std::vector<std::uint8_t>& input, admissionSlot& slot,
                   std::function<bool()> closing, std::function<void()> release,
                   platform::duration writeTimeout)
        : request_(std::move(request)),
          writeTimeout_(writeTimeout),
          stream_(std::move(stream)),
          input_(input),
          slot_(slot),
          closing_(std::move(closing)),
          release_(std::move(release)) {}

    const httpRequest& request() const override { return request_; }

    void respondError(int status, std::string_view text) override {
        if (answered_ || taken_) {
            return;
        }
        answered_ = true;
        closeAfter_ = closing_();
        writeError_ = writeText(
            *stream_, plainResponse(status, text, request_.method != "HEAD", closeAfter_));
    }

    error respond(int status, std::span<const httpHeader> headers,
                  std::uint64_t contentLength) override {
        if (answered_ || taken_) {
            return error(errorKind::failed, "connection already answered");
        }
        answered_ = true;
        closeAfter_ = closing_();
        bodyLeft_ = request_.method == "HEAD" ? 0 : contentLength;
        std::string head = statusLine(status);
        for (const auto& field : headers) {
            head += field.name + ": " + field.value + "\r\n";
        }
        head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
        if (closeAfter_) {
            head += "Connection: close\r\n";
        }
        head += "\r\n";
        stream_->setWriteDeadline(platform::now() + writeTimeout_);
        writeError_ = writeText(*stream_, head);
        return writeError_;
    }

    error body(std::span<const std::uint8_t> bytes) override {
        if (!answered_ || taken_ || writeError_) {
            return writeError_ ? writeError_ : error(errorKind::failed, "no answer begun");
        }
        if (bytes.size() > bodyLeft_) {
            return error(errorKind::failed, "more body than announced");
        }
        bodyLeft_ -= bytes.size();
        stream_->setWriteDeadline(platform::now() + writeTimeout_);
        writeError_ = stream_->write(bytes);
        return writeError_;
    }

    // Answers with an empty 200 when the handler has not answered; a body that was
    // announced and not sent whole leaves the connection out of step, so it must close.
    void finish() {
        stream_->setWriteDeadline(std::nullopt);
        if (bodyLeft_ != 0 && !writeError_) {
            writeError_ = error(errorKind::failed, "answer body cut short");
        }
        if (answered_ || taken_) {
            return;
        }
        answered_ = true;
        closeAfter_ = closing_();
        const std::string empty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" +
                                  std::string(closeAfter_ ? "Connection: close\r\n" : "") + "\r\n";
        writeError_ = writeText(*stream_, empty);
    }

    bool canTakeOver() const override { return true; }

    platform::result<takenConnection> takeover() override {
        if (answered_ || taken_) {
            return platform::fail(errorKind::failed, "connection already answered");
        }
        taken_ = true;
        release_();
        takenConnection taken;
        taken.conn = stream_;
        // Whatever the client sent behind the request header belongs to the new owner.
        taken.reader = std::make_unique<bufferedReader>(stream_, std::move(input_));
        input_.clear();
        taken.writer = std::make_unique<bufferedWriter>(stream_);
        taken.slot = std::move(slot_);
        return taken;
    }

    bool taken() const { return taken_; }
    // Whether the answer announced the end of the connection.
    bool closeAfter() const { return closeAfter_; }
    const error& writeError() const { return writeError_; }

  private:
    httpRequest request_;
    const platform::duration writeTimeout_;
    std::uint64_t bodyLeft_ = 0;  // of an answer begun with respond()
    std::shared_ptr<platform::tcpStream> stream_;
    std::vector<std::uint8_t>& input_;
    admissionSlot& slot_;
    const std::function<bool()> closing_;  // whether this answer must be the last
    const std::function<void()> release_;  // tells the server to forget the connection
    bool closeAfter_ = true;
    bool answered_ = false;
    bool taken_ = false;
    error writeError_;
};

}  // namespace

// The unparsed bytes received on one connection, bounded by the header limit.
class httpServer::inputBuffer {
  public:
    explicit inputBuffer(std::size_t limit) : limit_(limit) {}

    std::vector<std::uint8_t>& bytes() { return bytes_; }
    bool empty() const { return bytes_.empty(); }
    std::size_t size() const { return bytes_.size(); }
    bool full() const { return bytes_.size() >= limit_; }

    error fill(platform::tcpStream& stream) {
        const std::size_t old = bytes_.size();
        const std::size_t room = std::min(readChunk, limit_ - old);
        bytes_.resize(old + room);
        auto got = stream.read(std::span(bytes_).subspan(old, room));
        bytes_.resize(old + (got ? *got : 0));
        return got ? error() : got.error();
    }

    void consume(std::size_t count) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(count));
    }

    // Feeds the parser as much as it takes; returns the parser's verdict.
    boost::system::error_code feed(requestParser& parser) {
        boost::system::error_code ec;
        try {
            const std::size_t used =
                parser.put(boost::asio::const_buffer(bytes_.data(), bytes_.size()), ec);
            consume(used);
        } catch (...) {
            // Field storage refuses oversized names and values by throwing; that is a
            // malformed request like any other.
            ec = beasthttp::error::bad_field;
        }
        return ec;
    }

  private:
    const std::size_t limit_;
    std::vector<std::uint8_t> bytes_;
};

namespace {

using inputBuffer = httpServer::inputBuffer;

httpRequest toRequest(const requestParser& parser, std::string path) {
    const auto& message = parser.get();
    httpRequest request;
    request.method = std::string(toStd(message.method_string()));
    request.target = std::string(toStd(message.target()));
    request.path = std::move(path);
    for (const auto& field : message) {
        request.headers.push_back(
            {std::string(toStd(field.name_string())), std::string(toStd(field.value()))});
    }
    return request;
}

}  // namespace

httpServer::httpServer(httpHandler handler, httpSettings settings)
    : handler_(std::move(handler)),
      settings_(std::move(settings)),
      unauthenticated_(admission::create(
          settings_.unauthenticatedCap,
          settings_.unauthenticatedShare.value_or(sourceShare(settings_.unauthenticatedCap)))) {}

std::shared_ptr<httpServer> httpServer::create(httpHandler handler, httpSettings settings) {
    return std::shared_ptr<httpServer>(new httpServer(std::move(handler), std::move(settings)));
}

error httpServer::serve(const std::shared_ptr<platform::tcpListener>& listener) {
    {
        std::lock_guard lock(mu_);
        if (shuttingDown_) {
            return {};
        }
        listener_ = listener;
    }
    for (;;) {
        auto accepted = listener->accept();
        std::lock_guard lock(mu_);
        if (!accepted) {
            return shuttingDown_ ? error() : accepted.error();
        }
        if (shuttingDown_) {
            (*accepted)->close();
            return {};
        }
        // At the cap, or the source's share of it, the stalest held connection makes room
        // (admission.h). A trusted proxy's connections count against no share until their
        // request says whose they are.
        const auto peer = (*accepted)->peerAddress();
        const bool shared = !(peer && settings_.proxies && settings_.proxies->trusts(*peer));
        std::weak_ptr<platform::tcpStream> evictable = *accepted;
        auto slot = unauthenticated_->tryAcquire(
            peer ? netcore::dotted(*peer) : std::string(),
            [evictable] {
                if (auto stream = evictable.lock()) {
                    stream->close();
                }
            },
            shared);
        if (!slot) {
            // No place to be had: no thread, no answer and no log line for this one.
            (*accepted)->close();
            continue;
        }
        auto stream = settings_.wrapConnection ? settings_.wrapConnection(std::move(*accepted))
                                               : std::move(*accepted);
        auto conn = std::make_shared<connection>(std::move(stream), std::move(*slot), peer);
        connections_.insert(conn);
        auto self = shared_from_this();
        if (auto err = platform::startThread([self, conn] { self->run(conn); })) {
            // No thread for this client: turn it away and keep serving the others.
            connections_.erase(conn);
            conn->stream->close();
        }
    }
}

error httpServer::shutdown(platform::duration grace) {
    const auto until = platform::now() + grace;
    std::unique_lock lock(mu_);
    shuttingDown_ = true;
    if (listener_) {
        listener_->close();
    }
    for (const auto& conn : connections_) {
        if (conn->idle) {
            conn->stream->close();
        }
    }
    const bool drained = changed_.wait_until(lock, until, [this] {
        return std::none_of(connections_.begin(), connections_.end(),
                            [](const auto& conn) { return !conn->idle; });
    });
    if (!drained) {
        return error(errorKind::timeout, "requests still in progress at the end of shutdown");
    }
    return {};
}

namespace {

// How reading one request header ended.
enum class headerRead { done, tooLarge, malformed, hangUp };

headerRead readHeader(platform::tcpStream& stream, inputBuffer& input, requestParser& parser,
                      std::size_t headerLimit) {
    parser.header_limit(static_cast<std::uint32_t>(headerLimit));
    // Bodies are discarded, so their size does not matter. (An empty limit would read as
    // "no limit", but this Beast compares a length against it and refuses every body.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    for (;;) {
        const auto ec = input.feed(parser);
        if (parser.is_header_done()) {
            return headerRead::done;
        }
        if (ec == beasthttp::error::header_limit || input.full()) {
            return headerRead::tooLarge;
        }
        if (ec && ec != beasthttp::error::need_more) {
            return headerRead::malformed;
        }
        if (input.fill(stream)) {
            return headerRead::hangUp;  // time limit, end of stream or error
        }
    }
}

// Reads the rest of the body so that the next request starts where it should; false when
// the connection must close. A body may be as long as it likes but must keep coming: each
// read waits at most byteTimeout, so a client that announces a body and sends nothing does
// not hold its connection (and its slot) for ever.
bool skipBody(platform::tcpStream& stream, inputBuffer& input, requestParser& parser,
              platform::duration byteTimeout) {
    auto fillInTime = [&] {
        stream.setReadDeadline(platform::now() + byteTimeout);
        return input.fill(stream);
    };
    parser.eager(true);
    while (!parser.is_done()) {
        if (input.empty() && fillInTime()) {
            return false;
        }
        const auto ec = input.feed(parser);
        if (parser.is_done()) {
            break;
        }
        if (ec == beasthttp::error::need_more) {
            // A chunk header split across reads; it must fit in the buffer.
            do {
                if (input.full() || fillInTime()) {
                    return false;
                }
            } while (input.size() < shortestChunkedEnd);
        } else if (ec) {
            return false;
        }
    }
    return true;
}

}  // namespace

void httpServer::leave(const std::shared_ptr<connection>& conn, bool close) {
    if (close) {
        conn->stream->close();
    }
    std::lock_guard lock(mu_);
    connections_.erase(conn);
    changed_.notify_all();
}

bool httpServer::markIdle(connection& conn, bool idle) {
    std::lock_guard lock(mu_);
    conn.idle = idle;
    changed_.notify_all();
    // Either way a connection goes no further once shutdown has begun. One that was idle then
    // was closed by it and is not waited for, so a request whose bytes it had already read
    // must not start: its handler would run after shutdown returned.
    return !shuttingDown_;
}

bool httpServer::awaitRequest(connection& conn, inputBuffer& input, bool first) {
    // The first request has the header time limit from the accept, later ones may idle
    // for the idle limit before they begin, and then have the header time limit.
    if (!markIdle(conn, true)) {
        return false;
    }
    platform::tcpStream& stream = *conn.stream;
    if (input.empty()) {
        stream.setReadDeadline(first ? conn.accepted + settings_.headerTimeout
                                     : platform::now() + settings_.idleTimeout);
        if (input.fill(stream)) {
            return false;
        }
    }
    if (!markIdle(conn, false)) {
        return false;
    }
    if (!first) {
        stream.setReadDeadline(platform::now() + settings_.headerTimeout);
    }
    return true;
}

httpServer::served httpServer::serveRequest(const std::shared_ptr<connection>& conn,
                                            inputBuffer& input) {
    platform::tcpStream& stream = *conn->stream;
    // An answer to a request that cannot be served goes out just before the connection
    // closes: whether it could be written changes nothing, so its error is not looked at.
    auto refuse = [&](int status, std::string_view text) {
        (void)writeText(stream, plainResponse(status, text, true, true));
        return served::close;
    };
    requestParser parser;
    switch (readHeader(stream, input, parser, settings_.headerLimit)) {
        case headerRead::done:
            break;
        case headerRead::tooLarge:
            return refuse(431, "431 Request Header Fields Too Large");
        case headerRead::malformed:
            return refuse(400, "400 Bad Request");
        case headerRead::hangUp:
            return served::close;  // just hang up
    }
    auto path = targetPath(toStd(parser.get().target()));
    if (!path) {
        return refuse(400, "400 Bad Request");
    }
    stream.setReadDeadline(std::nullopt);  // the handler sets its own, if any
    conn->slot.progress();                 // a whole request header is a step
    httpRequest request = toRequest(parser, std::move(*path));
    if (conn->peer) {
        request.client = settings_.proxies ? settings_.proxies->client(
                                                 *conn->peer, request.allValues("X-Forwarded-For"))
                                           : netcore::dotted(*conn->peer);
        conn->slot.attribute(request.client);
    }

    const bool keepAlive = parser.get().keep_alive();
    auto closing = [&] {
        std::lock_guard lock(mu_);
        return !keepAlive || shuttingDown_;
    };
    serverExchange exchange(
        std::move(request), conn->stream, input.bytes(), conn->slot, closing,
        [&] { leave(conn, false); }, settings_.writeTimeout);
    handler_(exchange);
    if (exchange.taken()) {
        return served::taken;
    }
    exchange.finish();
    if (exchange.writeError() || exchange.closeAfter() ||
        !skipBody(stream, input, parser, settings_.headerTimeout)) {
        return served::close;
    }
    return served::keep;
}

void httpServer::run(const std::shared_ptr<connection>& conn) {
    inputBuffer input(settings_.headerLimit);
    for (bool first = true;; first = false) {
        if (!awaitRequest(*conn, input, first)) {
            return leave(conn, true);
        }
        switch (serveRequest(conn, input)) {
            case served::keep:
                continue;
            case served::taken:
                return leave(conn, false);  // the handler owns the connection now
            case served::close:
                return leave(conn, true);
        }
    }
}

}  // namespace veskar::bridge
