/*
 * Runs the map service against a scripted environment and checks where a change shows: the stored
 * rows, the tile rows, the area cache, the uploaded files and the published events. The two
 * fixtures differ in their starting point, since the base one leaves the module unstarted and the
 * derived one runs Init first. Save() reads the map id from the published event and thereby
 * empties the event queue, so a later TakeEvents() reports just what followed. ByArea() goes
 * through the cache while Row() and Doc() read the database, which lets a test compare the two.
 * Injected faults stay armed until an empty fault replaces them, so the tests clear them before
 * going on.
 */
#include "internal/space_map/logic/space_map.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/space_map/logic/image/test_images.h"
#include "internal/space_map/logic/testing_env.h"
#include "internal/space_map/model/reference_point.h"

namespace vek::space_map {
namespace {

using map_operate::EventMsg;
using map_operate::Operate;
using testing::FileSource;
using testing::KeptSource;
using testing::MapEnv;

// A map of one building: a square outline of `side` metres at `x0`, at
// `height` metres, placed by its own corner lists.
AddOrUpdateSpaceMapInput Square(std::string name, uint32_t building, double x0,
                                double height, double side = 10) {
  AddOrUpdateSpaceMapInput in;
  in.building_id = building;
  in.param.name = std::move(name);
  // The lngLat corners are the same for each square; squares differ in their local corners and
  // height. Corners run top left, top right, bottom right, bottom left: x0 = 10 with side 10 gives
  // (10,10), (20,10), (20,0), (10,0).
  in.param.properties = {
      {"height", height},
      {"lngLat", {{10, 50.0001}, {10.0001, 50.0001}, {10.0001, 50}, {10, 50}}},
      {"local", {{x0, side}, {x0 + side, side}, {x0 + side, 0}, {x0, 0}}}};
  return in;
}

// Over an empty database that has not been started.
class SpaceMapStartTest : public ::testing::Test {
 protected:
  // Saves and returns the id of the map the save published.
  uint32_t Save(const AddOrUpdateSpaceMapInput& in) {
    Status st = env_.svc().AddOrUpdate(env_.ctx(), in);
    EXPECT_TRUE(st) << st.error().ToString();
    // AddOrUpdate returns just a Status, so the event is where the id of a new map can be read.
    // Taking the events also drains them for the checks that follow.
    auto ev = env_.TakeEvents();
    EXPECT_EQ(ev.size(), 1u);
    // Falls back to 0 so that a failed save is reported by the expectations above instead of
    // indexing an empty list.
    return ev.empty() || ev[0].map_ids.empty() ? 0 : ev[0].map_ids[0];
  }
  // The outer result tells whether the read worked, the inner one whether a row exists.
  // Soft-deleted rows are found too, which the deletion tests rely on. An empty row is returned
  // after a failure so the test can go on.
  dao::SpaceMapRow Row(uint32_t id) {
    auto r = env_.maps().ById(env_.ctx(), id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : dao::SpaceMapRow{};
  }
  // Parses the stored text anew on each call, so a check sees what was committed and not what the
  // service holds in memory.
  Properties Doc(uint32_t id) { return NewProperties(Row(id).properties, id); }
  // Looks the area up through the cache; a miss reads the database. An area without a map gives a
  // record with id 0, and null comes back only if the lookup itself failed. A repeated hit returns
  // the same pointer, so comparing get() before and after shows that an entry was left alone.
  std::shared_ptr<const SpaceMapWithParam> ByArea(uint32_t area) {
    auto out = env_.svc().LoadCacheMapByAreaId(env_.ctx(), {area});
    EXPECT_TRUE(out) << out.error().ToString();
    return out ? out->record : nullptr;
  }

  // gtest builds a new fixture object for each test, so ids, row counts and events start afresh.
  MapEnv env_;
};

// After the module start: map 1 and building 1 exist.
class SpaceMapTest : public SpaceMapStartTest {
 protected:
  // Drains the event Init publishes for map 1, which would otherwise break the exact event lists
  // the tests compare. A failing ASSERT here keeps the test body from running.
  void SetUp() override {
    Status st = env_.svc().Init(env_.ctx());
    ASSERT_TRUE(st) << st.error().ToString();
    env_.TakeEvents();
  }
};

// Starts the module twice over one database: the first start has to repair old maps and create the
// defaults, the second has to change nothing.
TEST_F(SpaceMapStartTest, StartCreatesDefaultBuildingAndMapOnce) {
  // A stored map without area id gets its own.
  ASSERT_TRUE(env_.conn().Exec(
      env_.ctx(),
      "INSERT INTO space_map (id, building_id, name, area_id, properties) "
      "VALUES (5, 1, 'old', NULL, ''), (6, 1, 'older', 0, '')"));
  ASSERT_TRUE(env_.svc().Init(env_.ctx()));
  // NULL (map 5) and 0 (map 6) both count as a missing area id, and the map's own id takes their
  // place.
  EXPECT_EQ(Row(5).area_id, 5u);
  EXPECT_EQ(Row(6).area_id, 6u);
  // Creating map 1 is announced as an update, and the two repaired maps are not announced at all.
  EXPECT_EQ(env_.TakeEvents(),
            (std::vector<EventMsg>{{Operate::kUpdated, {1}}}));

  auto b = env_.svc().Load(env_.ctx(), {1, 0, false});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->building.name, "Default");
  const dao::SpaceMapRow m = Row(1);
  EXPECT_EQ(m.name, "Default");
  EXPECT_EQ(m.area_id, 1u);
  EXPECT_EQ(m.building_id, 1u);
  const Properties doc = Doc(1);
  EXPECT_EQ(*doc.Get(Properties::Part::kStyle, "layers"), Json::array());
  auto rec = ByArea(1);
  ASSERT_EQ(rec->id, 1u);
  // Two rows [a, b, c] of an affine transform: local x or y is a * lng + b * lat + c. The default
  // square is centred on the reference point, so that point has to come out as (0, 0), within
  // rounding.
  const auto& t = rec->lng_lat_to_local;
  ASSERT_EQ(t.size(), 2u);
  EXPECT_NEAR(t[0][0] * kReferenceLng + t[0][1] * kReferenceLat + t[0][2], 0,
              1e-6);
  EXPECT_NEAR(t[1][0] * kReferenceLng + t[1][1] * kReferenceLat + t[1][2], 0,
              1e-6);

