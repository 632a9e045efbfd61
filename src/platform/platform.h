// The one interface between the gateway and the operating system. Everything above this
// header is portable; posix/ and win32/ implement it side by side. Nothing here throws:
// every operation that can fail returns an `error` or a `result`.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veskar::platform {

// Which of the two systems this build is for, for the texts that name the program.
#ifdef _WIN32
inline constexpr bool windowsBuild = true;
#else
inline constexpr bool windowsBuild = false;
#endif

// ---- Errors ----------------------------------------------------------------------------

enum class errorKind : std::uint8_t {
    none,
    endOfStream,  // the peer ended its stream (a read of a TCP stream)
    timeout,      // a deadline passed
    closed,       // the object was closed locally (by close() in this process)
    refused,      // the peer sent what this side does not accept; text() says what
    unreachable,  // the network reported an earlier datagram undeliverable (an ICMP error)
    exhausted,    // not even tried: a bound on work in progress, threads, descriptors or memory
    failed,       // anything else; text() says what
};

class [[nodiscard]] error {
  public:
    error() = default;
    error(errorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    // True when this is an error, so that `if (auto err = op())` reads naturally.
    explicit operator bool() const { return kind_ != errorKind::none; }
    errorKind kind() const { return kind_; }
    const std::string& text() const { return text_; }

  private:
    errorKind kind_ = errorKind::none;
    std::string text_;
};

template <class T>
using result = std::expected<T, error>;

inline std::unexpected<error> fail(errorKind kind, std::string text) {
    return std::unexpected<error>(error(kind, std::move(text)));
}

// ---- Time ------------------------------------------------------------------------------

using clock = std::chrono::steady_clock;
using timePoint = clock::time_point;
using duration = clock::duration;

inline timePoint now() {
    return clock::now();
}

// ---- Addresses -------------------------------------------------------------------------

using ipv4Address = std::array<std::uint8_t, 4>;

struct tcpEndpoint {
    ipv4Address address{};
    std::uint16_t port = 0;
};

// ---- TCP -------------------------------------------------------------------------------

// A socket's send and receive buffers in the kernel, bytes, as the system reports them.
struct socketBuffers {
    std::size_t send = 0;
    std::size_t receive = 0;
};

// A connected TCP stream. Reads and writes may run on different threads at once; close()
// may be called from any thread and makes a read or write blocked in another thread return
// at once with errorKind::closed. The descriptor itself is released only when the last
// owner drops the object, so a reused descriptor can never be read by the wrong owner.
class tcpStream {
  public:
    virtual ~tcpStream() = default;

    // Reads 1 to buf.size() bytes. The peer's end of stream is errorKind::endOfStream, a
    // local close() errorKind::closed, a passed read deadline errorKind::timeout.
    virtual result<std::size_t> read(std::span<std::uint8_t> buf) = 0;

    // Writes every byte of head and then of body, with one system call where the kernel
    // takes it all (the two pieces never interleave with another writer's bytes as long
    // as writers serialise among themselves). A passed write deadline is
    // errorKind::timeout.
    virtual error write(std::span<const std::uint8_t> head,
                        std::span<const std::uint8_t> body = {}) = 0;

    // Absolute deadlines; std::nullopt means none. They apply to reads and writes that
    // start or are waiting after the call.
    virtual void setReadDeadline(std::optional<timePoint> deadline) = 0;
    virtual void setWriteDeadline(std::optional<timePoint> deadline) = 0;

    // Half-close: the peer sees end of stream; the other direction stays open.
    virtual error shutdownWrite() = 0;

    // The remote end's IPv4 address, for a stream that a listener accepted; none otherwise
    // (a stream that this process connected, or one layered over another).
    virtual std::optional<ipv4Address> peerAddress() const { return std::nullopt; }

    // Idempotent. Wakes blocked readers and writers; later operations fail with
    // errorKind::closed.
    virtual void close() = 0;

    // The remote end's IPv4 address and port as the system reports them now, for any socket
    // stream (peerAddress, noted at the accept, has no port); none when the system cannot say
    // or the stream is no socket of its own (a layered one, a test's).
    virtual std::optional<tcpEndpoint> remote() const { return std::nullopt; }

