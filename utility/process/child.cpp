#include "utility/process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <string_view>
#include <thread>
#include <utility>

#include "common/core/thread.h"

extern char** environ;

namespace vek::process {
namespace {

Error StartError(const std::string& path, int err) {
  return Error(Code::kOperationFailed, "process start failed",
               fmt::format("{}: {}", path, std::strerror(err)));
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Signals whose dispositions the child gets back at their defaults.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT,  SIGTERM, SIGCHLD,
                                   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2};

// What the child does between fork and exec, prepared in the parent so that
// the child only makes async-signal-safe system calls.
struct ExecPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  pid_t parent = -1;
  Output output = Output::kNull;
  int out_w = -1, err_w = -1;  // pipe write ends for Output::kPipe
  int report_w = -1;           // close-on-exec; gets errno when exec fails
};

[[noreturn]] void FailInChild(int report_w) {
  const int err = errno;
  (void)!::write(report_w, &err, sizeof err);
  ::_exit(127);
}

int DupNull(int fd, int flags) {
  const int n = ::open("/dev/null", flags | O_CLOEXEC);
  if (n < 0) return -1;
  return ::dup2(n, fd) < 0 ? -1 : 0;  // n itself goes at exec
}

// Runs in the forked child: never returns.
[[noreturn]] void ExecChild(const ExecPlan& plan) {
  // The companion layer's children end with the console, however it ends.
  // Should the console have died before this line, the signal was never
  // armed: the child then leaves at once.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) FailInChild(plan.report_w);
  if (::getppid() != plan.parent) ::_exit(127);
  // Our own threads block SIGINT and SIGTERM; the child must not inherit
  // that mask, nor ignored or caught dispositions.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : kDefaultSignals) ::sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  if (::setpgid(0, 0) != 0) FailInChild(plan.report_w);
  if (DupNull(0, O_RDONLY) != 0) FailInChild(plan.report_w);
  switch (plan.output) {
    case Output::kNull:
      if (DupNull(1, O_WRONLY) != 0 || DupNull(2, O_WRONLY) != 0)
        FailInChild(plan.report_w);
      break;
    case Output::kInherit:
      break;
    case Output::kPipe:
      if (::dup2(plan.out_w, 1) < 0 || ::dup2(plan.err_w, 2) < 0)
        FailInChild(plan.report_w);
      break;
  }
  // Nothing beyond 0-2 reaches the program; the report pipe stays open
  // until exec closes it.
  const auto report = static_cast<unsigned>(plan.report_w);
  if (report > 3) ::close_range(3, report - 1, 0);
  ::close_range(report + 1, ~0u, 0);
  ::execve(plan.path, plan.argv, environ);
  FailInChild(plan.report_w);
}

// The program for a bare name with search_path: the first executable file
// of that name in PATH (like execvp, without its shell fallback).
std::string Resolve(const SpawnOptions& opts) {
  if (!opts.search_path || opts.path.find('/') != std::string::npos)
    return opts.path;
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + opts.path;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return opts.path;
    dirs.remove_prefix(colon + 1);
  }
}

// Forks and execs `plan`, waiting until the exec has happened or failed.
// The pid, or the child's errno.
Result<pid_t> ForkExec(const ExecPlan& base, const std::string& path) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return StartError(path, errno);
  ExecPlan plan = base;
  plan.report_w = report[1];
  const pid_t pid = ::fork();
  if (pid == 0) ExecChild(plan);
  const int fork_err = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return StartError(path, fork_err);
  }
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n <= 0) return pid;  // closed by a successful exec
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return StartError(path, child_err);
}

// The death signal of a child follows the thread that forked it, not the
// process, so every child is forked by this one thread, which lives as long
// as the process. Thread-safe.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = new Spawner();  // never destroyed: see above
    return *s;
  }

  Result<pid_t> Run(const ExecPlan& plan, const std::string& path) {
    std::packaged_task<Result<pid_t>()> task(
        [&] { return ForkExec(plan, path); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(&task);
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      while (true) {
        std::packaged_task<Result<pid_t>()>* task;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return !queue_.empty(); });
          task = queue_.front();
          queue_.pop_front();
        }
        (*task)();
      }
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<Result<pid_t>()>*> queue_;  // guarded by mu_
};

}  // namespace

Process::~Process() {
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
}

int Process::TakeStdout() {
  std::lock_guard lock(mu_);
  return std::exchange(stdout_fd_, -1);
}

int Process::TakeStderr() {
  std::lock_guard lock(mu_);
  return std::exchange(stderr_fd_, -1);
}

Status Process::Kill(int sig) {
  std::lock_guard lock(mu_);
  if (exited_) return OkStatus();
  // The child is at worst a zombie here (collection waits for this lock), so
  // its pid and group id still name it.
  if (::kill(-pid_, sig) == 0) return OkStatus();
  if (errno == ESRCH && ::kill(pid_, sig) == 0) return OkStatus();
  if (errno == ESRCH) return OkStatus();
  return Error(Code::kOperationFailed, "kill failed",
               fmt::format("pid {}: {}", pid_, std::strerror(errno)));
}

bool Process::Exited() const {
  std::lock_guard lock(mu_);
  return exited_;
}

ExitInfo Process::Wait() const {
  std::unique_lock lock(mu_);
  exited_cv_.wait(lock, [this] { return exited_; });
  return exit_;
}

std::optional<ExitInfo> Process::WaitFor(
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  if (!exited_cv_.wait_for(lock, timeout, [this] { return exited_; }))
    return std::nullopt;
  return exit_;
}

void Process::Reap() {
  siginfo_t info{};
  // Wait for the end without collecting, so the pid stays ours until the
  // lock below is held.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) !=
         0) {
    if (errno != EINTR) break;
  }
  std::lock_guard lock(mu_);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_ && WIFSIGNALED(status)) {
    exit_ = {true, WTERMSIG(status)};
  } else if (r == pid_) {
    exit_ = {false, WEXITSTATUS(status)};
  } else {
    exit_ = {false, -1};  // collected elsewhere; the exit status is unknown
  }
  exited_ = true;
  exited_cv_.notify_all();
}

Result<std::shared_ptr<Process>> Spawn(const SpawnOptions& opts) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]})
      CloseFd(*fd);
  };
  if (opts.output == Output::kPipe) {
    // Close-on-exec, so a child started concurrently by another thread
    // never holds our write ends (which would keep the readers from EOF).
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      int err = errno;
      close_pipes();
      return StartError(opts.path, err);
    }
  }
  const std::string path = Resolve(opts);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(opts.path.c_str()));
  for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  ExecPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.parent = ::getpid();
  plan.output = opts.output;
  plan.out_w = out_pipe[1];
  plan.err_w = err_pipe[1];
  Result<pid_t> pid = Spawner::Get().Run(plan, opts.path);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  if (!pid) {
    close_pipes();
    return pid.error();
  }

  std::shared_ptr<Process> p(new Process());
  p->pid_ = *pid;
  p->stdout_fd_ = out_pipe[0];
  p->stderr_fd_ = err_pipe[0];
  GoGuarded(fmt::format("reaper {}", *pid), [p] { p->Reap(); });
  return p;
}

}  // namespace vek::process
