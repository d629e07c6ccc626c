// A small program of the test suite that stands in for companions, plugins
// and other children. Its first argument picks what it does:
//   --mode=print: prints each further argument on stdout and "err" on
//     stderr, then exits 0.
//   --mode=bigline N: prints a line of N bytes, then "after", then
//     "bigline done" on stderr, then exits 0.
//   --mode=exit N: exits with status N.
//   --mode=state: prints its signal mask, whether it leads its own process
//     group, its open descriptors, its standard input and its parent-death
//     signal, then exits 0.
//   --mode=parent: starts a copy of itself that waits to be killed, prints
//     that copy's pid, then waits until it is killed itself.
//   anything else: reports "<pid> <args...>" to the FIFO "<own path>.report"
//     when one exists, then waits until it is killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "utility/process/child.h"

namespace {

int Print(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
  std::fflush(stdout);
  std::fprintf(stderr, "err\n");
  return 0;
}

int BigLine(int argc, char** argv) {
  size_t n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  std::string line(n, 'x');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::printf("\nafter\n");
  std::fprintf(stderr, "bigline done\n");
  return 0;
}

int State() {
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  std::printf("blocked %d\n",
              sigismember(&mask, SIGTERM) || sigismember(&mask, SIGINT));
  std::printf("leader %d\n", getpgrp() == getpid());
  std::string fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds += e.path().filename().string() + " ";
  }
  std::printf("fds %s\n", fds.c_str());
  char target[256] = {};
  ssize_t n = readlink("/proc/self/fd/0", target, sizeof target - 1);
  std::printf("stdin %s\n", n > 0 ? target : "?");
  int death = 0;
  prctl(PR_GET_PDEATHSIG, &death);
  std::printf("pdeathsig %d\n", death);
  return 0;
}

int Parent() {
  auto child = vek::process::Spawn(
      {std::filesystem::read_symlink("/proc/self/exe").string(), {}});
  if (!child) return 1;
  std::printf("%d\n", (*child)->Pid());
  std::fflush(stdout);
  for (;;) pause();
}

int WaitForKill(int argc, char** argv) {
  std::string report =
      std::filesystem::read_symlink("/proc/self/exe").string() + ".report";
  if (std::filesystem::is_fifo(report)) {
    int fd = open(report.c_str(), O_WRONLY);
    if (fd >= 0) {
      std::string line = std::to_string(getpid());
      for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
      line += "\n";
      (void)!write(fd, line.data(), line.size());
      close(fd);
    }
  }
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--mode=print") return Print(argc, argv);
  if (mode == "--mode=bigline") return BigLine(argc, argv);
  if (mode == "--mode=exit") return argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "--mode=state") return State();
  if (mode == "--mode=parent") return Parent();
  return WaitForKill(argc, argv);
}
