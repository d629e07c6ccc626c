#include "internal/iot/logic/device/task_runner.h"

#include <utility>

#include "common/utils/executor/task_pool.h"

namespace vek::iot::device {

TaskRunner DefaultTaskRunner() {
  return [](std::function<void()> task) {
    DefaultTaskPool().Submit(std::move(task));
  };
}

}  // namespace vek::iot::device