  system::QueryConfigOutput cfg;
  // The start registers the setting with map id 0, which names no map.
  ASSERT_TRUE(
      env_.config().QueryCacheConfig(env_.ctx(), {{kMapConfigKey}, ""}, cfg));
  ASSERT_EQ(cfg.records.size(), 1u);
  EXPECT_EQ(cfg.records[0].value, (Json{{kFirstMapKey, 0}}));

  const std::string text = m.properties;
  // A second service with an empty cache of its own starts over the same data. The same stored
  // text, still one building and no event show that a restart leaves existing defaults alone.
  ASSERT_TRUE(env_.NewService()->Init(env_.ctx()));
  EXPECT_EQ(Row(1).properties, text);
  EXPECT_EQ(env_.Count("space_building"), 1);
  EXPECT_TRUE(env_.TakeEvents().empty());
}

// Map 1 is the exception among missing ids: before the start it loads successfully with no record,
// whereas id 0 is refused, as is the missing id 5 in LoadMapAndStyle.
TEST_F(SpaceMapStartTest, MissingMapOneLoadsAsNothing) {
  auto one = env_.svc().LoadMap(env_.ctx(), {1});
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->record);
  auto zero = env_.svc().LoadMap(env_.ctx(), {0});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().code, Code::kInvalidParameter);
}

// Building 0 in the request makes the save create a building named after the map, and an area id
// left unset becomes the new map's id.
TEST_F(SpaceMapTest, NewMapGetsItsIdAsAreaAndABuildingNamedAfterIt) {
  const uint32_t id = Save(Square("lab", 0, 0, 0));
  const dao::SpaceMapRow row = Row(id);
  EXPECT_EQ(row.area_id, id);
  auto b = env_.svc().Load(env_.ctx(), {row.building_id, 0, false});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->building.name, "lab");
  ASSERT_EQ(b->maps.size(), 1u);
  EXPECT_EQ(b->maps[0].id, id);
  EXPECT_EQ(ByArea(id)->param.name, "lab");

  // With a building and an area id given, both are kept: no second building is made, and the map
  // answers to area 77 instead of its own id.
  auto given = Square("hall", row.building_id, 100, 0);
  given.param.area_id = 77;
  const uint32_t hall = Save(given);
  EXPECT_EQ(Row(hall).area_id, 77u);
  EXPECT_EQ(Row(hall).building_id, row.building_id);
}

// Adds and updates are treated differently: east is accepted as a new map, yet the same square
// sent again as an update of east is refused because of west.
TEST_F(SpaceMapTest, OverlapRefusesUpdatesOnTheSameFloor) {
  const uint32_t west = Save(Square("west", 0, 0, 3.00));
  const uint32_t building = Row(west).building_id;
  // Sharing an edge: the add is accepted.
  const uint32_t east = Save(Square("east", building, 10, 3.01));
  auto update = Square("east", 0, 10, 3.01);
  update.id = east;
  Status st = env_.svc().AddOrUpdate(env_.ctx(), update);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kInvalidParameter);
  EXPECT_EQ(
      st.error().message,
      fmt::format("There are overlapping areas with other map west({})", west));
  EXPECT_TRUE(env_.TakeEvents().empty());
  // At 3.01 east still counted as on the floor of west at 3.00; at 3.02 it no longer does, so the
  // same outline passes.
  update.param.properties["height"] = 3.02;
  EXPECT_EQ(Save(update), east);
  // The stored building is used: the request's is ignored on updates.
  auto west_update = Square("west", 999, 0, 3.02);
  // East now lies at 3.02, so moving west up to 3.02 brings the two onto one floor again. Were
  // building 999 of the request used, there would be no neighbour to collide with and the update
  // would pass.
  west_update.id = west;
  st = env_.svc().AddOrUpdate(env_.ctx(), west_update);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kInvalidParameter);
  EXPECT_EQ(Row(west).building_id, building);
}

// Map 1 is compared with the maps of the building the request names: with
// none named (0), with no map at all.
TEST_F(SpaceMapTest, MapOneIsComparedWithTheMapsOfTheRequestsBuilding) {
  // A 10 m square in building 1, at local 0 to 10 on both axes.
  const uint32_t inner = Save(Square("inner", kDefaultBuildingId, 0, 0));
  // Covers local x from -50 to 50 and y from 0 to 100 at the same height, so it contains inner
  // completely. The two saves below differ only in the building they name, which alone decides
  // between acceptance and refusal.
  auto one = Square("Default", 0, -50, 0, 100);
  one.id = kDefaultMapId;
  EXPECT_EQ(Save(one), kDefaultMapId);
  // The 0 of the request is not stored: map 1 stays in building 1.
  EXPECT_EQ(Row(kDefaultMapId).building_id, kDefaultBuildingId);
  one.building_id = kDefaultBuildingId;
  Status st = env_.svc().AddOrUpdate(env_.ctx(), one);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kInvalidParameter);
  EXPECT_EQ(st.error().message,
            fmt::format("There are overlapping areas with other map inner({})",
                        inner));
}

