// The real gateway binary as a child process for process-level tests: the toolkit's process
// control (shared with the load tool), under the test guest's names.
#pragma once

#include "toolkit/gateway_process.h"

namespace veskar::testguest {

using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

using toolkit::freeTCPPort;
using toolkit::gatewayBinary;
using toolkit::gatewayProcess;
using toolkit::processOutcome;
using toolkit::runningGateway;

}  // namespace veskar::testguest
