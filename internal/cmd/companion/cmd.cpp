/*
 * Starts companion programs and keeps them findable by key. KillAndExec clears old processes by
 * name prefix and then calls Exec, which spawns the program, registers it and, when asked to
 * capture, has its two output streams logged by background tasks. Kill takes a program out of the
 * registry before signalling it, and KillAll does this for the registered ones.
 */
#include "internal/cmd/companion/cmd.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "common/core/log.h"
#include "common/core/thread.h"
#include "common/utils/map/sync_map.h"
#include "utility/process/kill.h"
#include "utility/process/line_reader.h"

namespace vek::companion {
namespace {

constexpr auto kKillWait = std::chrono::seconds(5);

struct Registry {
  Map<std::string, CmdPtr> children;
  // Serialises the changes of `children` (never its reads), so that "remove
  // the entry only if it still holds this Cmd" cannot race a newer Store.
  std::mutex write_mu;
};

// Never deleted, so the registry can still be used while static objects are destroyed at exit.
Registry& Children() {
  static auto* r = new Registry();
  return *r;
}

void Register(const CmdPtr& cmd) {
  auto& r = Children();
  std::lock_guard lock(r.write_mu);
  r.children.Store(cmd->Key(), cmd);
}

// If B was stored under the key after A, killing A finds B there and leaves it registered.
void Unregister(const Cmd* cmd) {
  auto& r = Children();
  std::lock_guard lock(r.write_mu);
  auto [cur, ok] = r.children.Load(cmd->Key());
  if (ok && cur.get() == cmd) r.children.Delete(cmd->Key());
}

void CopyOutput(const std::string& key, pid_t pid, int fd, bool is_stderr) {
  if (fd < 0) return;
  // The task can outlive this call, so it captures copies only.
  GoGuarded(fmt::format("output {} {}", key, pid), [fd, is_stderr] {
    process::DrainLines(
        fd, kMaxOutputLine,
        [is_stderr](std::string_view line) {
          if (is_stderr) {
            VLOG_INFO("标准错误输出: {}", line);
          } else {
            VLOG_INFO("标准输出: {}", line);
          }
        },
        [is_stderr](const Error& e) {
          if (is_stderr) {
            VLOG_WARN("读取标准错误输出出错: {}", e);
          } else {
            VLOG_WARN("读取标准输出出错: {}", e);
          }
        });
  });
}

}  // namespace

void Cmd::Kill() {
  if (!proc_) return;
  // This drops the registry's reference, so the caller must hold its own CmdPtr until Kill
  // returns.
  Unregister(this);
  if (auto st = proc_->Kill(SIGKILL); !st)
    VLOG_WARN("exec {} kill: {}", key_, st.error());
  VLOG_INFO("exec {} killed \n", key_);
}

Status Cmd::Close() {
  Kill();
  return OkStatus();
}

Result<CmdPtr> Exec(const Context&, const std::string& key,
                    const std::string& path, bool capture,
                    const std::vector<std::string>& args) {
  if (!path.ends_with(".exe"))
    return Error(Code::kInvalidParameter, "execFile is not exe", path);
  process::SpawnOptions opts;
  opts.path = path;
  opts.args = args;
  opts.output = capture ? process::Output::kPipe : process::Output::kNull;
  // A failed spawn returns here, so only started programs are registered.
  ASSIGN_OR_RETURN(auto proc, process::Spawn(opts));
  auto cmd = std::make_shared<Cmd>(key, proc);
  Register(cmd);
  VLOG_INFO("exec {} start {} \n", key, proc->Pid());
  if (capture) {
    CopyOutput(key, proc->Pid(), proc->TakeStdout(), false);
    CopyOutput(key, proc->Pid(), proc->TakeStderr(), true);
  }
  return cmd;
}

Result<CmdPtr> KillAndExec(const Context& ctx, const std::string& key,
                           const std::string& path, bool capture,
                           const std::vector<std::string>& args) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent; its folder is the current one.
  const std::string dir = parent.empty() ? std::string(".") : parent;
  // A failure here is only logged; the start goes ahead.
  if (auto n = process::KillByPrefix(key, dir, kKillWait); !n) {
    VLOG_WARN("kill {} before start: {}", key, n.error());
  }
  return Exec(ctx, key, path, capture, args);
}

void KillAll() {
  // Kill deletes from the map, so the children are collected first and this thread does not change
  // the map while Range walks it. The copies also keep each Cmd alive through its Kill.
  std::vector<CmdPtr> all;
  Children().children.Range([&](const std::string&, const CmdPtr& c) {
    all.push_back(c);
    return true;
  });
  for (auto& c : all) c->Kill();
}

CmdPtr Registered(const std::string& key) {
  auto [c, ok] = Children().children.Load(key);
  return ok ? c : nullptr;
}

}  // namespace vek::companion