// Deletion sets a flag and keeps the row, so a query by id still returns the map with its
// transform, while the lookup by area has to pass over it. Saving under the same id clears the
// flag and makes the area answer again.
TEST_F(SpaceMapTest, SoftDeletedMapIsQueriedNotCachedAndRestoredByUpdate) {
  const uint32_t id = Save(Square("lab", 0, 0, 0));
  ASSERT_TRUE(env_.svc().DeleteMap(env_.ctx(), {id}));
  EXPECT_EQ(env_.TakeEvents(),
            (std::vector<EventMsg>{{Operate::kDeleted, {id}}}));
  EXPECT_TRUE(Row(id).is_deleted);
  auto q = env_.svc().QueryMap(env_.ctx(), {{id}, {}});
  ASSERT_TRUE(q);
  ASSERT_EQ(q->records.size(), 1u);
  EXPECT_EQ(q->records[0].id, id);
  EXPECT_EQ(q->records[0].lng_lat_to_local.size(), 2u);
  EXPECT_EQ(ByArea(id)->id, 0u);

  auto again = Square("lab 2", 0, 0, 0);
  again.id = id;
  EXPECT_EQ(Save(again), id);
  EXPECT_FALSE(Row(id).is_deleted);
  EXPECT_EQ(ByArea(id)->param.name, "lab 2");
}

// An area without a map is cached as well, as an empty record, so repeated lookups of an unused
// number cost no read. The price is that a save must replace that record when a map takes the
// number.
TEST_F(SpaceMapTest, UnknownAreaIsCachedEmptyUntilAMapTakesIt) {
  auto empty = ByArea(42);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id, 0u);
  EXPECT_TRUE(empty->lng_lat_to_local.empty());
  // Answered from the cache: the database is not read again.
  env_.conn().InjectFault({1, "space_map"});
  // With the fault armed a read of the map table would fail, so success and the identical pointer
  // show that the cached record was returned.
  auto cached = env_.svc().LoadCacheMapByAreaId(env_.ctx(), {42});
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->record.get(), empty.get());
  // Cleared before the save below, which has to reach the same table.
  env_.conn().InjectFault({});

  auto in = Square("lab", 0, 0, 0);
  in.param.area_id = 42;
  const uint32_t id = Save(in);
  // If the commit left the cached empty record in place, area 42 would go on answering with id 0.
  EXPECT_EQ(ByArea(42)->id, id);

  // Changing the area id frees the former entry.
  auto moved = in;
  // The same map moves from area 42 to 43, so two entries have to change: 43 gains the map, and 42
  // must not keep answering with the record cached before.
  moved.id = id;
  moved.param.area_id = 43;
  Save(moved);
  EXPECT_EQ(ByArea(42)->id, 0u);
  EXPECT_EQ(ByArea(43)->id, id);
}

// A failed read must not be taken for "no map here". Had it cached an empty record, the last
// lookup would answer id 0 instead of 9.
TEST_F(SpaceMapTest, CacheMissReadFailureCachesNothing) {
  env_.conn().InjectFault({1, "space_map"});
  auto failed = env_.svc().LoadCacheMapByAreaId(env_.ctx(), {7});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, Code::kDbOperationError);
  env_.conn().InjectFault({});
  auto in = Square("lab", 0, 0, 0);
  in.param.area_id = 7;
  // Inserted with plain SQL past the service, so no save touches the cache; map 9 can be found
  // only by a new database read.
  ASSERT_TRUE(
      env_.conn().Exec(env_.ctx(),
                       "INSERT INTO space_map (id, name, area_id, properties) "
                       "VALUES (9, 'raw', 7, '')"));
  EXPECT_EQ(ByArea(7)->id, 9u);
}

// Plays a race on one thread: a reader notes Generation() before its database read and stores the
// result with StoreIfUnchanged, which refuses if a write came in between. Without that check a
// slow reader would put an outdated record over a newer one, and it would stay there.
TEST(AreaCacheTest, SlowMissDoesNotOverwriteANewerWriteOrRemoval) {
  AreaCache cache;
  auto rec = [](uint32_t id) {
    auto r = std::make_shared<SpaceMapWithParam>();
    r->id = id;
    return AreaCache::Record(r);
  };
  uint64_t g = cache.Generation();
  cache.Store(1, rec(2));  // a save commits while the miss reads
  EXPECT_FALSE(cache.StoreIfUnchanged(1, g, rec(1)));
  EXPECT_EQ(cache.Find(1)->id, 2u);
  // A new generation is taken for each round, just as each miss takes its own before reading.
  g = cache.Generation();
  cache.Remove(1);  // a deletion commits while the miss reads
  // After a removal there is no entry left to compare with, so the generation is what keeps the
  // deleted map from coming back.
  EXPECT_FALSE(cache.StoreIfUnchanged(1, g, rec(2)));
  EXPECT_EQ(cache.Find(1), nullptr);
  // Nothing is written between these two calls, so this time the reader's record is accepted.
  g = cache.Generation();
  EXPECT_TRUE(cache.StoreIfUnchanged(1, g, rec(3)));
  EXPECT_EQ(cache.Find(1)->id, 3u);
}

