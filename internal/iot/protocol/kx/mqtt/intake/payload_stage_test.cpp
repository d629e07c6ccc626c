// Invariant of these tests: every payload pushed before a Stop is handled
// exactly once unless the Stop discarded it, a newer payload of its key
// superseded it or a full lane refused it; each key's payloads in the order
// of their pushes, one at a time, on the stage's own thread; a push never
// waits, and the stage never holds more than its limits.
#include "internal/iot/protocol/kx/mqtt/intake/payload_stage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/core/clock.h"
#include "common/core/error.h"
#include "common/testing/log_capture.h"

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

PayloadStage::Limits PerKey(size_t n) {
  PayloadStage::Limits limits;
  limits.per_key = n;
  return limits;
}

TEST(PayloadStageTest, HandlesEveryPayloadInOrderOnItsOwnThread) {
  Recorder rec;
  PayloadStage stage(
      "test", [&](const Context&, std::string_view p) { rec.Handle(p); },
      PerKey(5000));
  std::vector<std::string> want;
  for (int i = 0; i < 5000; ++i) {
    want.push_back(std::to_string(i));
    ASSERT_TRUE(stage.Push(Context(), 1, want.back()));
  }
  EXPECT_EQ(rec.WaitFor(want.size()), want);
  for (std::thread::id t : rec.Threads()) {
    ASSERT_EQ(t, rec.Threads()[0]);
    ASSERT_NE(t, std::this_thread::get_id());
  }
}

TEST(PayloadStageTest, ANewerPayloadSupersedesTheOldestOfItsKey) {
  vek::testing::ScopedLogCapture log;
  FakeClock clock;
  Recorder rec;
  PayloadStage stage(
      "test", [&](const Context&, std::string_view p) { rec.Handle(p); },
      PerKey(4), clock);
  rec.Hold("a");
  ASSERT_TRUE(stage.Push(Context(), 7, "a"));
  rec.WaitFor(1);  // "a" is in progress, nothing waits
  // The pushes return at once: the oldest waiting one of the key goes.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(stage.Push(Context(), 7, "p" + std::to_string(i)));
  }
  const PayloadStage::Counts c = stage.counts();
  EXPECT_EQ(c.payloads, 4u);
  EXPECT_EQ(c.most_per_key, 4u);
  EXPECT_EQ(c.superseded, 16);
  EXPECT_EQ(c.refused, 0);
  rec.Release("a");
  EXPECT_EQ(rec.WaitFor(5),
            (std::vector<std::string>{"a", "p16", "p17", "p18", "p19"}));
  // One line within the second, the rest counted for its summary.
  const std::string text = log.Text();
  const std::string line =
      "warning test: an older payload of 0x7 superseded by a newer one, "
      "dropped "
      "(1 so far)";
  EXPECT_TRUE(log.HasLine(line)) << text;
  EXPECT_EQ(text.find("superseded"), text.rfind("superseded")) << text;
}

