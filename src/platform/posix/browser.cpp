// The default browser on Linux desktops: xdg-open, started with nothing on its standard
// input and its output dropped, and waited for on a thread of its own so that it leaves no
// zombie (it usually ends as soon as it has handed the URL to a running browser).
#include "platform/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>  // environ

#include <cerrno>
#include <vector>

#include "platform/posix/errors.h"
#include "platform/posix/spawn.h"

namespace veskar::platform {

error openInBrowser(const std::string& url) {
    posix_spawn_file_actions_t actions;
    if (int code = posix_spawn_file_actions_init(&actions); code != 0) {
        return posix::systemError(code, "xdg-open");
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = "xdg-open";
    std::string argument = url;
    std::vector<char*> argv = {program.data(), argument.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix::defaultChildSignals(attr);
    pid_t pid = 0;
    const int code = posix_spawnp(&pid, "xdg-open", &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (code != 0) {
        return posix::systemError(code, "xdg-open");
    }
    return startThread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
}

}  // namespace veskar::platform