// A deletion of map 1 is announced like any other, but the row stays undeleted. Layers and sources
// are emptied, the map parameters, zoom limit and bearing are kept, and the transform is rebuilt
// from the default square.
TEST_F(SpaceMapTest, DeletingMapOneResetsIt) {
  AddOrUpdateSpaceMapInput in;
  in.id = 1;
  in.param.name = "Default";
  // The bearing is something the reset has to keep; the source with its two tiles is something it
  // has to drop.
  in.param.properties = {{"bearing", 30}};
  in.sources.push_back(
      FileSource({{"extent", {10, 50, 10.001, 50.001}}, {"tiles", 2}}));
  Save(in);
  const Properties saved = Doc(1);
  ASSERT_TRUE(saved.Get(Properties::Part::kStyle, "metadata.minZoom"));
  // Two layers: the background and the layer of the one source.
  EXPECT_EQ(saved.Get(Properties::Part::kStyle, "layers")->size(), 2u);

  ASSERT_TRUE(env_.svc().DeleteMap(env_.ctx(), {1}));
  EXPECT_EQ(env_.TakeEvents(),
            (std::vector<EventMsg>{{Operate::kDeleted, {1}}}));
  const dao::SpaceMapRow row = Row(1);
  EXPECT_FALSE(row.is_deleted);
  const Properties doc = NewProperties(row.properties, 1);
  EXPECT_EQ(*doc.Get(Properties::Part::kStyle, "layers"), Json::array());
  for (auto part : {Properties::Part::kParam, Properties::Part::kData,
                    Properties::Part::kStyle}) {
    EXPECT_EQ(*doc.Get(part, "sources"), Json::object());
  }
  EXPECT_EQ(doc.GetMapParam(), saved.GetMapParam());
  EXPECT_EQ(*doc.Get(Properties::Part::kStyle, "metadata.minZoom"),
            *saved.Get(Properties::Part::kStyle, "metadata.minZoom"));
  EXPECT_EQ(*doc.Get(Properties::Part::kStyle, "bearing"), 30.0);
  // Placed on the 100 m square around the reference point again.
  auto rec = ByArea(1);
  const auto& t = rec->lng_lat_to_local;
  EXPECT_NEAR(t[0][0] * kReferenceLng + t[0][1] * kReferenceLat + t[0][2], 0,
              1e-6);
  // Missing maps are no error.
  EXPECT_TRUE(env_.svc().DeleteMap(env_.ctx(), {999}));
  EXPECT_TRUE(env_.TakeEvents().empty());
}

// Deleting a building flags its maps along with it and announces them in one event. Building 1 is
// refused before anything else is tried here.
TEST_F(SpaceMapTest, BuildingDeletion) {
  Status st = env_.svc().Delete(env_.ctx(), {1});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kOperationFailed);
  EXPECT_EQ(st.error().message, "默认建筑不支持删除");

  const uint32_t a = Save(Square("a", 0, 0, 0));
  const uint32_t building = Row(a).building_id;
  const uint32_t b = Save(Square("b", building, 20, 0));
  const uint32_t c = Save(Square("c", building, 40, 0));
  // Map b is already deleted when the building goes, yet its id appears again in the building's
  // event below.
  ASSERT_TRUE(env_.svc().DeleteMap(env_.ctx(), {b}));
  env_.TakeEvents();
  // Makes sure map a is in the cache, so that the empty answer after the deletion shows the entry
  // was dropped.
  EXPECT_EQ(ByArea(a)->id, a);
  ASSERT_TRUE(env_.svc().Delete(env_.ctx(), {building}));
  EXPECT_EQ(env_.TakeEvents(),
            (std::vector<EventMsg>{{Operate::kDeleted, {a, b, c}}}));
  for (uint32_t id : {a, b, c}) EXPECT_TRUE(Row(id).is_deleted);
  EXPECT_EQ(ByArea(a)->id, 0u);
  // Looked up by its own id a deleted building is answered with id 0, not with an error.
  auto found = env_.svc().Load(env_.ctx(), {building, 0, false});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, 0u);
  // By one of its maps, a deleted building is found.
  auto by_map = env_.svc().Load(env_.ctx(), {0, c, false});
  ASSERT_TRUE(by_map);
  EXPECT_EQ(by_map->id, building);
  EXPECT_TRUE(by_map->building.is_deleted);
  EXPECT_EQ(by_map->maps.size(), 3u);
  auto none = env_.svc().Load(env_.ctx(), {0, 999, false});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->id, 0u);
}

// Breaks a save at three different statements of its transaction. After each one the document, the
// tile count, the cache entry and the files have to be those of the first save, and no event may
// go out.
TEST_F(SpaceMapTest, FailedTransactionStoresAndPublishesNothing) {
  AddOrUpdateSpaceMapInput first;
  first.id = 1;
  first.param.name = "Default";
  first.sources.push_back(FileSource(
      {{"extent", {10, 50, 10.01, 50.01}}, {"tiles", 2}}, "a.png", "s0"));
  Save(first);
  const std::string before = Row(1).properties;
  const auto cached = ByArea(1);
  // The closing quote in the third text keeps it from matching the tile table, whose name begins
  // the same way. Map 1 exists already, but its save still issues an INSERT.
  const char* cases[] = {"INSERT INTO \"space_map_source_tile\"",
                         "DELETE FROM \"space_map_source_tile\"",
                         "INSERT INTO \"space_map\""};
  for (const char* sql : cases) {
    SCOPED_TRACE(sql);
    AddOrUpdateSpaceMapInput in = first;
    // Three tiles instead of the stored two, so a partly applied replacement would show in the
    // count of 2 checked below.
    in.sources = {
        FileSource({{"extent", {10, 50, 10.01, 50.01}}, {"tiles", 3}})};
    env_.conn().InjectFault({1, sql});
    Status st = env_.svc().AddOrUpdate(env_.ctx(), in);
    env_.conn().InjectFault({});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, Code::kInternalError);
    EXPECT_EQ(Row(1).properties, before);
    EXPECT_EQ(env_.Count("space_map_source_tile"), 2);
    EXPECT_TRUE(env_.TakeEvents().empty());
    EXPECT_EQ(ByArea(1).get(), cached.get());
    // The refused save's file went again; the first save's stays.
    EXPECT_EQ(env_.Count("system_resource"), 1);
    EXPECT_EQ(env_.UploadedFiles(), 1u);
  }
  // A building deletion that fails publishes nothing and keeps the cache.
  const uint32_t a = Save(Square("a", 0, 0, 0));
  // Kept to compare pointers after the failed deletion: the same pointer means the entry was
  // neither dropped nor reloaded.
  const auto a_cached = ByArea(a);
  env_.conn().InjectFault({1, "UPDATE \"space_map\""});
  // Row(a) can still be read with the fault armed, since the fault text matches an UPDATE and not
  // a SELECT.
  Status st = env_.svc().Delete(env_.ctx(), {Row(a).building_id});
  env_.conn().InjectFault({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kInternalError);
  EXPECT_FALSE(Row(a).is_deleted);
  EXPECT_TRUE(env_.TakeEvents().empty());
  EXPECT_EQ(ByArea(a).get(), a_cached.get());
}

