// How the device components start their background tasks (table and row
// writes that must not make a report wait for the database).
#pragma once

#include <functional>

namespace vek::iot::device {

// Starts `task` somewhere; must not run it under a lock of the caller. Tests
// pass an inline or capturing runner.
using TaskRunner = std::function<void(std::function<void()>)>;

// Submits to the process-wide task pool (DefaultTaskPool()).
TaskRunner DefaultTaskRunner();

}  // namespace vek::iot::device
