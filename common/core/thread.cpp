#include "common/core/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>

#include "common/core/error.h"
#include "common/core/log.h"

namespace vek {

bool RunGuarded(std::string_view what, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const PanicError& e) {
    VLOG_ERROR("{}: panic: {}", what, e.what());
  } catch (const std::exception& e) {
    VLOG_ERROR("{}: exception: {}", what, e.what());
  } catch (...) {
    VLOG_ERROR("{}: unknown exception", what);
  }
  return false;
}

void GoGuarded(std::string what, std::function<void()> fn) {
  std::thread([what = std::move(what), fn = std::move(fn)] {
    RunGuarded(what, fn);
  }).detach();
}

namespace {

bool SetBatchClass() {
  sched_param param{};
  param.sched_priority = 0;
  return pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) == 0;
}

}  // namespace

bool MarkBackgroundThread(int nice) {
  if (!SetBatchClass()) return false;
  if (nice <= 0) return true;
  // On Linux the nice value belongs to the thread named by its id; it is
  // raised from where the thread stands (a console started under nice keeps
  // the difference).
  const auto tid = static_cast<id_t>(gettid());
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, tid);
  if (now == -1 && errno != 0) return false;
  return setpriority(PRIO_PROCESS, tid, std::min(19, now + nice)) == 0;
}

bool MarkIoThread() { return SetBatchClass(); }

}  // namespace vek