// A save with one bad source is refused as a whole, whichever check or handler refuses it, and the
// map stays as it was.
TEST_F(SpaceMapTest, FailingSourceStoresNothing) {
  const uint32_t id = Save(Square("lab", 0, 0, 0));
  const std::string before = Row(id).properties;
  const auto cached = ByArea(id);
  // A kept source carries no file and refers by uid to one the map already has, so it fails with
  // an empty or unknown uid. File names without a known extension give kNotSupported, while
  // malformed uids give kInvalidParameter.
  const struct {
    const char* name;
    SpaceMapSourceWithFile source;
    Code code;
  } cases[] = {
      {"handler fails", FileSource({{"fail", 60}}), Code::kOperationFailed},
      {"no uid, no file", KeptSource("", Json::object()),
       Code::kInvalidParameter},
      {"uid with a path", FileSource({}, "a.png", "../x"),
       Code::kInvalidParameter},
      {"uid too long", KeptSource(std::string(65, 'a'), {}),
       Code::kInvalidParameter},
      {"unknown kept uid", KeptSource("nope", {}), Code::kInvalidParameter},
      {"unknown extension", FileSource({}, "plan.gif"), Code::kNotSupported},
      {"no extension", FileSource({}, "plan"), Code::kNotSupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Square("lab", 0, 0, 0);
    in.id = id;
    // The good source comes first, so whatever was done for it before the bad one failed has to be
    // undone too.
    in.sources = {FileSource({{"tiles", 1}}), c.source};
    Status st = env_.svc().AddOrUpdate(env_.ctx(), in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, c.code);
    EXPECT_EQ(Row(id).properties, before);
    EXPECT_EQ(env_.Count("space_map_source_tile"), 0);
    EXPECT_TRUE(env_.TakeEvents().empty());
    EXPECT_EQ(ByArea(id).get(), cached.get());
    // The map was saved without sources, so zero rows and zero files is the state before the
    // attempt.
    EXPECT_EQ(env_.Count("system_resource"), 0);
    EXPECT_EQ(env_.UploadedFiles(), 0u);
  }
}

// A picture whose data turns out bad, or whose header lies about its size,
// is refused with 53 by the built-in handlers, and the save leaves nothing:
// no file, no resource row, no tile, the map as it was.
TEST(SpaceMapHandlersTest, CorruptPicturesAreRefusedAndLeaveNothing) {
  MapEnv env(DefaultSourceHandlers());
  ASSERT_TRUE(env.svc().Init(env.ctx()));
  const std::string jpeg = image::fixtures::WriteJpeg(
      image::fixtures::Pattern(256, 256), 90, image::fixtures::JpegKind::kRgb);
  // FF D9 is the JPEG end-of-image marker. Written over two bytes in the middle, it ends the
  // picture data early while the file keeps its length.
  std::string marker_inside = jpeg;
  marker_inside.replace(jpeg.size() / 2, 2, "\xff\xd9");
  std::string png = image::fixtures::WritePng(
      image::fixtures::Pattern(256, 256), image::fixtures::PngKind::kRgba8);
  // The data of a PNG chunk starts 4 bytes after the start of its type name, so + 40 hits the byte
  // at offset 36 of the data. The changed byte no longer fits the chunk's checksum, while the
  // header stays valid.
  png[png.find("IDAT") + 40] ^= 0x55;
  // The padded files reach kTileThreshold and so go to the tiling handlers, the first one stays on
  // the path for small pictures. The last header claims 16000 x 16000 = 256,000,000 pixels over
  // data encoded for 256 x 256 = 65,536.
  const struct {
    const char* name;
    std::string file_name;
    std::string bytes;
    const char* message;  // prefix
  } cases[] = {
      {"small jpeg with a marker in its scan", "plan.jpg", marker_inside,
       "invalid JPEG image: "},
      {"large png with a damaged data chunk", "plan.png",
       image::fixtures::PadPng(png, kTileThreshold), "invalid PNG image: "},
      {"large jpeg whose header was enlarged", "plan.jpg",
       image::fixtures::PadJpeg(
           image::fixtures::PatchJpegSize(jpeg, 16000, 16000), kTileThreshold),
       "JPEG data too short for 16000 x 16000 pixels"},
  };
  auto before = env.maps().ById(env.ctx(), 1);
  ASSERT_TRUE(before && *before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddOrUpdateSpaceMapInput in;
    in.id = 1;
    in.param.name = "Default";
    SpaceMapSourceWithFile s;
    // Each case needs a stream of its own, since reading uses it up; the size is passed separately
    // from the stream.
    s.file = UploadFile{std::make_shared<std::istringstream>(c.bytes),
                        c.file_name, static_cast<int64_t>(c.bytes.size())};
    in.sources.push_back(std::move(s));
    Status st = env.svc().AddOrUpdate(env.ctx(), in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, Code::kInvalidParameter);
    EXPECT_TRUE(st.error().message.starts_with(c.message))
        << st.error().message;
    EXPECT_EQ(env.Count("system_resource"), 0);
    EXPECT_EQ(env.UploadedFiles(), 0u);
    EXPECT_EQ(env.Count("space_map_source_tile"), 0);
    auto after = env.maps().ById(env.ctx(), 1);
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->properties, (*before)->properties);
  }
}

