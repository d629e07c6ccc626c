/*
 * Checks that the service fakes behave as the tests built on them expect. Most cases install a
 * fake with ScopedOverride and then call it through the service accessor, so the registry path is
 * covered too. The fake itself is kept in a shared_ptr, through which the test scripts answers
 * before the calls and reads the records after them. The settings store is the exception: it is a
 * local object, called directly and inspected through its public values.
 */
#include <gtest/gtest.h>

#include <future>

#include "internal/service/services.h"
#include "internal/service/testing/fake_config.h"
#include "internal/service/testing/fake_fence.h"
#include "internal/service/testing/fake_location.h"
#include "internal/service/testing/fake_open_api.h"
#include "internal/service/testing/fake_space_map.h"

namespace vek::testing {
namespace {

// Builds a map with the fields the fake looks at (id, uid and area id) and a name made from the
// id, such as "map2" for id 2.
space_map::SpaceMapWithParam Map(uint32_t id, uint32_t area_id,
                                 std::string uid = "") {
  space_map::SpaceMapWithParam m;
  m.id = id;
  m.uid = std::move(uid);
  m.param.name = "map" + std::to_string(id);
  m.param.area_id = area_id;
  return m;
}

// The calls below run in a fixed order, since the last check compares the whole call log. A call
// added in between must be added to that list too.
TEST(FakeSpaceMapTest, AnswersFromItsMapsThroughTheRegistry) {
  auto fake = std::make_shared<FakeSpaceMap>();
  service::ScopedOverride<ISpaceMap> installed(fake);
  fake->PutMap(Map(2, 7, "u2"));
  fake->PutMap(Map(3, 8));
  // Shares area 7 with map 2, so that the lookup by area has two candidates and shows that the
  // earlier one wins.
  fake->PutMap(Map(4, 7), {{"s1", Json{{"a", 1}}, "key1"}});
  Context ctx;
  ISpaceMap& maps = service::SpaceMap();

  auto all = maps.QueryMap(ctx, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->records.size(), 3u);
  // Id 9 was never put in; it is left out of the answer and does not fail the query, so two
  // records remain.
  auto some = maps.QueryMap(ctx, {.ids = {3, 4, 9}, .uids = {}});
  ASSERT_TRUE(some);
  ASSERT_EQ(some->records.size(), 2u);
  EXPECT_EQ(some->records[0].id, 3u);
  auto by_uid = maps.QueryMap(ctx, {.ids = {}, .uids = {"u2"}});
  ASSERT_TRUE(by_uid);
  ASSERT_EQ(by_uid->records.size(), 1u);
  EXPECT_EQ(by_uid->records[0].id, 2u);

  auto cached = maps.LoadCacheMapByAreaId(ctx, {7});
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->record->id, 2u);  // the first with the area id
  // No map has area 99: the call still succeeds, and id 0 marks the empty record.
  auto none = maps.LoadCacheMapByAreaId(ctx, {99});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->record->id, 0u);

  auto detail = maps.LoadMap(ctx, {4});
  ASSERT_TRUE(detail);
  ASSERT_TRUE(detail->record);
  ASSERT_EQ(detail->record->sources.size(), 1u);
  EXPECT_EQ(detail->record->sources[0].res_key, "key1");
  // Map 5 and map 1 are both missing, but with different outcomes: an error for 5, a success
  // without a record for 1, the default map.
  auto missing = maps.LoadMap(ctx, {5});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Code::kInvalidParameter);
  auto default_map = maps.LoadMap(ctx, {1});
  ASSERT_TRUE(default_map);
  EXPECT_FALSE(default_map->record);

  auto add = maps.AddOrUpdate(ctx, {});
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().code, Code::kNotImplemented);
  // Failed and unimplemented calls are logged as well: the second LoadMap is the one for the
  // missing map 5, and AddOrUpdate gave kNotImplemented.
  EXPECT_EQ(fake->Calls(),
            (std::vector<std::string>{"QueryMap", "QueryMap", "QueryMap",
                                      "LoadCacheMapByAreaId",
                                      "LoadCacheMapByAreaId", "LoadMap",
                                      "LoadMap", "LoadMap", "AddOrUpdate"}));
}

