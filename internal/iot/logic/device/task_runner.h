// How the device components start their background tasks (table and row
// writes that must not make a report wait for the database), and how those
// tasks wait between retries: a retry is a new task run when due, never a
// thread that sleeps (see common/utils/executor/task_pool.h).
#pragma once

#include <chrono>
#include <functional>

namespace vek::iot::device {

// Starts `task` somewhere; must not run it under a lock of the caller. Tests
// pass an inline or capturing runner.
using TaskRunner = std::function<void(std::function<void()>)>;

// Submits to the process-wide task pool (DefaultTaskPool()).
TaskRunner DefaultTaskRunner();

// Starts `task` once `d` has passed, unless the process stops first: then
// the task is dropped (a retry never runs after the stop). Tests pass a
// runner that records the pause.
using DelayRunner =
    std::function<void(std::chrono::milliseconds, std::function<void()>)>;
// The process-wide pool's delay queue (DefaultTaskPool().RunAfter), on the
// system clock.
DelayRunner DefaultDelayRunner();

}  // namespace vek::iot::device