// The extension, in upper or lower case, picks pictures or GeoJSON, and the size then picks the
// handler: kTileThreshold - 1 bytes still go to the small one, exactly kTileThreshold to the
// tiling one. The scripted handlers leave their kind in the style, where the test reads it.
TEST_F(SpaceMapTest, ExtensionAndSizePickTheHandler) {
  const struct {
    const char* name;
    size_t size;
    const char* kind;
  } cases[] = {{"a.PNG", 100, "image"},
               {"a.jpeg", kTileThreshold - 1, "image"},
               {"a.jpg", kTileThreshold, "raster"},
               {"a.GeoJSON", 100, "geojson"},
               {"a.geojson", kTileThreshold, "vector"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Square("lab", 0, 0, 0);
    in.sources.push_back(FileSource({}, c.name, "s1", c.size));
    const uint32_t id = Save(in);
    EXPECT_EQ(*Doc(id).Get(Properties::Part::kStyle,
                           std::vector<std::string>{"sources", "s1", "type"}),
              c.kind);
  }
}

// A handler may be left null. Its files are then refused with the same code as an unknown
// extension, although ".geojson" itself is known.
TEST(SpaceMapHandlersTest, GeoJsonWithoutItsHandlerIsNotSupported) {
  SourceHandlers h = testing::ScriptedHandlers();
  h.geojson = nullptr;
  MapEnv env(h);
  auto in = Square("lab", 0, 0, 0);
  in.sources.push_back(FileSource({}, "plan.geojson"));
  Status st = env.svc().AddOrUpdate(env.ctx(), in);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kNotSupported);
}

// Sources, extents, tiles and the kept sources of an update.
TEST_F(SpaceMapTest, SourcesPlaceTheMapAndUpdatesReplaceAllTiles) {
  AddOrUpdateSpaceMapInput in;
  in.param.name = "lab";
  in.param.user_data = {{"floor", 2}};
  in.sources.push_back(FileSource(
      {{"extent", {10, 50, 10.001, 50.001}}, {"tiles", 2}}, "a.png", "s1"));
  in.sources.push_back(FileSource({}, "b.geojson", "s2"));  // no extent
  in.sources.push_back(FileSource(
      {{"extent", {10.0005, 49.999, 10.002, 50.0005}}, {"tiles", 3}}, "c.png"));
  const uint32_t id = Save(in);
  Properties doc = Doc(id);
  // The corners enclose both extents: west 10, south 49.999, east 10.002, north 50.001, listed
  // clockwise from the north-west. The GeoJSON source has no extent and adds nothing.
  EXPECT_EQ(
      *doc.GetMapParam("lngLat"),
      (Json{{10, 50.001}, {10.002, 50.001}, {10.002, 49.999}, {10, 49.999}}));
  auto local = doc.GetMapParam("local");
  ASSERT_TRUE(local);
  // The local origin is the south-west corner, the fourth in the list. The north-west corner lies
  // 50.001 - 49.999 = 0.002 degrees above it, so its y is 0.002 * 111132 = 222.264.
  EXPECT_EQ((*local)[3], (Json{0, 0}));
  EXPECT_NEAR((*local)[0][1].get<double>(), 0.002 * 111132, 1e-6);
  ASSERT_TRUE(doc.Get(Properties::Part::kStyle, "metadata.minZoom"));
  const Json layers = *doc.Get(Properties::Part::kStyle, "layers");
  // One background layer plus one for each of the three sources, in the order they were sent.
  ASSERT_EQ(layers.size(), 4u);
  EXPECT_EQ(layers[0]["type"], "background");
  EXPECT_EQ(layers[1]["id"], "s1-layer");
  EXPECT_EQ(layers[2]["id"], "s2-layer");
  // Two tiles from the first source, none from the second and three from the last.
  EXPECT_EQ(env_.Count("space_map_source_tile"), 5);

  auto detail = env_.svc().LoadMap(env_.ctx(), {id});
  ASSERT_TRUE(detail && detail->record);
  EXPECT_EQ(detail->record->param.user_data, (Json{{"floor", 2}}));
  ASSERT_EQ(detail->record->sources.size(), 3u);
  std::string third;
  for (const auto& s : detail->record->sources) {
    EXPECT_FALSE(s.res_key.empty());
    if (s.uid != "s1" && s.uid != "s2") third = s.uid;
  }
  // The source sent without a uid was given one of 32 characters.
  EXPECT_EQ(third.size(), 32u);
  auto tile = env_.svc().LoadSourceTile(env_.ctx(), {"s1", "3", "1", "1"});
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->data, "s1/1");

  // Keep s1 only, from its stored file: the others are dropped and every old
  // tile is replaced.
  AddOrUpdateSpaceMapInput update;
  update.id = id;
  update.param.name = "lab";
  update.sources.push_back(
      KeptSource("s1", {{"extent", {10, 50, 10.001, 50.001}}, {"tiles", 1}}));
  EXPECT_EQ(Save(update), id);
  doc = Doc(id);
  // A source is recorded in three parts of the document, so a dropped one has to disappear from
  // each of them.
  EXPECT_EQ(doc.Get(Properties::Part::kParam, "sources")->size(), 1u);
  EXPECT_EQ(doc.Get(Properties::Part::kData, "sources")->size(), 1u);
  EXPECT_EQ(doc.Get(Properties::Part::kStyle, "sources")->size(), 1u);
  EXPECT_EQ(env_.Count("space_map_source_tile"), 1);
  tile = env_.svc().LoadSourceTile(env_.ctx(), {"s1", "3", "1", "1"});
  ASSERT_TRUE(tile);
  // The replacement has one tile, so the one that held "s1/1" is gone. A tile that is not stored
  // is answered successfully with empty data.
  EXPECT_EQ(tile->data, "");
  // The stored lngLat list of the update's properties is recomputed: the
  // request replaced "param"."map".
  EXPECT_EQ(*doc.GetMapParam("lngLat"),
            (Json{{10, 50.001}, {10.001, 50.001}, {10.001, 50}, {10, 50}}));

  // A kept source whose file was removed from the disk.
  std::optional<Json> key =
      doc.Get(Properties::Part::kData,
              std::vector<std::string>{"sources", "s1", "resKey"});
  // The resource key in the data part leads to the stored file, whose path is needed to delete it
  // behind the service's back.
  auto file = env_.resource().Load(env_.ctx(), {key->get<std::string>()});
  ASSERT_TRUE(file && file->record && file->record->file);
  const std::string path = file->record->file->path;
  // Lets go of the load result before the file it describes is deleted.
  file = {};
  std::filesystem::remove(path);
  Status st = env_.svc().AddOrUpdate(env_.ctx(), update);
  ASSERT_FALSE(st);
  // The uid is still known to the map, so this is kInternalError and not the kInvalidParameter an
  // unknown uid gets.
  EXPECT_EQ(st.error().code, Code::kInternalError);
}

