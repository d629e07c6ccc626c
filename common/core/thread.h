// Thread entry helpers: an exception escaping a thread must never end the
// process, so every thread entry runs its body through RunGuarded.
#pragma once

#include <functional>
#include <string_view>
#include <thread>
#include <utility>

namespace vek {

// Runs `fn`, catching and logging anything it throws (PanicError included).
// Returns false when `fn` threw.
bool RunGuarded(std::string_view what, const std::function<void()>& fn);

// Starts a detached thread that runs `fn` guarded.
void GoGuarded(std::string what, std::function<void()> fn);

// Marks the calling thread as background work for the scheduler
// (SCHED_BATCH): when it wakes up it does not preempt a running thread, so a
// worker that drains what the hot paths queued runs in their gaps instead of
// interrupting one of them. It still gets its share of the CPU. False when
// the system refused (the thread then stays as it was).
bool MarkBackgroundThread();

}  // namespace vek
