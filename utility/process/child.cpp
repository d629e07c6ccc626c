#include "utility/process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// Owns the spawn attribute and file-action objects for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Our own threads block SIGINT and SIGTERM; the child must not inherit that
  // mask, nor ignored or caught dispositions.
  int SetSignalsAndGroup() {
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGQUIT, SIGUSR1,
                  SIGUSR2}) {
      sigaddset(&defaults, s);
    }
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &empty)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults)) return rc;
    if (int rc = ::posix_spawnattr_setpgroup(&attr_, 0)) return rc;
    return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETSIGDEF |
                                                  POSIX_SPAWN_SETPGROUP);
  }

  int Open(int fd, const char* path, int flags) {
    return ::posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0);
  }
  int Dup(int from, int to) {
    return ::posix_spawn_file_actions_adddup2(&actions_, from, to);
  }
  // Runs after every other action: nothing beyond 0-2 reaches the child.
  int CloseRest() {
    return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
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
  SpawnSetup setup;
  if (int rc = setup.SetSignalsAndGroup()) return StartError(opts.path, rc);
  if (int rc = setup.Open(0, "/dev/null", O_RDONLY))
    return StartError(opts.path, rc);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]})
      CloseFd(*fd);
  };
  switch (opts.output) {
    case Output::kNull:
      if (int rc = setup.Open(1, "/dev/null", O_WRONLY))
        return StartError(opts.path, rc);
      if (int rc = setup.Open(2, "/dev/null", O_WRONLY))
        return StartError(opts.path, rc);
      break;
    case Output::kInherit:
      break;
    case Output::kPipe:
      // Close-on-exec, so a child started concurrently by another thread
      // never holds our write ends (which would keep the readers from EOF).
      if (::pipe2(out_pipe, O_CLOEXEC) != 0 ||
          ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        int err = errno;
        close_pipes();
        return StartError(opts.path, err);
      }
      if (int rc = setup.Dup(out_pipe[1], 1);
          rc || (rc = setup.Dup(err_pipe[1], 2))) {
        close_pipes();
        return StartError(opts.path, rc);
      }
      break;
  }
  if (int rc = setup.CloseRest()) {
    close_pipes();
    return StartError(opts.path, rc);
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(opts.path.c_str()));
  for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = opts.search_path
               ? ::posix_spawnp(&pid, opts.path.c_str(), setup.actions(),
                                setup.attr(), argv.data(), environ)
               : ::posix_spawn(&pid, opts.path.c_str(), setup.actions(),
                               setup.attr(), argv.data(), environ);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  if (rc != 0) {
    close_pipes();
    return StartError(opts.path, rc);
  }

  std::shared_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->stdout_fd_ = out_pipe[0];
  p->stderr_fd_ = err_pipe[0];
  GoGuarded(fmt::format("reaper {}", pid), [p] { p->Reap(); });
  return p;
}

}  // namespace vek::process
