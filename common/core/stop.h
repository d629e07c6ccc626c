// The process-wide stop source: SIGINT and SIGTERM request a stop, and retry
// loops, servers and the start-up wait on it. Thread-safe.
#pragma once

#include <chrono>
#include <functional>

namespace vek {

// Blocks SIGINT and SIGTERM in the calling thread (call it in main before any
// thread starts, so every thread inherits the mask) and starts one thread that
// waits for them and requests a stop. Idempotent.
void InstallStopSignals();

// Requests a stop: wakes every waiter and runs the stop callbacks once.
void RequestStop();
bool StopRequested();

// Waits up to `timeout` for a stop; true when a stop was requested.
bool WaitForStop(std::chrono::milliseconds timeout);
// Waits without limit for a stop.
void WaitForStop();

// Runs `fn` once when a stop is requested (at once when it already was).
// Callbacks run on the requesting thread, outside any lock.
void OnStop(std::function<void()> fn);

}  // namespace vek
