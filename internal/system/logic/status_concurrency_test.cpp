#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/cache/adapter_memory.h"
#include "internal/system/logic/status.h"

namespace vek::system {
namespace {

// Invariant: while the keepalive task runs on its own thread, every reader
// sees either 0 (before the first pass) or the one start time, never
// anything else, and the task ends when its wait says so.
TEST(StatusConcurrencyTest, ReadersSeeOnlyTheStartTimeWhileTheTaskRuns) {
  FakeClock clock;
  auto mem = cache::AdapterMemory::Create(clock, false);
  auto status = std::make_shared<sStatus>(cache::Cache(mem), clock);
  const int64_t start = status->start_time();

  // Shared with the task, which may still be leaving its wait when the test
  // ends.
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int passes = 0;
  };
  auto sync = std::make_shared<Sync>();
  status->Start(Context(), [sync, &clock, mem](std::chrono::milliseconds) {
    clock.Advance(std::chrono::seconds(1));
    mem->SweepOnce();
    if (++sync->passes < 200) return false;
    std::lock_guard l(sync->mu);
    sync->done = true;
    sync->cv.notify_all();
    return true;
  });

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto r = status->LoadStartTime(Context());
        if (!r || (r->time != 0 && r->time != start)) bad.fetch_add(1);
      }
    });
  }
  {
    std::unique_lock l(sync->mu);
    sync->cv.wait(l, [&] { return sync->done; });
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(status->LoadStartTime(Context())->time, start);
}

}  // namespace
}  // namespace vek::system