    // The kernel buffers of the stream's socket now (Linux reports twice what was asked: the
    // other half is its bookkeeping); none for a stream that is no socket of its own.
    virtual std::optional<socketBuffers> buffers() const { return std::nullopt; }
};

// Connects over IPv4 with one time limit for the whole attempt.
result<std::shared_ptr<tcpStream>> connectTCP(const ipv4Address& address, std::uint16_t port,
                                              duration timeout);

// ---- Dials without a thread each ----

// A dial in progress, started by startDial.
class pendingDial {
  public:
    virtual ~pendingDial() = default;
    // Abandons the dial: its socket is closed before this returns, and its completion, unless
    // it has run or is running already, runs soon after with errorKind::closed. Idempotent,
    // from any thread; never waits for the completion.
    virtual void cancel() = 0;
};

// A dial's outcome: the connected stream, errorKind::timeout when the time limit passed,
// errorKind::closed after cancel(), any other error when the connection failed.
using dialCompletion = std::function<void(result<std::shared_ptr<tcpStream>>)>;

// At most this many dials are in progress in the process at once (a descriptor and a
// half-open connection each); beyond it startDial refuses.
inline constexpr std::size_t dialLimit = 1024;

// Where a dial goes and how its socket is made.
struct dialRequest {
    ipv4Address address{};
    std::uint16_t port = 0;
    duration timeout{};  // one time limit for the whole attempt
    // The socket's send and receive buffers in the kernel, each set to this before the
    // connect (so that the window the connection offers agrees); 0 keeps the system's own,
    // which grow with the connection.
    std::size_t bufferBytes = 0;
};

// Starts connecting over IPv4. The dials of the whole process wait together on one thread,
// which runs while any is in progress, so a dial costs a descriptor and no thread. done runs
// exactly once on that thread, never inside startDial or cancel, and must not block: it
// hands the outcome on. A dial that could not start (dialLimit dials in progress, no
// descriptor) fails at once with errorKind::exhausted and done never runs; any other
// failure to start is reported the same way, as an error.
result<std::shared_ptr<pendingDial>> startDial(const dialRequest& request, dialCompletion done);

// The dials in progress in the process, the cancelled ones not yet reaped included.
std::size_t dialsInFlight();

class tcpListener {
  public:
    virtual ~tcpListener() = default;
    // Blocks until a connection arrives. After close(): errorKind::closed.
    virtual result<std::shared_ptr<tcpStream>> accept() = 0;
    // Idempotent; wakes a blocked accept().
    virtual void close() = 0;
    virtual std::uint16_t port() const = 0;
};

// Listens on an IPv4 address (0.0.0.0 for every interface). Sets address reuse so that a
// restart right after a stop binds again, while a port really in use still fails.
result<std::unique_ptr<tcpListener>> listenTCP(const ipv4Address& address, std::uint16_t port);
// The same, and every connection it accepts has its send and receive buffers fixed at
// bufferBytes each (0: the system's own), as dialRequest::bufferBytes does for a dial. They
// are set on the listening socket, which the connections inherit, so that the window offered
// in the handshake agrees.
result<std::unique_ptr<tcpListener>> listenTCPBuffered(const ipv4Address& address,
                                                       std::uint16_t port, std::size_t bufferBytes);

// ---- UDP -------------------------------------------------------------------------------

// A UDP socket connected to one remote address and port. close() makes a receive waiting
// in another thread fail at once with errorKind::closed.
class udpSocket {
  public:
    virtual ~udpSocket() = default;
    virtual error send(std::span<const std::uint8_t> datagram) = 0;
    // Receives one datagram (truncated to buf.size()); 0 is a valid size. A passed
    // deadline is errorKind::timeout. An ICMP error that the network sent back for an
    // earlier datagram (port or host unreachable and the like) is errorKind::unreachable:
    // it says nothing about the socket, which stays usable, and systems that do not report
    // such errors never give it. Any other error means the socket itself failed.
    virtual result<std::size_t> receive(std::span<std::uint8_t> buf, timePoint deadline) = 0;
    virtual void close() = 0;
};

result<std::shared_ptr<udpSocket>> connectUDP(const ipv4Address& address, std::uint16_t port);

// Where a datagram came from or goes to.
using udpEndpoint = tcpEndpoint;

// A UDP socket bound to one local address and port and connected to nothing: it receives
// from any sender, telling who sent each datagram, and sends to any address. Sends and
// receives may run on different threads at once; close() makes a receive waiting in another
// thread fail at once with errorKind::closed.
class udpBoundSocket {
  public:
    virtual ~udpBoundSocket() = default;
    // Sends one datagram to `to`.
    virtual error sendTo(std::span<const std::uint8_t> datagram, const udpEndpoint& to) = 0;
    // Receives one datagram (truncated to buf.size(); 0 is a valid size) and sets `from` to
    // its sender. No deadline: waits until a datagram comes or close(). A passed deadline is
    // errorKind::timeout; an ICMP error that the network sent back for an earlier datagram
    // (a system that reports them on unconnected sockets) is errorKind::unreachable and says
    // nothing about the socket; any other error means the socket itself failed.
    virtual result<std::size_t> receiveFrom(std::span<std::uint8_t> buf, udpEndpoint& from,
                                            std::optional<timePoint> deadline) = 0;
    // Idempotent.
    virtual void close() = 0;
    virtual std::uint16_t port() const = 0;
};

// Binds a UDP socket to an IPv4 address and port (0: the system picks one). A port that
// another socket holds fails, whatever that socket's options: the port is this socket's alone.
result<std::shared_ptr<udpBoundSocket>> bindUDP(const ipv4Address& address, std::uint16_t port);

// ---- Name resolution -------------------------------------------------------------------

// Kept by a lookup until the system's lookup behind it has really ended, so that whoever
// counts lookups in progress can count one for as long as it costs a thread.
using lookupHold = std::shared_ptr<const void>;

// The IPv4 addresses of a host name through the host's default resolver, in the
// resolver's order; each entry is 4 bytes (or 16 in IPv4-mapped form). A lookup that has
// not finished by the deadline gives errorKind::timeout; the system call behind it may
// go on in the background, holding only its own small state and hold. A lookup that could
// not be tried at all (too many in progress, no thread, no descriptor or memory for the
// resolver) gives errorKind::exhausted; the resolver's own answers (no such name, a server
// failure) errorKind::failed.
result<std::vector<std::vector<std::uint8_t>>> resolveIPv4(const std::string& name,
                                                           timePoint deadline,
                                                           lookupHold hold = {});

// The IPv4 addresses that the host's hosts file gives a name (letter case aside), in the
// file's order, each 4 bytes; none when the file cannot be read or gives the name no IPv4
// address. Reads a small local file and never waits for the network.
std::optional<std::vector<std::vector<std::uint8_t>>> hostsFileIPv4(const std::string& name);

// ---- Threads ---------------------------------------------------------------------------

// Thread stacks are kept small so that many clients and lookups fit in little memory.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t defaultStackBytes = 1024 * 1024;
#else
inline constexpr std::size_t defaultStackBytes = 256 * 1024;
#endif

// Starts a detached thread running body. Failure to start is reported, never thrown; the
// body is then destroyed without running. Whatever the body touches it must own (shared
// ownership), because nothing joins it.
error startThread(std::function<void()> body, std::size_t stackBytes = defaultStackBytes);

// Waits until every thread started by startThread has ended, or until the time comes; true
// when none is left. A thread has ended once its body and everything the body held are gone
// and, on Windows, once the thread itself has exited (the runtime's clean-up after the body
// included). For a process that must not end while its threads still run, since a thread
// that is still releasing what it held races the process's own end: static destructors,
// and under Wine the tear-down of the whole process. Not for a thread started by startThread,
// which would wait for itself.
bool awaitThreads(timePoint until);

// ---- Process limits --------------------------------------------------------------------

// Raises the soft limit on open descriptors to the hard limit where the system has such
// limits (POSIX), keeping the old one if that fails, and returns the soft limit in force
// afterwards; nullopt where there is no such limit (Windows, or an unlimited one). Call
// once at start, before any thread is started.
std::optional<std::uint64_t> raiseDescriptorLimit();

// ---- Randomness and digests ------------------------------------------------------------

// Fills out from the operating system's cryptographically secure source.
error secureRandom(std::span<std::uint8_t> out);

std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> data);

