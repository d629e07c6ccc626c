#include "common/utils/executor/admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace vek::utils {
namespace {

using namespace std::chrono_literals;

AdmissionLimits Limits(int64_t bytes, int jobs, int waiting = 4) {
  return {.memory_bytes = bytes,
          .max_jobs = jobs,
          .max_waiting = waiting,
          .max_wait = 10s};
}

// Lets `n` callers queue before the test moves on.
void AwaitWaiting(const AdmissionGate& gate, int n) {
  while (gate.Stats().waiting < n) std::this_thread::yield();
}

TEST(AdmissionGateTest, RefusesWhatCanNeverFitOrCannotQueue) {
  FakeClock clock;
  AdmissionGate gate(Limits(100 << 20, 1, 0), clock);
  auto too_large = gate.Acquire((100 << 20) + 1, "image");
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().code, Code::kInvalidParameter);
  EXPECT_EQ(too_large.error().message,
            "image too large: needs 101 MiB, the budget is 100 MiB");

  auto first = gate.Acquire(10, "image");
  ASSERT_TRUE(first);
  // The one job slot is taken and no caller may wait.
  auto second = gate.Acquire(10, "image");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, Code::kServerBusy);
  EXPECT_EQ(gate.Stats().refused, 2);
  first->Release();
  EXPECT_TRUE(gate.Acquire(100 << 20, "image"));
  EXPECT_EQ(gate.Stats().bytes_in_use, 0);
}

// A caller that would fit waits behind an earlier one that does not.
TEST(AdmissionGateTest, WaitersAreAdmittedInArrivalOrder) {
  FakeClock clock;
  AdmissionGate gate(Limits(100, 4), clock);
  auto a = gate.Acquire(60, "job");
  ASSERT_TRUE(a);
  std::optional<Admission> held_b, held_c;
  const auto waiter = [&gate](int64_t bytes, std::optional<Admission>& into) {
    return std::thread([&gate, bytes, &into] {
      auto r = gate.Acquire(bytes, "job");
      if (r) into = std::move(*r);
    });
  };
  std::thread b = waiter(50, held_b);
  AwaitWaiting(gate, 1);
  // C would fit beside A, but B came first: both wait.
  std::thread c = waiter(10, held_c);
  AwaitWaiting(gate, 2);
  EXPECT_EQ(gate.Stats().bytes_in_use, 60);
  EXPECT_EQ(gate.Stats().admitted, 1);
  a->Release();
  b.join();
  c.join();
  ASSERT_TRUE(held_b && held_c);
  EXPECT_EQ(held_b->bytes(), 50);
  EXPECT_EQ(held_c->bytes(), 10);
  EXPECT_EQ(gate.Stats().bytes_in_use, 60);
  EXPECT_EQ(gate.Stats().peak_bytes, 60);
}

TEST(AdmissionGateTest, AWaitPastTheDeadlineIsRefusedAndHoldsNothing) {
  FakeClock clock;
  AdmissionGate gate(Limits(100, 1), clock);
  auto a = gate.Acquire(1, "image");
  ASSERT_TRUE(a);
  std::optional<Result<Admission>> late;
  std::thread b([&] { late = gate.Acquire(1, "image"); });
  AwaitWaiting(gate, 1);
  while (clock.Watches() == 0) std::this_thread::yield();
  clock.Advance(9s);
  EXPECT_EQ(gate.Stats().waiting, 1);
  clock.Advance(1s);
  b.join();
  ASSERT_FALSE(*late);
  EXPECT_EQ(late->error().code, Code::kServerBusy);
  EXPECT_EQ(late->error().message, "image: busy, try again later");
  const AdmissionStats s = gate.Stats();
  EXPECT_EQ(s.waiting, 0);
  EXPECT_EQ(s.jobs, 1);
  EXPECT_EQ(s.bytes_in_use, 1);
}

TEST(AdmissionGateTest, RetainKeepsTheOutputAndFreesTheSlot) {
  FakeClock clock;
  AdmissionGate gate(Limits(100, 1), clock);
  auto a = gate.Acquire(80, "image");
  ASSERT_TRUE(a);
  a->Retain(30);
  EXPECT_EQ(a->bytes(), 30);
  EXPECT_FALSE(a->holds_job());
  auto b = gate.Acquire(70, "image");
  ASSERT_TRUE(b);
  EXPECT_EQ(gate.Stats().bytes_in_use, 100);
  Admission moved = std::move(*a);
  EXPECT_EQ(a->bytes(), 0);
  b->Release();
  // This thread's own output can never leave while it waits: an ask that
  // fits only without it is refused at once, not after the deadline.
  auto blocked = gate.Acquire(71, "image");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, Code::kInvalidParameter);
  EXPECT_EQ(blocked.error().message,
            "image too large: needs 1 MiB beside the 1 MiB this request "
            "holds, the budget is 0 MiB");
  EXPECT_TRUE(gate.Acquire(70, "image"));
  moved.Release();
  EXPECT_TRUE(gate.Acquire(100, "image"));
  EXPECT_EQ(gate.Stats().bytes_in_use, 0);
  EXPECT_EQ(gate.Stats().jobs, 0);
}

// Invariant: whatever the callers ask for, the bytes and jobs they hold at
// any moment (counted by the callers themselves) stay within the limits, and
// every caller is either admitted or refused with a code.
TEST(AdmissionGateTest, HeldBytesAndJobsNeverPassTheLimits) {
  constexpr int64_t kBudget = 1000;
  constexpr int kJobs = 3, kThreads = 8, kRounds = 300;
  AdmissionGate gate({.memory_bytes = kBudget,
                      .max_jobs = kJobs,
                      .max_waiting = kThreads,
                      .max_wait = 1h});
  std::atomic<int64_t> held{0}, peak{0};
  std::atomic<int> jobs{0}, peak_jobs{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kRounds; ++i) {
        const int64_t want = static_cast<int64_t>(rng() % 600);
        auto a = gate.Acquire(want, "job");
        ASSERT_TRUE(a) << a.error().message;
        const int64_t now = held += want;
        const int j = ++jobs;
        int64_t p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        int pj = peak_jobs.load();
        while (j > pj && !peak_jobs.compare_exchange_weak(pj, j)) {
        }
        --jobs;
        const int64_t keep = want / 2;
        held -= want - keep;
        a->Retain(keep);
        held -= keep;
        a->Release();
        ++done;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(done.load(), kThreads * kRounds);
  EXPECT_LE(peak.load(), kBudget);
  EXPECT_LE(peak_jobs.load(), kJobs);
  const AdmissionStats s = gate.Stats();
  EXPECT_LE(s.peak_bytes, kBudget);
  EXPECT_LE(s.peak_jobs, kJobs);
  EXPECT_EQ(s.bytes_in_use, 0);
  EXPECT_EQ(s.admitted, kThreads * kRounds);
}

}  // namespace
}  // namespace vek::utils
