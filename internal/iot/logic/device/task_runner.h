// How the device components start their background tasks (table and row
// writes that must not make a report wait for the database), and how those
// tasks wait between retries.
#pragma once

#include <chrono>
#include <functional>

namespace vek::iot::device {

// Starts `task` somewhere; must not run it under a lock of the caller. Tests
// pass an inline or capturing runner.
using TaskRunner = std::function<void(std::function<void()>)>;

// Submits to the process-wide task pool (DefaultTaskPool()).
TaskRunner DefaultTaskRunner();

// Waits `d` unless the process stops first; true when it stopped.
using StopAwareSleeper = std::function<bool(std::chrono::milliseconds)>;
// Waits on the process stop (WaitForStop).
StopAwareSleeper DefaultStopAwareSleeper();

}  // namespace vek::iot::device
