#include "internal/iot/logic/device/task_runner.h"

#include <utility>

#include "common/core/stop.h"
#include "common/utils/executor/task_pool.h"

namespace vek::iot::device {

TaskRunner DefaultTaskRunner() {
  return [](std::function<void()> task) {
    DefaultTaskPool().Submit(std::move(task));
  };
}

StopAwareSleeper DefaultStopAwareSleeper() {
  return [](std::chrono::milliseconds d) { return WaitForStop(d); };
}

}  // namespace vek::iot::device
