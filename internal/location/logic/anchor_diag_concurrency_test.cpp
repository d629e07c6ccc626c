#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/location/logic/anchor_diag.h"

namespace vek::location {
namespace {

// Invariant: a reader sees whole records only. Every record a writer stores
// has dis == rate == clock_offset, so a reader that ever sees the three
// differ has seen a torn record.
TEST(AnchorDiagStoreConcurrencyTest,
     ReadersSeeWholeRecordsWhileWritersReplace) {
  FakeClock clock;
  AnchorDiagStore store(clock);
  constexpr int kAnchors = 8;
  constexpr int kRounds = 2000;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const double v = w * kRounds + i;
        store.Put("R" + std::to_string(i % kAnchors),
                  "T" + std::to_string((i / kAnchors) % kAnchors),
                  {v, v, v, 0});
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto got = store.Get("R" + std::to_string(i % kAnchors),
                             "T" + std::to_string((i / 3) % kAnchors));
        if (got && (got->dis != got->rate || got->rate != got->clock_offset)) {
          torn = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
  for (int a = 0; a < kAnchors; ++a) {
    for (int b = 0; b < kAnchors; ++b) {
      EXPECT_TRUE(store.Get("R" + std::to_string(a), "T" + std::to_string(b)));
    }
  }
}

}  // namespace
}  // namespace vek::location