TEST(FakeFenceTest, AnswersTheScriptAndRecordsThePosition) {
  auto fake = std::make_shared<FakeFence>();
  service::ScopedOverride<IFence> installed(fake);
  fake->Script("t1", 2, {{5, "lab", Json{{"k", "v"}}}});
  Context ctx;

  auto in = service::Fence().QueryInFences(ctx, {"t1", 2, {1.5, 2.5, 0}});
  ASSERT_TRUE(in);
  ASSERT_EQ(in->Fences().size(), 1u);
  EXPECT_EQ(in->Fences()[0].id, 5u);
  // The same "t1" on map 3 has no script, so the answer is an empty list rather than an error. The
  // query is recorded all the same, which is why two are expected below.
  auto other_map = service::Fence().QueryInFences(ctx, {"t1", 3, {0, 0}});
  ASSERT_TRUE(other_map);
  EXPECT_TRUE(other_map->Fences().empty());

  auto queries = fake->Queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].pos, (std::vector<double>{1.5, 2.5, 0}));
  EXPECT_EQ(queries[1].map_id, 3u);
  auto add = service::Fence().AddFence(ctx, {});
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().code, Code::kNotImplemented);
}

TEST(FakeLocationTest, RecordsCopiesOfWhatItIsGiven) {
  auto fake = std::make_shared<FakeLocation>();
  service::ScopedOverride<ILocation> installed(fake);
  Context ctx;
  Json event = {
      {"uid", "t1"}, {"name", "Pos"}, {"data", {{"errCode", 3}, {"cnt", 9}}}};
  EXPECT_TRUE(service::Location().ProcessPosEvent(ctx, event));
  // Changes the same object that was passed before. The first record must still show 9, which it
  // would not if the fake kept a reference to the caller's event.
  event["data"]["cnt"] = 10;  // the caller reuses its map
  EXPECT_TRUE(service::Location().ProcessPosEvent(ctx, event));
  auto offline =
      service::Location().ProcessDeviceOffline(ctx, {DeviceType::kTag, "t1"});
  ASSERT_TRUE(offline);

  auto events = fake->PosEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["data"]["cnt"], 9);
  EXPECT_FALSE(events[0]["data"].contains("pos"));
  EXPECT_EQ(events[1]["data"]["cnt"], 10);
  ASSERT_EQ(fake->Offlines().size(), 1u);
  EXPECT_EQ(fake->Offlines()[0].device_type, DeviceType::kTag);
}

TEST(FakeLocationTest, SelfCalibrationAnswersWhatItWasGiven) {
  auto fake = std::make_shared<FakeLocation>();
  service::ScopedOverride<ILocation> installed(fake);
  Context ctx;
  location::AutoDeployDeviceInput in;
  in.MapId = 7;
  in.DeviceUids = {"a1", "a2"};
  EXPECT_TRUE(service::Location().AutoDeploy(ctx, in));
  fake->SetAutoDeployError(Error(Code::kPreconditionFailed, "busy"));
  // The first call came before the error was set and succeeded; this one is refused. Both inputs
  // are recorded, so a test can see what was asked for even when the answer was an error.
  auto refused = service::Location().AutoDeploy(ctx, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::kPreconditionFailed);
  ASSERT_EQ(fake->AutoDeploys().size(), 2u);
  EXPECT_EQ(fake->AutoDeploys()[0].DeviceUids, in.DeviceUids);

  // Before any progress is set the fake reports that nothing is running.
  auto idle = service::Location().AutoDeployProgress(ctx, {});
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->Doing);
  fake->SetAutoDeployProgress(location::AutoDeployDeviceProgressOutput{
      location::AutoDeployStage::kMeasuring, "", true});
  auto running = service::Location().AutoDeployProgress(ctx, {});
  ASSERT_TRUE(running);
  EXPECT_EQ(running->Stage, location::AutoDeployStage::kMeasuring);
  EXPECT_TRUE(running->Doing);
}

