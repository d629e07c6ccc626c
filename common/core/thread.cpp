#include "common/core/thread.h"

#include <pthread.h>
#include <sched.h>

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

bool MarkBackgroundThread() {
  sched_param param{};
  param.sched_priority = 0;
  return pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) == 0;
}

}  // namespace vek
