// Stopping processes of this machine that are not necessarily our children.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "common/core/error.h"

namespace vek::process {

// Sends SIGKILL to `pid` and waits until it has ended or `timeout` passed. A
// process that has ended but is not yet collected by its parent (a zombie)
// counts as ended; so does one that is already gone (no error). When
// `expected_exe` is not empty the process is killed only while its executable
// is still that path (it guards against a recycled pid; a mismatch counts as
// gone). Fails with kOperationFailed when the signal cannot be sent (EPERM:
// another user's process) and with kOperationTimeout when it is still running.
Status KillAndWait(pid_t pid, std::chrono::milliseconds timeout,
                   const std::string& expected_exe = {});

// Kills, and waits for, every process whose name (ProcessName) begins with
// `prefix`, taken literally, and whose executable lies directly in folder
// `dir`; never this process and never pid 1. An empty prefix matches nothing.
// Returns how many were killed; every process is tried, and the first failure
// (of the listing or of a kill) is returned after the rest were handled.
Result<int> KillByPrefix(std::string_view prefix, const std::string& dir,
                         std::chrono::milliseconds timeout);

}  // namespace vek::process