TEST(PayloadStageTest, FullLanesRefuseWithServerBusyAndNeverWait) {
  vek::testing::ScopedLogCapture log;
  FakeClock clock;
  Recorder rec;
  PayloadStage::Limits limits;
  limits.per_key = 2;
  limits.max_keys = 1;
  limits.max_new_keys = 2;
  limits.max_bytes = 1000;
  limits.max_new_bytes = 3 * PayloadStage::kItemCost + 10;
  PayloadStage stage(
      "test", [&](const Context&, std::string_view p) { rec.Handle(p); },
      limits, clock, [](uint64_t key) { return "key" + std::to_string(key); });
  // Key 1 and key 2 become known.
  ASSERT_TRUE(stage.Push(Context(), 1, "k1"));
  ASSERT_TRUE(stage.Push(Context(), 2, "k2"));
  rec.WaitFor(2);
  rec.Hold("a");
  ASSERT_TRUE(stage.Push(Context(), 3, "a"));
  rec.WaitFor(3);  // "a" holds the thread

  const struct {
    const char* name;
    uint64_t key;
    std::string payload;
    bool ok;
  } cases[] = {
      {"a newcomer", 10, "n10", true},
      {"a second newcomer", 11, "n11", true},
      {"a third newcomer: its lane is full", 12, "n12", false},
      {"a newcomer already waiting", 10, "m10", true},
      {"past the newcomers' bytes", 11, "0123456789ab", false},
      {"a known key", 1, "k1b", true},
      {"a second known key: its lane is full", 2, "k2b", false},
      {"the known key again", 1, "k1c", true},
      {"the known key superseding its oldest", 1, "k1d", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = stage.Push(Context(), c.key, c.payload);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!c.ok) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().code, Code::kServerBusy);
    }
  }
  const PayloadStage::Counts c = stage.counts();
  EXPECT_EQ(c.keys, 1u);
  EXPECT_EQ(c.new_keys, 2u);
  EXPECT_EQ(c.payloads, 5u);  // k1c k1d, n10 m10, n11
  EXPECT_EQ(c.new_bytes, 3 * PayloadStage::kItemCost + 9);
  EXPECT_LE(c.new_bytes, limits.max_new_bytes);
  EXPECT_EQ(c.refused, 3);
  EXPECT_EQ(c.superseded, 1);
  EXPECT_TRUE(
      log.HasLine("warning test: a payload of key12 refused, 2 new keys "
                  "waiting (1 so far)"))
      << log.Text();

  rec.Release("a");
  // The lanes take turns, known first after a newcomer's turn.
  EXPECT_EQ(rec.WaitFor(8),
            (std::vector<std::string>{"k1", "k2", "a", "k1c", "n10", "k1d",
                                      "n11", "m10"}));
}

TEST(PayloadStageTest, StopWaitsForThePayloadInProgressAndDiscardsTheRest) {
  Recorder rec;
  PayloadStage stage(
      "test", [&](const Context&, std::string_view p) { rec.Handle(p); },
      PerKey(4));
  rec.Hold("a");
  ASSERT_TRUE(stage.Push(Context(), 1, "a"));
  rec.WaitFor(1);
  ASSERT_TRUE(stage.Push(Context(), 1, "b"));
  ASSERT_TRUE(stage.Push(Context(), 1, "c"));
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
  ASSERT_TRUE(stage.Push(Context(), 1, "e"));
  EXPECT_EQ(rec.WaitFor(2), (std::vector<std::string>{"a", "e"}));
  const std::vector<std::thread::id> threads = rec.Threads();
  EXPECT_NE(threads[1], std::this_thread::get_id());
}

TEST(PayloadStageTest, TheHandlerMayPushAndAFailureEndsOnlyItsPayload) {
  Recorder rec;
  PayloadStage* self = nullptr;
  PayloadStage stage(
      "test",
      [&](const Context&, std::string_view p) {
        rec.Handle(p);
        if (p == "a") {
          // On the stage's own thread, past the bound of one per key.
          EXPECT_TRUE(self->Push(Context(), 2, "b"));
          EXPECT_TRUE(self->Push(Context(), 3, "c"));
          EXPECT_TRUE(self->Push(Context(), 4, "boom"));
        }
        if (p == "boom") Panicf("boom");
      },
      PerKey(1));
  self = &stage;
  ASSERT_TRUE(stage.Push(Context(), 1, "a"));
  rec.WaitFor(4);
  ASSERT_TRUE(stage.Push(Context(), 5, "after"));
  EXPECT_EQ(rec.WaitFor(5),
            (std::vector<std::string>{"a", "b", "c", "boom", "after"}));
}