// An affine transform has six unknowns and each point pair settles two, so three pairs are needed.
// {1} and {2} lack a coordinate, leaving one usable point of three, and a local list of two cannot
// be paired with three lngLat points.
TEST_F(SpaceMapTest, InputTheTransformsCannotBeBuiltFromIsRefused) {
  const struct {
    const char* name;
    Json properties;
  } cases[] = {
      {"no lngLat and no source", {{"bearing", 0}}},
      {"two lngLat points", {{"lngLat", {{10, 50}, {10.1, 50.1}}}}},
      {"one usable point", {{"lngLat", {{10, 50}, {1}, {2}}}}},
      {"short local",
       {{"lngLat", {{10, 50}, {10.1, 50}, {10.1, 50.1}}},
        {"local", {{0, 0}, {1, 1}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddOrUpdateSpaceMapInput in;
    in.param.name = "x";
    in.param.properties = c.properties;
    Status st = env_.svc().AddOrUpdate(env_.ctx(), in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, Code::kInvalidParameter);
    EXPECT_EQ(st.error().message, kInvalidCoordinates);
  }
  // Enough points, but (10, 50), (10.1, 50.1) and (10.2, 50.2) lie on one line and fix no unique
  // transform. This shows up only when solving, hence the different code.
  AddOrUpdateSpaceMapInput collinear;
  collinear.param.properties = {
      {"lngLat", {{10, 50}, {10.1, 50.1}, {10.2, 50.2}}}};
  Status st = env_.svc().AddOrUpdate(env_.ctx(), collinear);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kOperationFailed);
  EXPECT_EQ(env_.Count("space_map"), 1);  // map 1
  // Each refused input named no building, so a save that created one before failing would raise
  // this count.
  EXPECT_EQ(env_.Count("space_building"), 1);
  EXPECT_TRUE(env_.TakeEvents().empty());

  // The square is valid in itself, so the refusal comes from id 55, which no map has.
  AddOrUpdateSpaceMapInput missing = Square("x", 0, 0, 0);
  missing.id = 55;
  st = env_.svc().AddOrUpdate(env_.ctx(), missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kInvalidParameter);
}

// A missing map is an error for LoadMap but not for LoadStyle, which succeeds without a style.
TEST_F(SpaceMapTest, LoadMapAndStyle) {
  auto missing = env_.svc().LoadMap(env_.ctx(), {5});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Code::kInvalidParameter);
  auto no_style = env_.svc().LoadStyle(env_.ctx(), {5});
  ASSERT_TRUE(no_style);
  EXPECT_FALSE(no_style->style);

  const uint32_t id = Save(Square("lab", 0, 0, 0));
  auto style = env_.svc().LoadStyle(env_.ctx(), {id});
  ASSERT_TRUE(style && style->style);
  EXPECT_EQ((*style->style)["version"], 8);
  EXPECT_EQ((*style->style)["name"], "lab");
  EXPECT_EQ((*style->style)["id"], std::to_string(id));
  EXPECT_TRUE(style->style->contains("metadata"));
  // The version is added when the style is loaded and is not part of the stored document, so code
  // reading the stored style must not expect it.
  EXPECT_FALSE(Doc(id).Style()->contains("version"));
}

// Checks three things on one set of buildings: the list is complete in spite of the page size, the
// map named by the setting leads its building, and query characters are taken literally.
TEST_F(SpaceMapTest, SearchListsEveryMatchAndTheFirstMapFirst) {
  const uint32_t second = Save(Square("second", 1, 20, 0));
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(env_.svc().AddSpaceBuilding(
        env_.ctx(), {fmt::format("b{}", i), {{"k", i}}}));
  }
  ASSERT_TRUE(env_.svc().AddSpaceBuilding(env_.ctx(), {"50%_off", {}}));
  ASSERT_TRUE(env_.svc().AddSpaceBuilding(env_.ctx(), {"50x off", {}}));
  ASSERT_TRUE(env_.svc().AddSpaceBuilding(env_.ctx(), {"gone", {}}));
  // AddSpaceBuilding returns no id, so the new building is searched by name to get it.
  auto gone = env_.svc().Search(env_.ctx(), {"gone", false, {}});
  ASSERT_TRUE(gone && gone->records.size() == 1);
  ASSERT_TRUE(env_.svc().Delete(env_.ctx(), {gone->records[0].id}));
  ASSERT_TRUE(env_.config().UpsetConfig(
      env_.ctx(), {kMapConfigKey, Json{{kFirstMapKey, second}}}));

  SearchSpaceBuildingsInput all;
  // Smaller than the 28 matches on purpose: the page size does not cut the list.
  all.page.page_size = 10;
  auto out = env_.svc().Search(env_.ctx(), all);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->records.size(), 28u);  // Default, b0…b24, 50%_off, 50x off
  EXPECT_EQ(out->page.total, 28);
  ASSERT_EQ(out->records[0].id, 1u);
  ASSERT_EQ(out->records[0].maps.size(), 2u);
  // By id, map 1 would come before this one; the setting puts it first.
  EXPECT_EQ(out->records[0].maps[0].id, second);
  EXPECT_EQ(out->records[0].maps[1].id, 1u);

  auto with_deleted = env_.svc().Search(env_.ctx(), {"", true, {}});
  ASSERT_TRUE(with_deleted);
  // The 28 from before plus the deleted "gone".
  EXPECT_EQ(with_deleted->page.total, 29);

  // "%" and "_" are ordinary characters here: as wildcards, "50%" would also find "50x off" and
  // "50_" would find two. Case is ignored, so "B1" finds b1 and b10 to b19, 11 in all.
  const struct {
    const char* query;
    size_t matches;
  } cases[] = {{"50%", 1}, {"50_", 0}, {"50", 2}, {"B1", 11}, {"zzz", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = env_.svc().Search(env_.ctx(), {c.query, false, {}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->records.size(), c.matches);
  }

  // Loading a single building puts the configured map first as well.
  auto loaded = env_.svc().Load(env_.ctx(), {1, 0, false});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->maps[0].id, second);
}

// The update renames the building and clears its deleted flag, while the properties sent with it
// are ignored: {"k": 1} stays in spite of {"k": 2}. An unknown id is no error.
TEST_F(SpaceMapTest, UpdateSpaceBuildingChangesOnlyTheNameAndRestores) {
  ASSERT_TRUE(env_.svc().AddSpaceBuilding(env_.ctx(), {"old", {{"k", 1}}}));
  auto found = env_.svc().Search(env_.ctx(), {"old", false, {}});
  ASSERT_TRUE(found && found->records.size() == 1);
  const uint32_t id = found->records[0].id;
  ASSERT_TRUE(env_.svc().Delete(env_.ctx(), {id}));
  ASSERT_TRUE(
      env_.svc().UpdateSpaceBuilding(env_.ctx(), {id, "new", {{"k", 2}}}));
  auto b = env_.svc().Load(env_.ctx(), {id, 0, false});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, id);
  EXPECT_EQ(b->building.name, "new");
  EXPECT_EQ(b->building.properties, (Json{{"k", 1}}));
  EXPECT_FALSE(b->building.is_deleted);
  EXPECT_TRUE(env_.svc().UpdateSpaceBuilding(env_.ctx(), {999, "x", {}}));
}

