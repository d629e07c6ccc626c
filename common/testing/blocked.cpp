#include "common/testing/blocked.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace vek::testing {

pid_t ThisThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool InFutexWait(pid_t tid) {
  // The first field is the number of the system call the thread is blocked
  // in, "running" when it is not in one.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string nr;
  return static_cast<bool>(in >> nr) && nr == std::to_string(SYS_futex);
}

void WaitUntilInFutexWait(pid_t tid) {
  while (!InFutexWait(tid)) std::this_thread::yield();
}

}  // namespace vek::testing