TEST(PayloadStageTest, ManyPushersKeepEachPushersOrder) {
  Recorder rec;
  constexpr int kPushers = 4;
  constexpr int kEach = 1000;
  PayloadStage stage(
      "test", [&](const Context&, std::string_view p) { rec.Handle(p); },
      PerKey(kEach));
  std::vector<std::thread> pushers;
  for (int t = 0; t < kPushers; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(stage.Push(Context(), static_cast<uint64_t>(t),
                               std::to_string(t) + ":" + std::to_string(i)));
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

TEST(PayloadStageTest, KeysTakeTurnsAndKnownKeysGoInTurnWithNewcomers) {
  Recorder rec;
  PayloadStage stage(
      "test", [&](const Context&, std::string_view p) { rec.Handle(p); },
      PerKey(100));
  ASSERT_TRUE(stage.Push(Context(), 1, "real"));
  rec.WaitFor(1);  // key 1 is known now
  rec.Hold("hold");
  ASSERT_TRUE(stage.Push(Context(), 2, "hold"));
  rec.WaitFor(2);
  // Behind the held one: a flood of one known key, a flood of newcomers,
  // then the real key's positions.
  ASSERT_TRUE(stage.Push(Context(), 2, "f0"));
  ASSERT_TRUE(stage.Push(Context(), 2, "f1"));
  ASSERT_TRUE(stage.Push(Context(), 2, "f2"));
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(stage.Push(Context(), 100 + i, "n" + std::to_string(i)));
  }
  ASSERT_TRUE(stage.Push(Context(), 1, "r0"));
  ASSERT_TRUE(stage.Push(Context(), 1, "r1"));
  rec.Release("hold");
  // In arrival order the real key's would come last.
  EXPECT_EQ(rec.WaitFor(13), (std::vector<std::string>{
                                 "real", "hold", "f0", "n0", "r0", "n1", "f1",
                                 "n2", "r1", "n3", "f2", "n4", "n5"}));
}

// Invariant: with pushers on shared and own keys and small limits, every
// payload is handled, superseded or refused, exactly one of them; each key's
// handled payloads come in the order of their pushes; and the stage never
// holds more than its limits.
TEST(PayloadStageTest, ConcurrentPushersWithinTheLimits) {
  PayloadStage::Limits limits;
  limits.per_key = 3;
  limits.max_keys = 6;
  limits.max_new_keys = 4;
  limits.max_bytes = 40 * PayloadStage::kItemCost;
  limits.max_new_bytes = 10 * PayloadStage::kItemCost;
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::vector<int>> handled;  // guarded by mu
  size_t count = 0;                              // guarded by mu
  PayloadStage stage(
      "test",
      [&](const Context&, std::string_view p) {
        const size_t colon = p.find(':');
        const uint64_t key = std::stoull(std::string(p.substr(0, colon)));
        const int seq = std::stoi(std::string(p.substr(colon + 1)));
        std::lock_guard lock(mu);
        handled[key].push_back(seq);
        ++count;
        cv.notify_all();
      },
      limits);
  constexpr int kPushers = 4;
  constexpr int kEach = 2000;
  std::atomic<int64_t> refused{0};
  std::atomic<bool> over{false};
  std::vector<std::thread> pushers;
  for (int t = 0; t < kPushers; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every other payload on the pusher's own key, the rest on seven
        // more of its own in turn (a key's order is one pusher's order).
        const uint64_t named =
            i % 2 == 0 ? static_cast<uint64_t>(t)
                       : static_cast<uint64_t>(100 + (i % 7) * 10 + t);
        Status st = stage.Push(Context(), named,
                               std::to_string(named) + ":" + std::to_string(i));
        if (!st) {
          EXPECT_EQ(st.error().code, Code::kServerBusy);
          ++refused;
        }
        const PayloadStage::Counts c = stage.counts();
        if (c.most_per_key > limits.per_key || c.keys > limits.max_keys ||
            c.new_keys > limits.max_new_keys || c.bytes > limits.max_bytes ||
            c.new_bytes > limits.max_new_bytes) {
          over = true;
        }
      }
    });
  }
  for (auto& p : pushers) p.join();
  EXPECT_FALSE(over.load());
  const PayloadStage::Counts c = stage.counts();
  EXPECT_EQ(c.refused, refused.load());
  const size_t want =
      static_cast<size_t>(kPushers * kEach - c.refused - c.superseded);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return count >= want; }));
  EXPECT_EQ(count, want);
  for (const auto& [key, seqs] : handled) {
    for (size_t i = 1; i < seqs.size(); ++i) {
      ASSERT_LT(seqs[i - 1], seqs[i]) << key;
    }
  }
}

}  // namespace
}  // namespace vek::iot::kx::intake
