// Child processes started without a shell, each reaped by a thread of its own.
//
// A child gets exactly the argument vector it is given, standard input from
// /dev/null, standard output and error either discarded, inherited or piped
// back to us, no other inherited descriptor, an empty signal mask with the
// usual dispositions reset to their defaults, and a process group of its own
// (so Ctrl+C in our terminal does not reach it, and killing it reaches every
// process it started in its group).
//
// Every child also gets SIGTERM as its parent-death signal, so a console
// that dies by any means (kill -9, a crash) takes its children with it; a
// child whose parent is already gone when it starts leaves at once. Children
// are forked by one long-lived thread, since that signal follows the thread
// that forked the child.
//
// One reaper thread per child waits for its exit and collects it, so no zombie
// remains. The child's pid is never signalled once it has been collected: the
// reaper first waits without collecting, and collects under the same lock that
// Kill takes, so a recycled pid can never receive our signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/core/error.h"

namespace vek::process {

// Where the child's standard output and standard error go.
enum class Output {
  kNull,     // /dev/null
  kInherit,  // our own standard output and error
  kPipe,  // two pipes whose read ends the caller takes (TakeStdout/TakeStderr)
};

struct SpawnOptions {
  std::string
      path;  // the program; with search_path a bare name is looked up in PATH
  std::vector<std::string> args;  // arguments after argv[0] (argv[0] is `path`)
  Output output = Output::kNull;
  bool search_path = false;
};

// How a child ended.
struct ExitInfo {
  bool signaled = false;  // killed by a signal rather than exiting
  int code = 0;           // exit status, or the signal number when signaled
};

// A started child. Thread-safe: any thread may Kill or Wait; the reaper thread
// holds a reference, so the object outlives the child even when the caller
// drops its own.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // The read end of the child's standard output (or error) pipe; the caller
  // owns it from then on. -1 when the output is not piped or already taken.
  int TakeStdout();
  int TakeStderr();

  // Sends `sig` to the child's process group (to the child alone when the
  // group is gone). Does nothing once the child has ended. Fails with
  // kOperationFailed when the signal cannot be sent (cause: errno text).
  Status Kill(int sig);

  // True once the child has ended and been collected.
  bool Exited() const;
  // Blocks until the child has ended.
  ExitInfo Wait() const;
  // As Wait, but gives up after `timeout` (nullopt then).
  std::optional<ExitInfo> WaitFor(std::chrono::milliseconds timeout) const;

 private:
  friend Result<std::shared_ptr<Process>> Spawn(const SpawnOptions& opts);
  Process() = default;
  void Reap();

  pid_t pid_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable exited_cv_;
  bool exited_ = false;  // guarded by mu_
  ExitInfo exit_;        // guarded by mu_
  int stdout_fd_ = -1;   // guarded by mu_
  int stderr_fd_ = -1;   // guarded by mu_
};

// Starts a child. Fails with kOperationFailed (message "process start failed",
// cause: the program and the reason) when the pipes cannot be made or the
// program cannot be executed; nothing is left running then.
Result<std::shared_ptr<Process>> Spawn(const SpawnOptions& opts);

}  // namespace vek::process