// The uid is the key of a source within the document, so a second "s1" would take the place of the
// first.
TEST_F(SpaceMapTest, DuplicateSourceUidsAreRefused) {
  auto in = Square("lab", 0, 0, 0);
  in.sources = {FileSource({}, "a.png", "s1"), FileSource({}, "b.png", "s1")};
  Status st = env_.svc().AddOrUpdate(env_.ctx(), in);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kInvalidParameter);
}

}  // namespace
}  // namespace vek::space_map

namespace vek::space_map {
namespace {

// The built-in handlers behind the service: a small GeoJSON file places the
// map by its extent and keeps its resource key.
TEST(SpaceMapHandlersTest, BuiltInGeoJsonHandlerPlacesTheMap) {
  // Uses the real handlers, so the extent comes from parsing the file and not from a script.
  MapEnv env(DefaultSourceHandlers());
  ASSERT_TRUE(env.svc().Init(env.ctx()));
  const std::string geojson =
      R"({"type":"FeatureCollection","features":[{"type":"Feature",)"
      R"("properties":{"type":"block","name":"room"},"geometry":{"type":)"
      R"("Polygon","coordinates":[[[10,50],[10.001,50],[10.001,50.001],)"
      R"([10,50.001],[10,50]]]}}]})";
  AddOrUpdateSpaceMapInput in;
  in.param.name = "rooms";
  SpaceMapSourceWithFile s;
  s.source.uid = "g1";
  s.file = UploadFile{std::make_shared<std::istringstream>(geojson),
                      "rooms.geojson", static_cast<int64_t>(geojson.size())};
  in.sources.push_back(s);
  Status st = env.svc().AddOrUpdate(env.ctx(), in);
  ASSERT_TRUE(st) << st.error().ToString();
  // The start created map 1 in an empty database, so the new map has id 2.
  auto q = env.svc().QueryMap(env.ctx(), {{2}, {}});
  ASSERT_TRUE(q && q->records.size() == 1);
  // The bounding box of the polygon, from 10 to 10.001 and 50 to 50.001, listed clockwise from the
  // north-west although the ring in the file starts at the south-west.
  EXPECT_EQ(q->records[0].param.properties["lngLat"],
            (Json{{10, 50.001}, {10.001, 50.001}, {10.001, 50}, {10, 50}}));
  auto style = env.svc().LoadStyle(env.ctx(), {2});
  ASSERT_TRUE(style && style->style);
  EXPECT_EQ((*style->style)["sources"]["g1"]["type"], "geojson");
  auto detail = env.svc().LoadMap(env.ctx(), {2});
  ASSERT_TRUE(detail && detail->record);
  ASSERT_EQ(detail->record->sources.size(), 1u);
  EXPECT_FALSE(detail->record->sources[0].res_key.empty());
}

}  // namespace
}  // namespace vek::space_map
