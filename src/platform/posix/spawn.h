// What every child that the POSIX side starts shares: no signal blocked and the stop signals
// at their default action, whatever this process (a test runner, the gateway's own signal
// set-up) has blocked or ignored, so that the child sees them as a user's shell delivers them.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace veskar::platform::posix {

// Sets those attributes on attr, which the caller has initialised.
inline void defaultChildSignals(posix_spawnattr_t& attr) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace veskar::platform::posix
