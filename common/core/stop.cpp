/*
 * Keeps one process-wide stop flag behind a mutex, with a condition variable for waiters and a
 * list of callbacks. A detached thread turns SIGINT or SIGTERM into the same request that code can
 * make directly. The first request raises the flag, which is not lowered again; later ones return
 * at once.
 */
#include "common/core/stop.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/core/log.h"
#include "common/core/thread.h"

namespace vek {
namespace {

struct StopState {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;                          // guarded by mu
  std::vector<std::function<void()>> callbacks;  // guarded by mu
  std::once_flag signals_once;
};

StopState& State() {
  static StopState* s =
      new StopState();  // never destroyed: threads may use it at exit
  return *s;
}

}  // namespace

void InstallStopSignals() {
  std::call_once(State().signals_once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Block before the thread starts: it inherits this mask, and sigwait needs the signals
    // blocked, or their default action would end the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      RunGuarded("stop signals", [&] {
        for (;;) {
          int sig = 0;
          if (sigwait(&set, &sig) != 0) continue;
          VLOG_INFO("signal {} received, stopping", sig);
          RequestStop();
        }
      });
    }).detach();
  });
}

void RequestStop() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(State().mu);
    if (State().stopped) return;
    State().stopped = true;
    // Taken under the lock that raises the flag: OnStop either gets its callback into this list or
    // sees the flag and runs it itself, so none is lost or run twice.
    callbacks.swap(State().callbacks);
  }
  State().cv.notify_all();
  for (auto& fn : callbacks) RunGuarded("stop callback", fn);
}

bool StopRequested() {
  std::lock_guard lock(State().mu);
  return State().stopped;
}

bool WaitForStop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(State().mu);
  return State().cv.wait_for(lock, timeout, [] { return State().stopped; });
}

void WaitForStop() {
  std::unique_lock lock(State().mu);
  State().cv.wait(lock, [] { return State().stopped; });
}

void OnStop(std::function<void()> fn) {
  {
    std::lock_guard lock(State().mu);
    if (!State().stopped) {
      State().callbacks.push_back(std::move(fn));
      return;
    }
  }
  RunGuarded("stop callback", fn);
}

}  // namespace vek
