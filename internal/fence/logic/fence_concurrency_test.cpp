// Invariant: while REST-style writes add, update and delete fences of map 2
// and map events rename map 2 and create and delete other maps, every query
// on map 2 at a point inside the untouched fence P answers P, never the same
// fence twice; once everything has ended, the index of map 2 holds exactly
// the enabled fences the table holds for map 2.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "common/eventbus/event_bus.h"
#include "internal/fence/logic/module.h"
#include "internal/fence/logic/testing_env.h"

namespace vek::fence {
namespace {

using testing::EnabledParam;
using testing::FenceEnv;
using testing::Rect;

TEST(FenceConcurrencyTest, QueriesWhileWritesAndMapEvents) {
  FenceEnv env;
  for (uint32_t id = 1; id <= 4; ++id) env.PutMap(id);
  auto pool = std::make_unique<TaskPool>();
  Bus bus(*pool);
  const map_operate::Topic topic = map_operate::NewTopic(bus);
  Init(env.ctx(), env.shared(),
       [&topic](std::string_view name, map_operate::Handler h) {
         topic.SubscribeAsync(name, std::move(h));
       });
  const uint32_t p = env.Add(2, {Rect(0, 0, 100, 100)});
  ASSERT_NE(p, 0u);

  constexpr int kQueries = 3000;
  constexpr int kWrites = 60;
  std::atomic<int> bad{0};
  auto query = [&](int t) {
    std::mt19937 rng(t);
    std::uniform_real_distribution<double> in(10, 90);
    for (int i = 0; i < kQueries; ++i) {
      auto out = env.svc().QueryInFences(
          env.ctx(),
          {"q" + std::to_string(t * 100 + i % 7), 2, {in(rng), in(rng)}});
      if (!out) {
        ++bad;
        continue;
      }
      std::set<uint32_t> seen;
      bool has_p = false;
      for (const InFence& f : out->Fences()) {
        if (!seen.insert(f.id).second) ++bad;
        has_p |= f.id == p;
      }
      if (!has_p) ++bad;
    }
  };
  auto write = [&] {
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> at(0, 90);
    for (int i = 0; i < kWrites; ++i) {
      const double x = at(rng);
      const double y = at(rng);
      auto added = env.svc().AddFence(
          env.ctx(), {2, EnabledParam({Rect(x, y, x + 10, y + 10)}, i % 3)});
      if (!added) {
        ++bad;
        continue;
      }
      Param changed = EnabledParam({Rect(y, x, y + 5, x + 5)});
      changed.properties.enable = i % 2 == 0;
      if (!env.svc().UpdateFence(env.ctx(), {added->id, changed})) ++bad;
      if (i % 3 == 0 && !env.svc().DeleteFence(env.ctx(), {added->id})) ++bad;
      (void)env.svc().AddFence(env.ctx(),
                               {3, EnabledParam({Rect(0, 0, 1, 1)})});
    }
  };
  auto events = [&] {
    for (int i = 0; i < kWrites; ++i) {
      topic.Publish({map_operate::Operate::kUpdated, {2}});
      topic.Publish({map_operate::Operate::kAdded, {3, 4}});
      topic.Publish({map_operate::Operate::kDeleted, {3}});
    }
  };
  std::thread q1(query, 1);
  std::thread q2(query, 2);
  std::thread w(write);
  std::thread e(events);
  q1.join();
  q2.join();
  w.join();
  e.join();
  pool.reset();  // runs every started handler to its end

  EXPECT_EQ(bad.load(), 0);
  auto stored = env.svc().SearchFence(env.ctx(), {{}, {2}, "", {0, 1, ""}});
  ASSERT_TRUE(stored);
  std::vector<uint32_t> enabled;
  for (const Fence& f : stored->records) {
    if (f.param.properties.enable) enabled.push_back(f.id);
  }
  std::sort(enabled.begin(), enabled.end());
  EXPECT_EQ(env.svc().index().FenceIds(2), enabled);
}

}  // namespace
}  // namespace vek::fence
