/*
 * Binds both runners to the process-wide task pool.
 */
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

DelayRunner DefaultDelayRunner() {
  return [](std::chrono::milliseconds d, std::function<void()> task) {
    // Checked before queueing and again when the delay ends, because a stop may be requested while
    // the task waits.
    if (StopRequested()) return;
    DefaultTaskPool().RunAfter(d, [task = std::move(task)] {
      if (!StopRequested()) task();
    });
  };
}

}  // namespace vek::iot::device
