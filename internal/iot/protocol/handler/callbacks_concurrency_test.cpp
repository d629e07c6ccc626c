#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/iot/protocol/handler/callbacks.h"

namespace vek::iot::handler {
namespace {

// Invariant: with synchronous calls registering, acknowledging and removing
// their own per-request keys on several threads while events and temporary
// event callbacks churn, every waiting call sees its own acknowledgement
// exactly once, none after removal, and the process-lifetime "event" and
// "ack" callbacks see every event and every acknowledgement exactly once.
TEST(CallbacksConcurrencyTest, RequestsEventsAndRegistrationsInterleave) {
  constexpr int kCallers = 4;
  constexpr int kRounds = 500;
  const Context ctx;
  Callbacks c;
  std::atomic<int> events{0}, acks{0}, wrong{0};
  c.RegisterCallback(ctx, "event",
                     [&](const Context&, const Json&) { events.fetch_add(1); });
  c.RegisterAckCallback(
      ctx, "ack", [&](const Context&, const std::string&, const std::string&) {
        acks.fetch_add(1);
      });

  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&, t] {
      const std::string uid = "00000000000" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        std::atomic<int> mine{0};
        c.RegisterAckReqIdCallback(ctx, uid, "FindAck",
                                   [&](const Context&) { mine.fetch_add(1); });
        c.ProcessAck(ctx, uid, "FindAck");
        c.RemoveAckReqIdCallback(uid, "FindAck");
        c.ProcessAck(ctx, uid, "FindAck");
        if (mine.load() != 1) wrong.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kCallers * kRounds; ++i) {
      c.ProcessEvent(ctx, "a1b2c3d4e5f6", "Pos", Json{{"i", i}});
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      c.RegisterCallback(ctx, "autoDeploy", [](const Context&, const Json&) {});
      c.RemoveCallback("autoDeploy");
      c.RegisterAckCallback(
          ctx, "task",
          [](const Context&, const std::string&, const std::string&) {});
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(events.load(), kCallers * kRounds);
  EXPECT_EQ(acks.load(), 2 * kCallers * kRounds);
}

}  // namespace
}  // namespace vek::iot::handler
