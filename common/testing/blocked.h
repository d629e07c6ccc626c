// Test support: tells whether a thread is blocked in the kernel waiting on
// a futex (a mutex, a condition variable, a future, a join), so that a test
// can wait for that state itself instead of sleeping long enough for it.
// Linux only (reads /proc/self/task/<tid>/syscall).
#pragma once

#include <sys/types.h>

namespace vek::testing {

// The kernel id of the calling thread.
pid_t ThisThreadId();

// True while thread `tid` of this process is inside a futex wait.
bool InFutexWait(pid_t tid);

// Yields until thread `tid` is inside a futex wait. A thread that never
// blocks keeps the caller waiting: the test's time-out reports it.
void WaitUntilInFutexWait(pid_t tid);

}  // namespace vek::testing
