// Program entry: hands the command line to the start-up sequence and ends the process.
#include <cstdlib>
#include <string>
#include <vector>

#include "main/startup.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const char* program = argc > 0 ? argv[0] : "";
    int status = veskar::main::run(program, args);
    // Immediate exit rather than a return: WebSocket session threads are detached and may
    // still be reading or writing when the stop is done, so running static destructors
    // and atexit handlers under them could pull shared state away from a live thread.
    // Everything has been written already; standard output and error are unbuffered.
    std::_Exit(status);
}
