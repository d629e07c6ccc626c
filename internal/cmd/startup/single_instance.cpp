/*
 * Decides at start whether this process goes on or gives way to a copy that is already running.
 * CheckAndRestart holds the decision and reaches the system only through InstanceOps, which
 * HostInstanceOps fills with the real process, browser and wait functions. InstancePrefixes
 * supplies the names that count as a copy. The check should use the same port that the running
 * copy would serve, since that port separates a working copy from one to be killed.
 */
#include "internal/cmd/startup/single_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "common/core/log.h"
#include "common/core/stop.h"
#include "internal/cmd/startup/port.h"
#include "utility/process/browser.h"
#include "utility/process/kill.h"

namespace vek::startup {

InstanceOps HostInstanceOps() {
  InstanceOps ops;
  ops.self = getpid();
  ops.self_exe = process::ExePath(ops.self);
  ops.list = [] { return process::ListProcesses(); };
  ops.is_listening = [](pid_t pid, int port) {
    return process::IsListeningOn(pid, port);
  };
  // The executable path goes along with the pid so that a pid reused by another program in the
  // meantime is not killed.
  ops.kill = [](pid_t pid, const std::string& exe) -> Status {
    // Only processes of our own user: even as root, another user's copy is
    // not ours to stop.
    struct stat st {};
    const std::string proc = "/proc/" + std::to_string(pid);
    if (stat(proc.c_str(), &st) != 0) return OkStatus();  // already gone
    // The owner of the /proc directory stands for the user of the process.
    if (st.st_uid != geteuid()) {
      return Error(Code::kOperationFailed, "process of another user",
                   fmt::format("pid {} uid {}", pid, st.st_uid));
    }
    return process::KillAndWait(pid, std::chrono::seconds(5), exe);
  };
  ops.open_browser = [](int port) {
    (void)process::OpenBrowser(BuildIndexUrl(port, DefaultClock()));
  };
  ops.pause = [] { (void)WaitForStop(std::chrono::seconds(1)); };
  return ops;
}

std::vector<std::string> InstancePrefixes(const std::string& name_prefix) {
  const char* env = std::getenv(kInstancePrefixEnv);
  if (env != nullptr && *env != '\0') return {env};
  std::vector<std::string> out{name_prefix};
  std::string own = process::ProcessName(getpid());
  // The own name is added only when it differs, so "VEK Tool" run from a file named vek-tool gives
  // two prefixes.
  if (!own.empty() && own != name_prefix) out.push_back(std::move(own));
  return out;
}

namespace {

bool Matches(const std::string& name,
             const std::vector<std::string>& prefixes) {
  if (name.empty()) return false;
  for (const auto& p : prefixes) {
    // Every string starts with the empty string, so an empty prefix would match every named
    // process.
    if (!p.empty() && name.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

bool CheckAndRestart(const std::vector<std::string>& prefixes, int port,
                     const InstanceOps& ops) {
  auto listed = ops.list();
  if (!listed) {
    VLOG_WARN("checkAndRestart err {}", listed.error());
    return true;
  }
  // Points into the listing, which must stay alive until the kill below.
  const process::ProcessInfo* found = nullptr;
  for (const auto& p : *listed) {
    // The new process usually matches its own prefixes and must not find itself.
    if (p.pid != ops.self && Matches(p.name, prefixes)) {
      found = &p;
      break;
    }
  }
  if (found == nullptr) return true;

  // The test for an empty path keeps two unreadable executables from counting as the same program.
  if (found->exe == ops.self_exe && !found->exe.empty()) {
    auto listening = ops.is_listening(found->pid, port);
    if (listening && *listening) {
      ops.open_browser(port);
      ops.pause();
      return false;
    }
  }
  // Another path, not serving the port, or its sockets unreadable: in the way.
  if (auto st = ops.kill(found->pid, found->exe); !st) {
    VLOG_WARN("checkAndRestart err {}", st.error());
  }
  ops.pause();
  return true;
}

}  // namespace vek::startup
