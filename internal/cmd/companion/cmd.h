// The child registry: every child process the console starts, under a key, so
// that all of them can be killed when the console stops.
//
// One process-wide registry (a concurrent Map from key to Cmd). A later child
// with the same key replaces the entry of the earlier one; a child that exits
// by itself stays registered until it is killed. All functions are
// thread-safe.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "utility/process/child.h"

namespace vek::companion {

// Lines of a copied output stream may be this long.
inline constexpr size_t kMaxOutputLine = 65536;

// A registered child and its registry key. Shared: the registry and the
// caller that started the child (device operations keep the recorder's) hold
// the same object.
class Cmd {
 public:
  Cmd(std::string key, std::shared_ptr<process::Process> proc)
      : key_(std::move(key)), proc_(std::move(proc)) {}

  const std::string& Key() const { return key_; }
  // 0 for a Cmd without a process.
  pid_t Pid() const { return proc_ ? proc_->Pid() : 0; }
  const std::shared_ptr<process::Process>& Process() const { return proc_; }

  // Removes the registry entry under the key when it still holds this Cmd (a
  // newer child of the same key stays registered), kills the process and its
  // process group, and logs "exec %s killed". Harmless for a child that has
  // already ended; does nothing for a Cmd without a process.
  void Kill();
  // Kill; never fails.
  Status Close();

 private:
  std::string key_;
  std::shared_ptr<process::Process> proc_;
};

using CmdPtr = std::shared_ptr<Cmd>;

// Starts `path` with `args` and registers it under `key`. With `capture`, its
// standard output and error are copied to the log line by line (two reader
// threads; a line over kMaxOutputLine bytes ends the copying of that stream
// with a warning, and the rest is read and discarded so the child never
// blocks); otherwise both go to /dev/null.
// Fails with kInvalidParameter "execFile is not exe" when `path` does not end
// in ".exe" (exact, lower case), and as process::Spawn when it cannot start.
Result<CmdPtr> Exec(const Context& ctx, const std::string& key,
                    const std::string& path, bool capture,
                    const std::vector<std::string>& args);

// Kills, and waits for, every process whose name begins with `key` and whose
// executable lies in the folder of `path` (never this process nor pid 1;
// failures are logged and ignored), then Exec.
Result<CmdPtr> KillAndExec(const Context& ctx, const std::string& key,
                           const std::string& path, bool capture,
                           const std::vector<std::string>& args);

// Kill of every registered Cmd.
void KillAll();

// The Cmd registered under `key`, or nullptr.
CmdPtr Registered(const std::string& key);

}  // namespace vek::companion
