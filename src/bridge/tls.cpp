// TLS over OpenSSL's libssl. The library reads and writes only memory buffers here: the bytes
// on the wire go through the platform stream underneath, so deadlines, close() from another
// thread and every other property of that stream hold for the TLS stream too.
#include "bridge/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <limits>
#include <optional>
#include <vector>

#include "netcore/text.h"
#include "platform/files.h"

namespace veskar::bridge {
using platform::error;
using platform::errorKind;
using platform::fail;
using platform::result;

struct tlsContextHandle {
    explicit tlsContextHandle(SSL_CTX* context) : ctx(context) {}
    ~tlsContextHandle() { SSL_CTX_free(ctx); }
    tlsContextHandle(const tlsContextHandle&) = delete;
    tlsContextHandle& operator=(const tlsContextHandle&) = delete;
    SSL_CTX* const ctx;
};

bool tlsAvailable() {
    return true;
}

namespace {

// The reason of the last error on this thread's queue of library errors, which is cleared.
std::string libraryError(std::string_view fallback) {
    const unsigned long code = ERR_peek_last_error();
    std::string text;
    if (code != 0) {
        const char* reason = ERR_reason_error_string(code);
        text = reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
    }
    ERR_clear_error();
    return text.empty() ? std::string(fallback) : text;
}

// Refuses every passphrase request, so that an encrypted key fails to load instead of
// prompting on the terminal.
int noPassphrase(char*, int, int, void*) {
    return 0;
}

struct bioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using bioPointer = std::unique_ptr<BIO, bioDeleter>;

struct x509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using x509Pointer = std::unique_ptr<X509, x509Deleter>;

struct keyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

result<std::string> readSmallFile(const std::string& path) {
    auto file = platform::openForReading(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    if ((*file)->status().type != platform::fileType::regular) {
        return fail(errorKind::failed, "not a regular file");
    }
    std::string text;
    std::array<std::uint8_t, 16384> chunk{};
    for (;;) {
        auto got = (*file)->read(chunk);
        if (!got) {
            return std::unexpected(got.error());
        }
        if (*got == 0) {
            return text;
        }
        if (text.size() + *got > tlsFileLimit) {
            return fail(errorKind::failed, "larger than 1 MiB");
        }
        text.append(reinterpret_cast<const char*>(chunk.data()), *got);
    }
}

bioPointer memoryBIO(const std::string& text) {
    return bioPointer(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Whether the error queue's last entry says that the PEM text simply had no further block.
bool endOfPEM() {
    const unsigned long code = ERR_peek_last_error();
    return ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
}

// Every certificate of a PEM text, in order; fails on a damaged block or on none at all.
result<std::vector<x509Pointer>> readCertificates(const std::string& text) {
    auto bio = memoryBIO(text);
    std::vector<x509Pointer> certs;
    ERR_clear_error();
    for (;;) {
        X509* cert = certs.empty()
                         ? PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassphrase, nullptr)
                         : PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr);
        if (cert == nullptr) {
            if (!certs.empty() && endOfPEM()) {
                ERR_clear_error();
                return certs;
            }
            if (certs.empty() && endOfPEM()) {
                ERR_clear_error();
                return fail(errorKind::failed, "no certificate in PEM form");
            }
            return fail(errorKind::failed, "certificate " + std::to_string(certs.size() + 1) +
                                               " unreadable: " + libraryError("damaged"));
        }
        certs.emplace_back(cert);
    }
}

// The common settings of both sides: TLS 1.2 and 1.3 only, no renegotiation, and for TLS
// 1.2 only suites with forward secrecy and authenticated encryption.
std::shared_ptr<tlsContextHandle> newContext(const SSL_METHOD* method) {
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (ctx == nullptr) {
        return nullptr;
    }
    auto handle = std::make_shared<tlsContextHandle>(ctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_options(
        ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL");
    // An idle connection (a guest between frames) gives its record buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    return handle;
}

result<std::shared_ptr<tlsContextHandle>> serverContext(const std::string& certPath,
                                                        const std::string& keyPath) {
    auto certFailure = [&](const std::string& why) {
        return fail(errorKind::failed, "certificate file " + certPath + ": " + why);
    };
    auto keyFailure = [&](const std::string& why) {
        return fail(errorKind::failed, "key file " + keyPath + ": " + why);
    };
    auto certText = readSmallFile(certPath);
    if (!certText) {
        return certFailure(certText.error().text());
    }
    auto keyText = readSmallFile(keyPath);
    if (!keyText) {
        return keyFailure(keyText.error().text());
    }
    auto certs = readCertificates(*certText);
    if (!certs) {
        return certFailure(certs.error().text());
    }
    auto handle = newContext(TLS_server_method());
    if (!handle) {
        return fail(errorKind::exhausted, "no TLS context: " + libraryError("out of memory"));
    }
    SSL_CTX* ctx = handle->ctx;
    if (SSL_CTX_use_certificate(ctx, certs->front().get()) != 1) {
        return certFailure(libraryError("unusable certificate"));
    }
    for (std::size_t i = 1; i < certs->size(); ++i) {
        if (SSL_CTX_add1_chain_cert(ctx, (*certs)[i].get()) != 1) {
            return certFailure(libraryError("unusable chain certificate"));
        }
    }
    std::unique_ptr<EVP_PKEY, keyDeleter> key;
    {
        auto bio = memoryBIO(*keyText);
        ERR_clear_error();
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    }
    if (!key) {
        return keyFailure("no unencrypted private key in PEM form (" + libraryError("unreadable") +
                          ")");
    }
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        return keyFailure("does not belong to the certificate (" +
                          libraryError("key values mismatch") + ")");
    }
    return handle;
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// What a client that speaks plain HTTP to the TLS port is told before the connection closes,
// since a browser shows it where a failed handshake would show nothing.
constexpr std::string_view plainHTTPAnswer =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Length: 60\r\n"
    "Connection: close\r\n"
    "\r\n"
    "400 Bad Request: this port speaks TLS (https:// and wss://)\n";
static_assert(plainHTTPAnswer.size() - plainHTTPAnswer.find("\r\n\r\n") - 4 == 60);

// One TLS connection over a platform stream. The library's state is guarded by mu_; the
// underlying stream is read and written outside it, so that a reader waiting for bytes
// never holds up a writer. Records reach the wire in the order the library made them:
// whoever sends takes sendMu_ first, then mu_ to collect the output, and writes it before
// giving sendMu_ back. Until the handshake has finished, one thread at a time may use the
// stream (the server only reads then; the client's connect() makes the handshake alone).
class tlsStream final : public platform::tcpStream {
  public:
    tlsStream(std::shared_ptr<platform::tcpStream> raw, SSL* ssl, bool server)
        : raw_(std::move(raw)), ssl_(ssl), server_(server) {
        if (ssl_ == nullptr) {
            failure_ = error(errorKind::exhausted, "no TLS connection: out of memory");
            return;
        }
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (in == nullptr || out == nullptr) {
            BIO_free(in);
            BIO_free(out);
            failure_ = error(errorKind::exhausted, "no TLS buffers: out of memory");
            return;
        }
        SSL_set_bio(ssl_, in, out);  // the connection owns both from here
        in_ = in;
        out_ = out;
        if (server_) {
            SSL_set_accept_state(ssl_);
        } else {
            SSL_set_connect_state(ssl_);
        }
    }

    ~tlsStream() override { SSL_free(ssl_); }
    tlsStream(const tlsStream&) = delete;
    tlsStream& operator=(const tlsStream&) = delete;

    result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty()) {
            return 0;
        }
        const auto size = std::min<std::size_t>(buf.size(), std::numeric_limits<int>::max());
        return drive([&](std::size_t& done) { return SSL_read_ex(ssl_, buf.data(), size, &done); });
    }

    error write(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) override {
        if (!handshakeDone()) {
            if (auto done = handshake(); !done) {
                return done.error();
            }
        }
        std::lock_guard sending(sendMu_);
        std::vector<std::uint8_t> wire;
        {
            std::lock_guard lock(mu_);
            if (failure_) {
                return *failure_;
            }
            for (auto piece : {head, body}) {
                std::size_t written = 0;
                ERR_clear_error();
                if (!piece.empty() &&
                    SSL_write_ex(ssl_, piece.data(), piece.size(), &written) != 1) {
                    failure_ = error(errorKind::failed, "TLS write: " + libraryError("failed"));
                    return *failure_;
                }
            }
            collect(wire);
        }
        return raw_->write(wire);
    }

    void setReadDeadline(std::optional<platform::timePoint> deadline) override {
        raw_->setReadDeadline(deadline);
    }
    void setWriteDeadline(std::optional<platform::timePoint> deadline) override {
        raw_->setWriteDeadline(deadline);
    }

    error shutdownWrite() override {
        {
            std::lock_guard sending(sendMu_);
            std::vector<std::uint8_t> wire;
            {
                std::lock_guard lock(mu_);
                if (!failure_ && SSL_is_init_finished(ssl_) == 1) {
                    // The close_notify alert; the peer's answer to it is not waited for.
                    ERR_clear_error();
                    (void)SSL_shutdown(ssl_);
                    ERR_clear_error();
                    collect(wire);
                }
            }
            if (!wire.empty()) {
                if (auto err = raw_->write(wire)) {
                    return err;
                }
            }
        }
        return raw_->shutdownWrite();
    }

    void close() override { raw_->close(); }

    // Runs the handshake to its end.
    result<std::size_t> handshake() {
        return drive([&](std::size_t&) { return SSL_do_handshake(ssl_); });
    }

  private:
    bool handshakeDone() {
        std::lock_guard lock(mu_);
        return ssl_ != nullptr && SSL_is_init_finished(ssl_) == 1;
    }

    // Moves the library's output into wire. Called with mu_ held.
    void collect(std::vector<std::uint8_t>& wire) {
        const std::size_t pending = BIO_ctrl_pending(out_);
        if (pending == 0) {
            return;
        }
        const std::size_t old = wire.size();
        wire.resize(old + pending);
        const int got = BIO_read(out_, wire.data() + old, static_cast<int>(pending));
        wire.resize(old + static_cast<std::size_t>(std::max(got, 0)));
    }

    // Sends whatever output the library has made: handshake messages, session tickets, the
    // answer to a key update, an alert. The handshake's flight is a few KiB, which the
    // kernel's send buffer takes at once, so it never waits for the peer to read.
    error flush() {
        std::lock_guard sending(sendMu_);
        std::vector<std::uint8_t> wire;
        {
            std::lock_guard lock(mu_);
            collect(wire);
        }
        return wire.empty() ? error() : raw_->write(wire);
    }

    // Runs op (one call into the library that returns its usual int, and may set a count of
    // bytes) until it succeeds, feeding it what the peer sends meanwhile, and sending what it
    // makes. The read deadline of the underlying stream bounds the whole of it.
    template <class Op>
    result<std::size_t> drive(Op op) {
        // Small: what a thread's stack once touched stays resident for as long as the
        // connection waits, and a record longer than this simply takes more reads.
        std::array<std::uint8_t, 4096> input{};
        for (;;) {
            int ret = 0;
            int code = SSL_ERROR_NONE;
            std::size_t done = 0;
            bool plainHTTP = false;
            {
                std::lock_guard lock(mu_);
                if (failure_) {
                    return std::unexpected(*failure_);
                }
                ERR_clear_error();
                ret = op(done);
                if (ret <= 0) {
                    code = SSL_get_error(ssl_, ret);
                }
                if (code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ &&
                    code != SSL_ERROR_ZERO_RETURN) {
                    const unsigned long last = ERR_peek_last_error();
                    plainHTTP = server_ && ERR_GET_LIB(last) == ERR_LIB_SSL &&
                                (ERR_GET_REASON(last) == SSL_R_HTTP_REQUEST ||
                                 ERR_GET_REASON(last) == SSL_R_HTTPS_PROXY_REQUEST);
                    const bool handshaking = SSL_is_init_finished(ssl_) != 1;
                    failure_ = error(errorKind::refused,
                                     std::string(handshaking ? "TLS handshake: " : "TLS: ") +
                                         libraryError("protocol error"));
                }
            }
            // Output goes out even when the step failed: it is then the alert that says why.
            const error sent = flush();
            if (ret > 0) {
                if (sent) {
                    return std::unexpected(sent);
                }
                return done;
            }
            switch (code) {
                case SSL_ERROR_WANT_READ: {
                    if (sent) {
                        return std::unexpected(sent);
                    }
                    auto got = raw_->read(input);
                    if (!got) {
                        return std::unexpected(got.error());
                    }
                    std::lock_guard lock(mu_);
                    if (BIO_write(in_, input.data(), static_cast<int>(*got)) !=
                        static_cast<int>(*got)) {
                        failure_ = error(errorKind::exhausted, "TLS: out of memory");
                        return std::unexpected(*failure_);
                    }
                    continue;
                }
                case SSL_ERROR_ZERO_RETURN:
                    return fail(errorKind::endOfStream, "TLS: the peer closed the connection");
                default:
                    if (plainHTTP) {
                        (void)raw_->write(netcore::asBytes(plainHTTPAnswer));
                    }
                    std::lock_guard lock(mu_);
                    return std::unexpected(*failure_);
            }
        }
    }

    const std::shared_ptr<platform::tcpStream> raw_;
    SSL* const ssl_;
    const bool server_;
    std::mutex sendMu_;
    std::mutex mu_;
    BIO* in_ = nullptr;             // what the peer sent, owned by ssl_
    BIO* out_ = nullptr;            // what goes to the peer, owned by ssl_
    std::optional<error> failure_;  // once the connection has failed, every call gives this
};

}  // namespace

// ---- Server ------------------------------------------------------------------------------

tlsServer::tlsServer(std::string certPath, std::string keyPath)
    : certPath_(std::move(certPath)), keyPath_(std::move(keyPath)) {}

tlsServer::~tlsServer() = default;

result<std::shared_ptr<tlsServer>> tlsServer::load(std::string certPath, std::string keyPath) {
    std::shared_ptr<tlsServer> server(new tlsServer(std::move(certPath), std::move(keyPath)));
    if (auto err = server->reload()) {
        return std::unexpected(err);
    }
    return server;
}

error tlsServer::reload() {
    auto context = serverContext(certPath_, keyPath_);
    if (!context) {
        return context.error();
    }
    std::lock_guard lock(mu_);
    context_ = std::move(*context);
    return {};
}

std::string tlsServer::describe() const {
    std::shared_ptr<tlsContextHandle> context;
    {
        std::lock_guard lock(mu_);
        context = context_;
    }
    X509* cert = SSL_CTX_get0_certificate(context->ctx);
    if (cert == nullptr) {
        return "no certificate";
    }
    bioPointer subject(BIO_new(BIO_s_mem()));
    bioPointer until(BIO_new(BIO_s_mem()));
    if (!subject || !until) {
        return "certificate";
    }
    X509_NAME_print_ex(subject.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    ASN1_TIME_print(until.get(), X509_get0_notAfter(cert));
    ERR_clear_error();
    return "certificate " + bioText(subject.get()) + ", valid until " + bioText(until.get());
}

std::shared_ptr<platform::tcpStream> tlsServer::wrap(
    std::shared_ptr<platform::tcpStream> raw) const {
    std::shared_ptr<tlsContextHandle> context;
    {
        std::lock_guard lock(mu_);
        context = context_;
    }
    // The connection holds its own reference to the context, so a reload that replaces it
    // leaves this connection as it is.
    return std::make_shared<tlsStream>(std::move(raw), SSL_new(context->ctx), true);
}

// ---- Client ------------------------------------------------------------------------------

tlsClient::tlsClient(std::shared_ptr<tlsContextHandle> context) : context_(std::move(context)) {}

tlsClient::~tlsClient() = default;

result<std::shared_ptr<tlsClient>> tlsClient::load(const std::string& authorityPath) {
    auto text = readSmallFile(authorityPath);
    if (!text) {
        return fail(errorKind::failed,
                    "authority file " + authorityPath + ": " + text.error().text());
    }
    auto certs = readCertificates(*text);
    if (!certs) {
        return fail(errorKind::failed,
                    "authority file " + authorityPath + ": " + certs.error().text());
    }
    auto handle = newContext(TLS_client_method());
    if (!handle) {
        return fail(errorKind::exhausted, "no TLS context: " + libraryError("out of memory"));
    }
    X509_STORE* store = SSL_CTX_get_cert_store(handle->ctx);
    for (const auto& cert : *certs) {
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
            return fail(errorKind::failed, "authority file " + authorityPath + ": " +
                                               libraryError("unusable certificate"));
        }
    }
    SSL_CTX_set_verify(handle->ctx, SSL_VERIFY_PEER, nullptr);
    return std::shared_ptr<tlsClient>(new tlsClient(std::move(handle)));
}

result<std::shared_ptr<platform::tcpStream>> tlsClient::connect(
    const std::shared_ptr<platform::tcpStream>& raw, std::string_view serverName,
    platform::timePoint deadline) const {
    SSL* ssl = SSL_new(context_->ctx);
    if (ssl == nullptr) {
        return fail(errorKind::exhausted, "no TLS connection: out of memory");
    }
    const std::string name(serverName);
    const bool numeric = netcore::parseDottedIPv4(name).has_value();
    // The name is checked against the certificate; a host name also goes out as SNI.
    const bool named = numeric
                           ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1
                           : SSL_set1_host(ssl, name.c_str()) == 1 &&
                                 SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
    auto stream = std::make_shared<tlsStream>(raw, ssl, false);
    if (!named) {
        return fail(errorKind::failed, "TLS: unusable server name " + name);
    }
    raw->setReadDeadline(deadline);
    raw->setWriteDeadline(deadline);
    auto done = stream->handshake();
    raw->setReadDeadline(std::nullopt);
    raw->setWriteDeadline(std::nullopt);
    if (!done) {
        return std::unexpected(done.error());
    }
    return std::shared_ptr<platform::tcpStream>(stream);
}

}  // namespace veskar::bridge
