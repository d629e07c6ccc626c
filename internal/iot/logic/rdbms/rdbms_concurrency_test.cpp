#include <thread>

#include "internal/iot/logic/rdbms/testing_env.h"

namespace vek::iot::rdbms {
namespace {

using testing::RdbmsTest;

// Invariant: field-path updates of one shadow from many threads never lose
// each other's fields (each update reads and writes in one transaction).
TEST_F(RdbmsTest, ConcurrentFieldUpdatesKeepEveryField) {
  ASSERT_TRUE(rdbms_->UpdateDeviceReported(
      ctx_, {{"u1", "n", Json{{"base", 1}}, Json(), 1}}));
  constexpr int kThreads = 6;
  constexpr int kUpdates = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kUpdates; ++i) {
        Json fields{{"f.t" + std::to_string(t) + "_" + std::to_string(i), i}};
        Status s = rdbms_->BatchUpdateDeviceSameDesiredFields(Context(), {"u1"},
                                                              "n", fields);
        if (!s) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto r = rdbms_->QueryDeviceSomeShadows(ctx_, {"u1"}, {"n"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  Json desired = Json::parse((*r)[0].desired);
  EXPECT_EQ(desired["base"], 1);
  EXPECT_EQ(desired["f"].size(), static_cast<size_t>(kThreads * kUpdates));
}

}  // namespace
}  // namespace vek::iot::rdbms
