#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/utils/callbacks/callback_registry.h"

namespace vek {
namespace {

// Invariant: while writers register, replace and remove their own keys,
// every walk sees the key that nobody removes exactly once, and nothing a
// walk holds is freed under it (ThreadSanitizer and AddressSanitizer check
// the latter).
TEST(CallbackRegistryConcurrencyTest, WalksDuringChangesSeeTheStableKeyOnce) {
  using Fn = std::function<void(int&)>;
  CallbackRegistry<Fn> r;
  r.Register("stable", [](int& n) { ++n; });
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      const std::string key = "w" + std::to_string(t);
      for (int i = 0; !stop.load(); ++i) {
        auto payload = std::make_shared<std::string>(std::to_string(i));
        r.Register(key, [payload](int&) { (void)payload->size(); });
        if (i % 3 == 0) r.Remove(key);
      }
    });
  }
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        int stable_calls = 0;
        auto snapshot = r.Snapshot();
        for (const auto& [key, fn] : *snapshot) {
          if (key == "stable") {
            fn(stable_calls);
          } else {
            int ignored = 0;
            fn(ignored);
          }
        }
        if (stable_calls != 1) bad.fetch_add(1);
        int via_call_each = 0;
        r.CallEach(via_call_each);
        if (via_call_each != 1) bad.fetch_add(1);
      }
    });
  }
  for (auto& th : readers) th.join();
  stop.store(true);
  for (auto& th : writers) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vek
