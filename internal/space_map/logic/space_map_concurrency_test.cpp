// Invariant: while one thread saves a map again and again, moving it between
// two area ids, and readers look both up all the time (hits, and misses that
// read the database), the cache ends as the database: once the saves are done
// the map's last area id answers its last save and the other one the empty
// record, and a reader only ever sees that map or the empty record. (The
// ordering of a slow miss against a save is pinned down deterministically by
// AreaCacheTest in space_map_test.cpp; this test runs the real interleavings
// under ThreadSanitizer.)
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/space_map/logic/space_map.h"
#include "internal/space_map/logic/testing_env.h"

namespace vek::space_map {
namespace {

TEST(SpaceMapConcurrencyTest, AreaCacheNeverGoesBackInTime) {
  testing::MapEnv env;
  ASSERT_TRUE(env.svc().Init(env.ctx()));
  env.TakeEvents();
  constexpr int kSaves = 40;
  constexpr uint32_t kAreas[2] = {500, 501};
  auto save = [&](uint32_t id, int n) {
    AddOrUpdateSpaceMapInput in;
    in.id = id;
    in.param.name = "floor";
    in.param.area_id = kAreas[n % 2];
    in.param.properties = {
        {"version", n},
        {"lngLat",
         {{10, 50.0001}, {10.0001, 50.0001}, {10.0001, 50}, {10, 50}}}};
    Status st = env.svc().AddOrUpdate(env.ctx(), in);
    EXPECT_TRUE(st) << st.error().ToString();
  };
  save(0, 0);
  const uint32_t id = env.TakeEvents().at(0).map_ids.at(0);

  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      for (uint32_t i = r; !done.load(); ++i) {
        auto out = env.svc().LoadCacheMapByAreaId(env.ctx(), {kAreas[i % 2]});
        EXPECT_TRUE(out) << out.error().ToString();
        if (out) {
          const uint32_t seen = out->record->id;
          EXPECT_TRUE(seen == 0 || seen == id) << seen;
        }
      }
    });
  }
  for (int n = 1; n <= kSaves; ++n) save(id, n);
  done = true;
  for (auto& t : readers) t.join();
  auto last = env.svc().LoadCacheMapByAreaId(env.ctx(), {kAreas[kSaves % 2]});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->record->param.properties["version"], kSaves);
  auto other =
      env.svc().LoadCacheMapByAreaId(env.ctx(), {kAreas[(kSaves + 1) % 2]});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->record->id, 0u);
}

}  // namespace
}  // namespace vek::space_map
