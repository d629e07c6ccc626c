// The single-instance check of the start-up: a copy of this program that
// already serves the preferred port makes the new process open the browser
// at it and end; any other process of ours in the way is killed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "common/core/error.h"
#include "utility/process/proc.h"

namespace vek::startup {

// Overrides the process-name prefixes of the check with one prefix, so that
// copies started by tests only ever see each other.
inline constexpr char kInstancePrefixEnv[] = "VEK_INSTANCE_PREFIX";

// What the check needs of the host; injectable for tests.
struct InstanceOps {
  pid_t self = 0;
  std::string self_exe;
  std::function<Result<std::vector<process::ProcessInfo>>()> list;
  std::function<Result<bool>(pid_t pid, int port)> is_listening;
  // Kills the process while its executable is still `exe`, and waits.
  std::function<Status(pid_t pid, const std::string& exe)> kill;
  std::function<void(int port)> open_browser;  // at the index URL of the port
  std::function<void()> pause;                 // the 1-second wait
};

// The host: /proc, SIGKILL (5-second wait) of processes of our own user
// only, the browser opener, a 1-second pause that a stop request cuts short.
InstanceOps HostInstanceOps();

// The prefixes to look for: the value of VEK_INSTANCE_PREFIX when set and
// not empty; otherwise `name_prefix` and the process name of our own
// executable (on this platform a program's process name is its file name).
std::vector<std::string> InstancePrefixes(const std::string& name_prefix);

// Looks at the first other process whose name begins with one of `prefixes`
// (unreadable names are passed over). A copy of our own executable that
// listens on `port`: opens the browser at that port, pauses and returns
// false. Any other match (another path, not listening there, connections
// unreadable): killed, pause, true. No match or a failed listing: true.
// A failed listing or kill is logged as "checkAndRestart err ...".
bool CheckAndRestart(const std::vector<std::string>& prefixes, int port,
                     const InstanceOps& ops);

}  // namespace vek::startup
