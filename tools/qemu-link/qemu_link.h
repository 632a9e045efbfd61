// The pieces of veskar-qemu-link that can be tested on their own: QEMU's stream framing,
// the parsing of the command line's addresses and token, and the schedule of redials.
//
// QEMU's "-netdev stream" and "-netdev socket" backends carry the guest's Ethernet frames
// over a TCP connection, each frame preceded by its length as a 4-byte big-endian number.
// The gateway takes one Ethernet frame per binary WebSocket message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/websocket.h"
#include "netcore/bytes.h"
#include "platform/platform.h"

namespace veskar::qemulink {

using netcore::byteVector;
using netcore::byteView;

inline constexpr std::size_t lengthPrefixBytes = 4;
// No QEMU network backend produces a longer frame; a larger prefix means that the stream
// is not QEMU's framing at all.
inline constexpr std::size_t longestStreamFrame = 65536;
// The gateway ends a session on any message longer than its frame budget, so longer
// frames are dropped here instead (the gateway would ignore them anyway: it takes at most
// 1522).
inline constexpr std::size_t longestRelayedFrame = bridge::wsFrameBudget;

// Splits QEMU's byte stream into frames, whatever the pieces the bytes arrive in. Frames
// longer than longestRelayedFrame are skipped without being buffered and counted.
class streamDecoder {
  public:
    using frameSink = std::function<void(byteVector frame)>;
    explicit streamDecoder(frameSink sink) : sink_(std::move(sink)) {}

    // Consumes every byte; fails (and stays failed) on a length above longestStreamFrame.
    platform::error feed(byteView bytes);

    std::size_t dropped() const { return dropped_; }

  private:
    frameSink sink_;
    std::array<std::uint8_t, lengthPrefixBytes> prefix_{};
    std::size_t prefixFill_ = 0;
    std::size_t remaining_ = 0;  // body bytes still to come of the current frame
    bool inBody_ = false;
    bool skipping_ = false;  // the current frame is too long to relay
    byteVector body_;
    std::size_t dropped_ = 0;
    bool failed_ = false;
};

// Counts frames by EtherType, for the summary that the link prints at its end: it shows
// what a real guest put on the wire besides what the gateway answers.
class etherTypeTally {
  public:
    void count(byteView frame);
    // "N frames (0x0800: a, 0x0806: b, ...)", EtherTypes in ascending order; frames too
    // short for an Ethernet header count as "short".
    std::string summary() const;

  private:
    std::map<std::uint32_t, std::size_t> byType_;  // shortFrame for frames under 14 bytes
    std::size_t total_ = 0;
};

// The 4-byte length prefix for a frame of this size.
std::array<std::uint8_t, lengthPrefixBytes> lengthPrefix(std::size_t frameSize);

// Most bytes of frames (with their prefixes) written to QEMU in one write: a whole window of
// the windowed TCP (64 KiB of segments) and its headers.
inline constexpr std::size_t qemuWriteBound = 96 * 1024;

// Where relayToQEMU takes the gateway's frames from: wait() blocks until the next frame (or
// the session's end); ready() gives the next frame only if it has arrived already, none
// without waiting otherwise.
struct frameSource {
    std::function<platform::result<byteVector>()> wait;
    std::function<platform::result<std::optional<byteVector>>()> ready;
};

enum class relayEnd { sourceEnded, writeFailed };

// Relays frames from source to QEMU, each with its length prefix, until the source fails or a
// write does. One write carries a frame waited for and every frame that had already arrived
// behind it, up to qemuWriteBound; a frame is never held back to wait for another. onFrame
// sees each frame as it is taken, in order; writes counts the writes that succeeded.
relayEnd relayToQEMU(const frameSource& source, platform::tcpStream& qemu,
                     const std::function<void(byteView)>& onFrame, std::size_t& writes);

struct endpoint {
    platform::ipv4Address address{};
    std::uint16_t port = 0;
};

// "A.B.C.D:PORT" with a numeric IPv4 address and a port of 1 to 65535 (0 too when
// allowZeroPort: the operating system then chooses).
platform::result<endpoint> parseEndpoint(std::string_view text, bool allowZeroPort);

struct gatewayURL {
    endpoint where;
    std::string path;  // begins with "/"
};

// "ws://A.B.C.D:PORT/path"; the path defaults to "/bridge" when the URL has none.
platform::result<gatewayURL> parseGatewayURL(std::string_view url);

std::string formatEndpoint(const endpoint& where);

// The TCP sender that the gateway's ready message says it granted (the string of its
// bridge::tcpMember member), or empty when the message has none: a gateway that does not
// know the request, or a message that is not JSON.
std::string grantedTCP(std::string_view ready);
// The string of any top-level member of the ready message; empty as above.
std::string readyString(std::string_view ready, std::string_view member);

// A forward in QEMU's hostfwd spelling, "PROTO:[HOSTADDR:]HOSTPORT-[GUESTADDR]:GUESTPORT"
// (tcp:2222-:22, tcp::8080-:80, tcp:0-10.87.0.10:80), as the hello's entry "PROTO:HOST:GUEST".
// The host address is the gateway operator's choice, so only an empty one is taken; the guest
// address may be left out or be the guest's own, 10.87.0.10. Host port 0: any free one.
platform::result<std::string> forwardEntry(std::string_view spec);

// One line per forward that the ready message answers (bridge::forwardMember): "SPEC: host
// port N" or "SPEC: refused (REASON)", SPEC as the link asked it (specs, in the order of the
// entries); none when the message has no such member.
std::vector<std::string> forwardReport(std::string_view ready,
                                       const std::vector<std::string>& specs);

// Whether text has the form of a connection token as the gateway prints it: 32 lower-case
// hexadecimal characters.
bool tokenHasForm(std::string_view text);

// The token in a token file: either the token alone on a line, or the gateway's own output
// with its "Connection token: " line (the last one counts, so that a file the gateway
// rewrites at every start, or appends to, gives the current token). Empty when there is
// none of the right form.
std::string tokenFromText(std::string_view text);

// How long to wait before the next attempt to reach the gateway: 0.5 s after the first
// failure, doubling up to 15 s; reset() once a session is up.
class redialSchedule {
  public:
    static constexpr platform::duration first = std::chrono::milliseconds(500);
    static constexpr platform::duration longest = std::chrono::seconds(15);

    platform::duration next();
    void reset() { next_ = first; }

  private:
    platform::duration next_ = first;
};

}  // namespace veskar::qemulink
