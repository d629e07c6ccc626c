// Invariant: the pipeline runs on two tasks at once (the tag-position
// delivery and the UDP debug input) over the same tags, with proximity
// positioning on, real wall matching and the debug choice changing meanwhile:
// no data race, every event is answered, and every position reaches the
// frame sink exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/location/logic/pipeline.h"
#include "internal/location/logic/testing/pipeline_world.h"
#include "internal/location/logic/wall/match.h"
#include "internal/location/logic/wall/testing/features.h"

namespace vek::location {
namespace {

TEST(PipelineConcurrencyTest, TwoFeedersShareTags) {
  testing::PipelineWorld world;
  space_map::SpaceMapWithParam m;
  m.id = 5;
  m.param.area_id = 3;
  world.maps->PutMap(m);
  wall::WallManagerTable table;
  ASSERT_TRUE(
      table.UpdateMapWallManager(5, wall::fixtures::TwoRoomsWithCorridor()));
  wall::WallMatcher matcher(table, world.clock);
  DebugManager debug;
  ZeroDim zero_dim(world.clock);
  MapFeature f;
  f.Id = 1;
  f.MapId = 5;
  f.Type = kFeatureTypeZeroDim;
  f.Properties = {
      {"id", 1}, {"anchorUids", {"pa"}}, {"points", {{2, 2}, {2, 8}}}};
  zero_dim.Load(ReadZeroDimFeatures({f}, {{5, 3}}));
  PosPipeline pipeline(
      world.clock, debug, zero_dim,
      [&](const Context& ctx, std::string_view uid, uint32_t map,
          const std::vector<double>& pos, const Json& data) {
        return matcher.processBoundaryConstraints(ctx, uid, map, pos, data);
      },
      world.topic, world.Frames());

  constexpr int kEvents = 2000;
  std::atomic<int> failures{0};
  auto feed = [&](int seed) {
    Context ctx;
    for (int i = 0; i < kEvents; ++i) {
      const std::string uid = "t" + std::to_string(i % 4);
      Json data = {{"cnt", i},
                   {"mapId", 3},
                   {"pos", {1 + (i * 7 + seed) % 18, 1 + (i * 3) % 8, 1}},
                   {"anchors",
                    {{{"uid", i % 3 ? "pa" : "x"}, {"rssiRx", -40 - i % 5}}}}};
      if (!pipeline.ProcessPosEvent(
              ctx, {{"uid", uid}, {"name", "Pos"}, {"data", data}})) {
        failures.fetch_add(1);
      }
    }
  };
  std::atomic<bool> done{false};
  std::thread chooser([&] {
    for (int i = 0; !done.load(); ++i) {
      debug.Update(0, i, {i % 2 ? "t1" : "t2"}, {});
      (void)debug.Status();
    }
  });
  std::thread a(feed, 0);
  std::thread b(feed, 5);
  a.join();
  b.join();
  done.store(true);
  chooser.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(world.out.Count("frame"), 2u * kEvents);
  EXPECT_EQ(world.out.Count("event"), 2u * kEvents);
}

}  // namespace
}  // namespace vek::location
