#include "common/utils/unique_id/unique_id.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace vek::utils {
namespace {

// Invariant: every id has 32 characters of [0-9a-z] and no two ids drawn in
// any threads repeat.
TEST(UniqueIdTest, ShapeAndNoRepeatsAcrossThreads) {
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(NewUniqueId());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& ids : got) {
    for (const auto& id : ids) {
      ASSERT_EQ(id.size(), kUniqueIdLength);
      ASSERT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"),
                std::string::npos)
          << id;
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace vek::utils
