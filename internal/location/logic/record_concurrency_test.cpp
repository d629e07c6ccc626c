// Invariant: while positions are published from two threads, a stop and a
// new start in the same second never cost the new recording a row, its
// "record-pos" handler or its key, and the old recording never writes a row
// published after the new one started.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/location/logic/testing/record_world.h"

namespace vek::location {
namespace {

TEST(RecordConcurrencyTest, QuickRestartWhilePositionsArrive) {
  testing::RecordWorld w;
  w.devices.AddDevice("t1", DeviceType::kTag, "one");
  w.devices.AddDevice("t2", DeviceType::kTag, "two");
  ASSERT_TRUE(w.recorder->StartRecord(w.ctx, {60, {"t1", "t2"}}));

  std::atomic<bool> restarted{false};
  std::atomic<bool> done{false};
  std::atomic<int> late[2] = {0, 0};  // rows published after the restart
  auto publisher = [&](int i, const std::string& uid) {
    for (int n = 0; !done.load(); ++n) {
      const bool is_late = restarted.load();
      // z marks the rows published after the new start returned.
      w.Publish(uid, {{"mapId", 1}, {"pos", {n, i, is_late ? 1 : 0}}});
      if (is_late) late[i].fetch_add(1);
    }
  };
  std::thread a(publisher, 0, "t1");
  std::thread b(publisher, 1, "t2");
  for (int round = 0; round < 20; ++round) w.Tick();
  ASSERT_TRUE(w.recorder->StopRecord(w.ctx));
  ASSERT_TRUE(w.recorder->StartRecord(w.ctx, {60, {"t1", "t2"}}));
  restarted.store(true);
  while (late[0].load() < 200 || late[1].load() < 200) {
    w.Tick();  // the old task ends here, the new one flushes
    std::this_thread::yield();
  }
  done.store(true);
  a.join();
  b.join();
  w.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(w.Tick(), 1u);  // only the new recording's task runs
  auto status = w.recorder->RecordStatus(w.ctx);
  ASSERT_TRUE(status && status->Recording);

  const auto files = w.Files();
  ASSERT_EQ(files.size(), 2u);
  int late_rows = 0;
  for (const auto& line : w.Lines(files[1])) {
    if (line.ends_with(",1,1")) ++late_rows;
  }
  EXPECT_EQ(late_rows, late[0].load() + late[1].load());
  for (const auto& line : w.Lines(files[0])) {
    EXPECT_FALSE(line.ends_with(",1,1")) << line;
  }
  ASSERT_TRUE(w.recorder->StopRecord(w.ctx));
  w.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(w.Tick(), 0u);
}

}  // namespace
}  // namespace vek::location
