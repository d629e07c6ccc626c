#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/iot/consts/param_checkers.h"

namespace vek::iot::consts {
namespace {

// Invariant: request handlers share the table and its checkers without a
// lock; threads that race the table's first use and then validate at once
// all get the table's one answer for every document, and nothing they are
// handed is shared between them.
TEST(ParamCheckersConcurrencyTest, FirstUseAndValidationFromManyThreads) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        Json net = {{"enableStaticIp", true},
                    {"ip", "10.0." + std::to_string(t) + ".2"},
                    {"subnetMask", "255.255.0.0"},
                    {"gateway", "10.0.0.1"},
                    {"mac", ""}};
        Result<Json> ok = (*FindParamChecker("NetParam"))("NetParam", net);
        if (!ok || (*ok)["mac"] != "000000000000") ++wrong;
        Result<Json> bad = (*FindParamChecker("GatewayUwbParam"))(
            "GatewayUwbParam", Json{{"chan", 6 + i % 2}});
        if (bad) ++wrong;
        if (FindParamChecker("GatewayParam") != nullptr) ++wrong;
      }
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vek::iot::consts