// HMAC-SHA256 of data under key, from the system's own cryptography (libcrypto, BCrypt);
// none when that cannot compute it, so that a failure never passes for a digest.
std::optional<std::array<std::uint8_t, 32>> hmacSHA256(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> data);

// ---- Signals ---------------------------------------------------------------------------

// Routes interrupt (SIGINT, Ctrl+C) and terminate (SIGTERM; on Windows Ctrl+Break, close,
// log-off and shut-down) to waitForStopSignal. Call before any other thread starts.
error installStopSignals();

// Waits until a stop signal arrives (true) or the time comes (false). A signal that
// arrived earlier and has not been taken yet counts at once; the queue holds one.
bool waitForStopSignal(timePoint until);

// Routes the reload signal (SIGHUP) to takeReloadSignal instead of its default action,
// which ends the process; for a process that reads its files again on request. Call before
// any other thread starts. Windows has no such signal: there it does nothing.
error installReloadSignal();

// Whether a reload signal arrived since the last call (several count as one); never waits.
bool takeReloadSignal();

// ---- Console and log -------------------------------------------------------------------

// Writes text (UTF-8) to standard output at once, unbuffered. Errors are ignored.
void writeStdout(std::string_view text);
// Writes text (UTF-8) to standard error at once, unbuffered. Errors are ignored.
void writeStderr(std::string_view text);

// The local date and time as "YYYY/MM/DD HH:MM:SS".
std::string localTimestamp();

// The one process-wide logger: writes "YYYY/MM/DD HH:MM:SS message" and a line end to
// standard error as one write, so that lines from several threads never mix.
void logLine(std::string_view message);

// Whether a program about to end on an error should wait for a key first: when it is the
// only process on its console and both its input and output are that console, Windows
// opened the window for it (a double-click) and closes it the moment the program ends, so
// the message would never be read. From a shell, the shell shares the console; a test
// gives the program pipes.
constexpr bool holdsWindowOnError(std::size_t consoleProcesses, bool inputIsConsole,
                                  bool outputIsConsole) {
    return consoleProcesses == 1 && inputIsConsole && outputIsConsole;
}

// Where holdsWindowOnError says so (Windows only), asks for Enter and waits for it;
// otherwise returns at once.
void holdWindowOnError();

}  // namespace veskar::platform