TEST(FakeOpenApiTest, RecordsPushesAndCanHoldThem) {
  auto fake = std::make_shared<FakeOpenApi>();
  service::ScopedOverride<IOpenApi> installed(fake);
  Context ctx;
  ASSERT_TRUE(service::OpenApi().Init(ctx));
  ASSERT_TRUE(service::OpenApi().PushJson(ctx, {"t1", R"({"a":1})", true}));

  fake->Hold();
  // std::launch::async forces a thread of its own. With the default policy the push might be
  // deferred until get(), and the wait below would then never see it arrive.
  auto held = std::async(std::launch::async, [&] {
    return service::OpenApi().PushJson(ctx, {"t2", "{}", false}).has_value();
  });
  // The count covers all pushes so far, so 2 means the unheld "t1" push plus the held one. Waiting
  // here makes sure that the other thread has reached PushJson before its state is checked.
  ASSERT_TRUE(fake->WaitForPushes(2, std::chrono::seconds(10)));
  // A zero timeout only polls the future: "timeout" means that PushJson has not returned, although
  // its message is already recorded.
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)),
            std::future_status::timeout);  // still held
  // Must come before get(), which would otherwise wait for a push that nobody lets through.
  fake->Release();
  EXPECT_TRUE(held.get());

  auto pushes = fake->Pushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].msg, R"({"a":1})");
  EXPECT_TRUE(pushes[0].debug);
  EXPECT_EQ(pushes[1].uid, "t2");
  auto search = service::OpenApi().SearchDevices(ctx, {});
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().code, Code::kNotImplemented);
}

// The fake settings store keeps the store's rules that its users read back:
// registration merges one level and keeps stored scalars, a write passes
// through the stored form, missing keys give no cached record, and each
// failure carries the store's code.
TEST(FakeConfigTest, FollowsTheStoreRules) {
  FakeConfig config;
  Context ctx;
  config.values = {{"obj", Json{{"a", 1}, {"old", 2}}}, {"text", "mine"}};
  // Traced for "obj": the stored {"a":1,"old":2} registered with {"a":9,"b":3} gives
  // {"a":1,"b":3}. The stored value wins for "a", "b" is added and "old" goes because the
  // registration does not have it. "text" stays a string although an object is registered for it.
  ASSERT_TRUE(config.Add(ctx, {{{"obj", Json{{"a", 9}, {"b", 3}}, Json()},
                                {"text", Json{{"x", 1}}, Json()},
                                {"new", Json{{"n", 1}}, Json()}}}));
  EXPECT_EQ(config.values["obj"], (Json{{"a", 1}, {"b", 3}}));
  EXPECT_EQ(config.values["text"], "mine");
  EXPECT_EQ(config.values["new"], (Json{{"n", 1}}));

  // The text "42" reads back as the number 42.
  ASSERT_TRUE(config.UpsetConfig(ctx, {"digits", "42"}));
  EXPECT_EQ(config.values["digits"], 42);
  // JSON has no form for NaN, so the write is refused and must not leave a key behind.
  auto bad = config.UpsetConfig(ctx, {"nan", Json(std::nan(""))});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::kInvalidParameter);
  EXPECT_EQ(config.values.count("nan"), 0u);

  system::QueryConfigOutput out;
  // "new" is asked for twice and "absent" is not stored, so exactly one record comes back.
  ASSERT_TRUE(
      config.QueryCacheConfig(ctx, {{"new", "absent", "new"}, ""}, out));
  ASSERT_EQ(out.records.size(), 1u);
  EXPECT_EQ(out.records[0].key, "new");
  // With no keys given, the text filter alone decides; of the four stored keys only "new" contains
  // "ne".
  auto listed = config.QueryConfig(ctx, {{}, "ne"});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->records.size(), 1u);
  // Unlike the cached query, loading a missing key gives an answer: a success with a null value.
  auto loaded = config.LoadConfig(ctx, {"absent"});
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->value.is_null());

  config.fail_reads = true;
  config.fail_writes = true;
  // out still holds the record of the earlier query, so the check after this one shows that a
  // failed read empties it. The codes differ by operation: the cached read and the delete give
  // kInternalError, the others kDbOperationError.
  EXPECT_EQ(config.QueryCacheConfig(ctx, {{"new"}, ""}, out).error().code,
            Code::kInternalError);
  EXPECT_TRUE(out.records.empty());
  EXPECT_EQ(config.QueryConfig(ctx, {}).error().code, Code::kDbOperationError);
  EXPECT_EQ(config.LoadConfig(ctx, {"new"}).error().code,
            Code::kDbOperationError);
  EXPECT_EQ(config.UpsetConfig(ctx, {"new", 1}).error().code,
            Code::kDbOperationError);
  EXPECT_EQ(config.Add(ctx, {}).error().code, Code::kDbOperationError);
  EXPECT_EQ(config.DeleteConfig(ctx, {{"new"}}).error().code,
            Code::kInternalError);
  EXPECT_EQ(config.values["new"], (Json{{"n", 1}}));  // nothing written
}

}  // namespace
}  // namespace vek::testing
