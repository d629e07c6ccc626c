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
// interrupting one of them. It still gets its share of the CPU, unless
// `nice` lowers its weight as well, by that many nice steps (at most to 19):
// five steps leave about a third of the weight. A thread cannot raise its
// weight again without privileges, so only threads of their own purpose take
// a nice value. False when the system refused a setting (the scheduling
// class is set first; a refused nice value leaves the weight as it was).
bool MarkBackgroundThread(int nice = 0);

// Marks the calling socket thread (a loop that reads or serves connections)
// so that waking up for the few bytes that just arrived does not preempt a
// running thread (SCHED_BATCH, weight unchanged). On a busy machine the
// thread then runs when the running one waits or its time slice ends, and
// finds more to read at once: far fewer context switches for the workers
// the data is for, at the cost of at most a slice of delay. On an idle CPU
// it runs at once as before. False when the system refused the class.
bool MarkIoThread();

}  // namespace vek
