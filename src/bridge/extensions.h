// Extensions of the client protocol: members of the hello that no client of the basic
// protocol sends, and the members of the ready message that answer them. A hello without
// them gets exactly the basic protocol. docs/extensions.md describes them for client writers.
#pragma once

#include <string_view>

namespace veskar::bridge {

// The TCP towards the guest. A hello member of this name with a string value asks for a
// sender (tcpWindowed is the one offered besides the basic one); the ready message then ends
// with a member of the same name that says which sender the session has.
inline constexpr std::string_view tcpMember = "x-veskar-tcp";
inline constexpr std::string_view tcpWindowed = "windowed";
inline constexpr std::string_view tcpStopAndWait = "stop-and-wait";

// Lasting sessions: long idle limits, resets and ICMP errors that the guest sees, larger
// tables under a bound on the host data held for the guest, and WebSocket pings that keep the
// link up. A hello member of this name with the string value sessionsLasting asks for them;
// the ready message then ends with a member of the same name: sessionsLasting when granted,
// sessionsBasic when the request was anything else (another value, not a string), which the
// session then has.
inline constexpr std::string_view sessionsMember = "x-veskar-sessions";
inline constexpr std::string_view sessionsLasting = "lasting";
inline constexpr std::string_view sessionsBasic = "basic";

// Coming back to a lasting session: its ready message has a member of this name whose
// string names the session's gateway. A later hello that presents the same token (for a signed
// token: one with the same identifier), asks for lasting sessions and carries this member with
// that name gets the same gateway back, its TCP sessions and UDP flows as they are, for as
// long as the gateway still holds it (lastingResumeGrace after its link went, service.h). Any
// other name gets a new gateway; the ready message names the gateway the session has.
inline constexpr std::string_view resumeMember = "x-veskar-resume";

// Ports forwarded to the guest: a hello member of this name whose value is an array of
// strings "tcp:HOST:GUEST" or "udp:HOST:GUEST" lists them; the ready message then ends with a
// member of the same name, an array of what became of each (forwards.h). The operator allows
// it or not.
inline constexpr std::string_view forwardMember = "x-veskar-forward";

// What one session was granted, from its hello.
struct sessionOptions {
    bool windowedTCP = false;
    bool lasting = false;
};

}  // namespace veskar::bridge
