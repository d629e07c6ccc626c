/*
 * Ends a process through a pidfd and waits for it to finish. KillAndWait opens the descriptor
 * first, then checks the executable, sends the signal and polls, so these steps all concern one
 * process. KillByPrefix takes a snapshot from ListProcesses, filters it by name and folder, and
 * passes each match to KillAndWait with the executable path it saw.
 */
#include "utility/process/kill.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "utility/process/proc.h"

namespace vek::process {
namespace fs = std::filesystem;
namespace {

int PidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int PidfdSignal(int pidfd, int sig) {
  return static_cast<int>(
      ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

Error KillError(pid_t pid, int err) {
  return Error(Code::kOperationFailed, "kill failed",
               fmt::format("pid {}: {}", pid, std::strerror(err)));
}

// Kernel exe links are already resolved, so the caller's folder must be too: for an existing
// folder, symlinks and a trailing slash go, and "/x/bin/" becomes "/x/bin".
std::string Canonical(const std::string& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? fs::path(p).lexically_normal().string()
            : c.lexically_normal().string();
}

}  // namespace

Status KillAndWait(pid_t pid, std::chrono::milliseconds timeout,
                   const std::string& expected_exe) {
  if (pid <= 0)
    return Error(Code::kInvalidParameter, "invalid pid", std::to_string(pid));
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    // ESRCH means no such process exists, which is the state the caller wants.
    if (errno == ESRCH) return OkStatus();
    return KillError(pid, errno);
  }
  // From here the descriptor names this very process even if the pid is
  // recycled, so the identity check below cannot be raced.
  Status result = OkStatus();
  if (!expected_exe.empty() && ExePath(pid) != expected_exe) {
    ::close(pidfd);
    return OkStatus();
  }
  // ESRCH here means the process ended after the open; the poll below then returns at once.
  if (PidfdSignal(pidfd, SIGKILL) != 0 && errno != ESRCH) {
    result = KillError(pid, errno);
  } else {
    // The descriptor becomes readable once the process has ended, zombie or
    // not.
    pollfd p{pidfd, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    // Zero from poll means the timeout ran out with the process still alive.
    if (rc == 0) {
      result = Error(Code::kOperationTimeout, "process did not end",
                     fmt::format("pid {}", pid));
    } else if (rc < 0) {
      result = KillError(pid, errno);
    }
  }
  ::close(pidfd);
  return result;
}

Result<int> KillByPrefix(std::string_view prefix, const std::string& dir,
                         std::chrono::milliseconds timeout) {
  if (prefix.empty()) return 0;
  ASSIGN_OR_RETURN(auto procs, ListProcesses());
  const std::string want_dir = Canonical(dir);
  const pid_t self = ::getpid();
  std::optional<Error> first;
  int killed = 0;
  for (const auto& p : procs) {
    // An empty exe gives no folder to compare, and passing it on as expected_exe would switch off
    // the identity check in KillAndWait.
    if (p.pid == self || p.pid == 1 || p.exe.empty()) continue;
    if (!p.name.starts_with(prefix)) continue;
    if (fs::path(p.exe).parent_path().lexically_normal().string() != want_dir)
      continue;
    if (auto st = KillAndWait(p.pid, timeout, p.exe); !st) {
      // Later failures are dropped, and the loop goes on to the remaining matches.
      if (!first) first = st.error();
      continue;
    }
    ++killed;
  }
  if (first) return *first;
  return killed;
}

}  // namespace vek::process
