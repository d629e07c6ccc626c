// Invariant of these tests: every payload pushed before a Stop is handled
// exactly once unless the Stop discarded it, in the order of the pushes, one
// at a time, on the stage's own thread; a pusher never finds more than the
// bound waiting.
#include "internal/iot/protocol/kx/mqtt/intake/payload_stage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/core/error.h"

namespace vek::iot::kx::intake {
namespace {

using namespace std::chrono_literals;

// What the handler saw, and a gate that holds it before the payloads named.
class Recorder {
 public:
  void Handle(std::string_view payload) {
    std::unique_lock lock(mu_);
    seen_.emplace_back(payload);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_.contains(std::string(payload)); });
  }
  void Hold(const std::string& p) {
    std::lock_guard lock(mu_);
    held_.insert(p);
  }
  void Release(const std::string& p) {
    std::lock_guard lock(mu_);
    held_.erase(p);
    changed_.notify_all();
  }
  // Waits (at most 30 s) until `n` payloads have been handled.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 30s, [&] { return seen_.size() >= n; });
    return seen_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
  std::vector<std::thread::id> threads_;
  std::set<std::string> held_;
};

// Polls `cond` (at most 30 s): for states that no callback announces.
template <typename Cond>
bool Eventually(Cond cond) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(PayloadStageTest, HandlesEveryPayloadInOrderOnItsOwnThread) {
  Recorder rec;
  PayloadStage stage(
      "test", [&](const Context&, std::string_view p) { rec.Handle(p); }, 8);
  std::vector<std::string> want;
  for (int i = 0; i < 5000; ++i) {
    want.push_back(std::to_string(i));
    stage.Push(Context(), want.back());
  }
  EXPECT_EQ(rec.WaitFor(want.size()), want);
  for (std::thread::id t : rec.Threads()) {
    ASSERT_EQ(t, rec.Threads()[0]);
    ASSERT_NE(t, std::this_thread::get_id());
  }
}

TEST(PayloadStageTest, APushWaitsForRoomAndNothingIsLost) {
  Recorder rec;
  PayloadStage stage(
      "test", [&](const Context&, std::string_view p) { rec.Handle(p); }, 2);
  rec.Hold("a");
  stage.Push(Context(), "a");
  rec.WaitFor(1);  // "a" is in progress, nothing waits
  stage.Push(Context(), "b");
  stage.Push(Context(), "c");
  EXPECT_EQ(stage.waiting(), 2u);
  std::thread pusher([&] { stage.Push(Context(), "d"); });
  EXPECT_TRUE(Eventually([&] { return stage.push_waiting(); }));
  EXPECT_EQ(stage.waiting(), 2u);
  rec.Release("a");
  pusher.join();
  EXPECT_EQ(rec.WaitFor(4), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(PayloadStageTest, StopWaitsForThePayloadInProgressAndDiscardsTheRest) {
  Recorder rec;
  PayloadStage stage(
      "test", [&](const Context&, std::string_view p) { rec.Handle(p); }, 4);
  rec.Hold("a");
  stage.Push(Context(), "a");
  rec.WaitFor(1);
  stage.Push(Context(), "b");
  stage.Push(Context(), "c");
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stage.Stop();
    stopped = true;
  });
  EXPECT_TRUE(Eventually([&] { return stage.waiting() == 0; }));
  EXPECT_FALSE(stopped.load());  // "a" still runs
  rec.Release("a");
  stopper.join();
  stage.Stop();  // idempotent
  // A push after the Stop starts a new thread.
  stage.Push(Context(), "e");
  EXPECT_EQ(rec.WaitFor(2), (std::vector<std::string>{"a", "e"}));
  const std::vector<std::thread::id> threads = rec.Threads();
  EXPECT_NE(threads[1], std::this_thread::get_id());
}

TEST(PayloadStageTest,
     TheHandlerMayPushPastTheBoundAndAFailureEndsOnlyItsPayload) {
  Recorder rec;
  PayloadStage* self = nullptr;
  PayloadStage stage(
      "test",
      [&](const Context&, std::string_view p) {
        rec.Handle(p);
        if (p == "a") {
          // On the stage's own thread a full queue must not wait.
          self->Push(Context(), "b");
          self->Push(Context(), "c");
          self->Push(Context(), "boom");
        }
        if (p == "boom") Panicf("boom");
      },
      1);
  self = &stage;
  stage.Push(Context(), "a");
  rec.WaitFor(4);
  stage.Push(Context(), "after");
  EXPECT_EQ(rec.WaitFor(5),
            (std::vector<std::string>{"a", "b", "c", "boom", "after"}));
}

TEST(PayloadStageTest, ManyPushersKeepEachPushersOrder) {
  Recorder rec;
  PayloadStage stage(
      "test", [&](const Context&, std::string_view p) { rec.Handle(p); }, 16);
  constexpr int kPushers = 4;
  constexpr int kEach = 1000;
  std::vector<std::thread> pushers;
  for (int t = 0; t < kPushers; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        stage.Push(Context(), std::to_string(t) + ":" + std::to_string(i));
      }
    });
  }
  for (auto& p : pushers) p.join();
  const std::vector<std::string> seen = rec.WaitFor(kPushers * kEach);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kPushers * kEach));
  std::vector<int> next(kPushers, 0);
  for (const std::string& s : seen) {
    const int t = std::stoi(s.substr(0, s.find(':')));
    ASSERT_EQ(s, std::to_string(t) + ":" + std::to_string(next[t]));
    ++next[t];
  }
}

}  // namespace
}  // namespace vek::iot::kx::intake
