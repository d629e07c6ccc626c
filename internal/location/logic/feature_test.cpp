/*
 * Tests the map-feature operations against a real schema in a test database. Each case goes
 * through the service and then reads the table directly, so results and stored rows are checked
 * apart. Database failures are provoked by injecting a fault for a statement containing a given
 * text. Ids are handed out from 1 in order of insertion, and many expectations name rows by those
 * ids.
 */
#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/testing/schema_db.h"
#include "internal/location/dao/map_feature_dao.h"
#include "internal/location/logic/location.h"
#include "internal/location/model/ddl/tables.h"

namespace vek::location {
namespace {

// Properties default to an empty object for the tests that care only about type and map.
MapFeatureParam Param(const char* type, Json props = Json::object()) {
  return {type, std::move(props)};
}

class FeatureTest : public ::testing::Test {
 protected:
  // Reads all rows through the DAO and not through SearchFeature, whose clean-up could delete rows
  // while they are being counted.
  std::vector<dao::MapFeatureRow> Rows() {
    auto r = dao_.Search(ctx_, {}, "");
    EXPECT_TRUE(r);
    return r ? *r : std::vector<dao::MapFeatureRow>{};
  }
  std::vector<uint32_t> IdsOf(const std::vector<MapFeature>& fs) {
    std::vector<uint32_t> out;
    for (const auto& f : fs) out.push_back(f.Id);
    return out;
  }

  Context ctx_;
  FakeClock clock_;
  vek::testing::SchemaDb db_{ddl::LocationTables()};
  dao::MapFeatureDao dao_{db_.conn()};
  // Built last, from the connection and clock declared above it.
  sLocation loc_{db_.conn(), std::make_shared<AnchorDiagStore>(clock_), clock_};
};

TEST_F(FeatureTest, AddKeepsOneMapFeaturePerMap) {
  auto first =
      loc_.AddFeature(ctx_, {Param("map", {{"boundsEnable", true}}), 5});
  ASSERT_TRUE(first);
  EXPECT_NE(first->Id, 0u);
  // Map 5 already has its "map" feature when the cases start, so only the first case is turned
  // away; "area" is stored twice for the same map.
  const struct {
    const char* type;
    uint32_t map;
    bool stored;
  } cases[] = {{"map", 5, false},
               {"area", 5, true},
               {"map", 6, true},
               {"area", 5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + std::to_string(c.map));
    const size_t before = Rows().size();
    auto r = loc_.AddFeature(ctx_, {Param(c.type), c.map});
    ASSERT_TRUE(r);
    // A refused feature is still a successful call, and only the zero id tells it from a stored
    // one.
    EXPECT_EQ(r->Id != 0, c.stored);
    EXPECT_EQ(Rows().size(), before + (c.stored ? 1 : 0));
  }
  // LoadFeature takes the id as text.
  auto back = loc_.LoadFeature(ctx_, {std::to_string(first->Id)});
  ASSERT_TRUE(back && back->Record);
  EXPECT_EQ(*back->Record, Param("map", {{"boundsEnable", true}}));

  // Database failures of the look-up and of the insert are code 50.
  db_.conn()->InjectFault({1, "SELECT \"id\" FROM \"map_feature\""});
  // Map 7 has no features yet; the error comes from the look-up of an existing "map" feature,
  // before any insert.
  auto looked = loc_.AddFeature(ctx_, {Param("map"), 7});
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error().code, Code::kInternalError);
  db_.conn()->InjectFault({1, "INSERT INTO \"map_feature\""});
  // "area" skips that look-up, so here the insert is the statement that fails.
  auto inserted = loc_.AddFeature(ctx_, {Param("area"), 7});
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().code, Code::kInternalError);
}

// Map 5 holds "map" features 1 and 3 and "area" 2; map 6 two "map" features.
TEST_F(FeatureTest, OnlyASingleMapSearchDeletesSurplusMapFeatures) {
  ASSERT_TRUE(loc_.BatchAddFeature(
      ctx_, {5, {Param("map", {{"n", 1}}), Param("area"), Param("map")}}));
  ASSERT_TRUE(loc_.BatchAddFeature(ctx_, {6, {Param("map"), Param("map")}}));
  vek::testing::ScopedLogCapture log;
  // The cases share one table and depend on their order. The first three delete nothing, the
  // fourth removes row 3 of map 5, so the fifth finds only 1 and 2; the sixth removes row 5 of map
  // 6.
  const struct {
    std::vector<uint32_t> maps;
    std::string type;
    std::vector<uint32_t> returned;
    size_t left;  // rows in the table afterwards
  } cases[] = {
      {{5, 6}, "", {1, 2, 3, 4, 5}, 5},
      {{}, "", {1, 2, 3, 4, 5}, 5},
      {{5}, "area", {2}, 5},
      {{5}, "map", {1, 3}, 4},
      {{5}, "", {1, 2}, 4},
      {{6}, "", {4, 5}, 3},
      {{7}, "", {}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.maps) + c.type);
    SearchMapFeatureOutput out;
    ASSERT_TRUE(loc_.SearchFeature(ctx_, {c.maps, c.type}, out));
    // The search that deletes a row still returns it: {5} with "map" gives 1 and 3 and leaves four
    // rows.
    EXPECT_EQ(IdsOf(out.Records), c.returned);
    EXPECT_EQ(Rows().size(), c.left);
  }
  EXPECT_TRUE(log.HasLine(
      "warning map 5 has more than one map feature: deleting feature 3"));
  // The survivor is the feature stored first, with its own properties.
  auto first = loc_.LoadFeature(ctx_, {"1"});
  ASSERT_TRUE(first && first->Record);
  EXPECT_EQ(first->Record->Properties, (Json{{"n", 1}}));

  // A failed clean-up is returned beside every row read.
  ASSERT_TRUE(loc_.BatchAddFeature(ctx_, {5, {Param("map")}}));
  db_.conn()->InjectFault({1, "DELETE FROM \"map_feature\""});
  SearchMapFeatureOutput out;
  auto st = loc_.SearchFeature(ctx_, {{5}, ""}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kDbOperationError);
  // The new feature got id 6, although 3 and 5 are free again. It is surplus, but still listed
  // because the deletion failed.
  EXPECT_EQ(IdsOf(out.Records), (std::vector<uint32_t>{1, 2, 6}));
  // A failed read is returned unchanged, with no records.
  db_.conn()->InjectFault({1, "FROM \"map_feature\""});
  st = loc_.SearchFeature(ctx_, {{5}, ""}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kDbOperationError);
  EXPECT_TRUE(out.Records.empty());
}

TEST_F(FeatureTest, LoadUpdateAndDeleteByIdLeaveMissingIdsAlone) {
  auto id = loc_.AddFeature(ctx_, {Param("area", {{"a", 1}}), 5});
  ASSERT_TRUE(id);
  // An unused number, a word, an empty text and a negative number all end the same way: success
  // without a record.
  for (const char* missing : {"99", "abc", "", "-1"}) {
    SCOPED_TRACE(missing);
    auto r = loc_.LoadFeature(ctx_, {missing});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Record);
  }
  UpdateMapFeatureInput up;
  up.Id = id->Id;
  // Differs from the stored map 5 on purpose: the row below keeps 5 while type and properties
  // change.
  up.MapId = 9;
  up.Type = "map";
  up.Properties = {{"b", 2}};
  ASSERT_TRUE(loc_.UpdateFeature(ctx_, up));
  EXPECT_EQ(Rows()[0], (dao::MapFeatureRow{id->Id, 5, "map", "{\"b\":2}"}));
  up.Id = 99;
  // Updating or deleting an id that does not exist succeeds and changes nothing.
  EXPECT_TRUE(loc_.UpdateFeature(ctx_, up));
  EXPECT_TRUE(loc_.DeleteFeature(ctx_, {99}));
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_TRUE(loc_.DeleteFeature(ctx_, {id->Id}));
  EXPECT_TRUE(Rows().empty());
}

TEST_F(FeatureTest, BatchDeleteFiltersByTypeAndMap) {
  // Before each case the rows are 1 "map" and 2 "area" on map 5, 3 "map" and 4 "area" on map 6.
  // Type and map together remove row 2; map 5 alone removes 1 and 2; "area" alone removes 2 and 4;
  // no filter is refused.
  const struct {
    std::string type;
    uint32_t map;
    Code code;
    std::vector<int64_t> left;
  } cases[] = {
      {"area", 5, Code::kOk, {1, 3, 4}},
      {"", 5, Code::kOk, {3, 4}},
      {"area", 0, Code::kOk, {1, 3}},
      {"", 0, Code::kInvalidParameter, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + std::to_string(c.map));
    // Fresh tables restart the ids at 1, which the expected lists rely on.
    db_.DropAllTables();
    ASSERT_TRUE(db::AutoMigrate(*db_.conn(), ctx_, ddl::LocationTables()));
    ASSERT_TRUE(loc_.BatchAddFeature(ctx_, {5, {Param("map"), Param("area")}}));
    ASSERT_TRUE(loc_.BatchAddFeature(ctx_, {6, {Param("map"), Param("area")}}));
    auto r = loc_.BatchDeleteFeature(ctx_, {c.type, c.map});
    EXPECT_EQ(r ? Code::kOk : r.error().code, c.code);
    std::vector<int64_t> left;
    for (const auto& row : Rows()) left.push_back(row.id);
    EXPECT_EQ(left, c.left);
  }
}

TEST_F(FeatureTest, BatchUpdateRefusesIncompleteInputAndUpdatesOnlyProperties) {
  ASSERT_TRUE(loc_.BatchAddFeature(ctx_, {5, {Param("map", {{"v", 1}})}}));
  auto feature = [](uint32_t id, const char* type, int v) {
    MapFeature f;
    f.Id = id;
    f.Type = type;
    f.Properties = {{"v", v}};
    return f;
  };
  // One reason each: no map, no features, a feature without id, a feature without type.
  const struct {
    uint32_t map;
    std::vector<MapFeature> features;
  } refused[] = {
      {0, {feature(1, "area", 2)}},
      {5, {}},
      {5, {feature(1, "area", 2), feature(0, "area", 3)}},
      {5, {feature(7, "", 3)}},
  };
  for (const auto& c : refused) {
    auto r = loc_.BatchUpdateFeature(ctx_, {c.map, c.features});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(Code::kInvalidParameter));
    EXPECT_EQ(Rows().size(), 1u);
    // In the third case the first feature is valid, yet row 1 keeps its old value: nothing is
    // written until all are checked.
    EXPECT_EQ(Rows()[0].properties, "{\"v\":1}");
  }
  // Row 1 belongs to map 5 as "map", but is sent with map 6 and "area": only its properties
  // change. Id 7 is unknown and becomes a new row with the map and type given.
  ASSERT_TRUE(loc_.BatchUpdateFeature(
      ctx_, {6, {feature(1, "area", 2), feature(7, "area", 3)}}));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (dao::MapFeatureRow{1, 5, "map", "{\"v\":2}"}));
  EXPECT_EQ(rows[1], (dao::MapFeatureRow{7, 6, "area", "{\"v\":3}"}));

  // The batch update also runs as an INSERT statement, so the same fault text serves both this
  // call and the batch add below.
  db_.conn()->InjectFault({1, "INSERT INTO \"map_feature\""});
  auto failed = loc_.BatchUpdateFeature(ctx_, {6, {feature(1, "area", 9)}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, Code::kInternalError);
  db_.conn()->InjectFault({1, "INSERT INTO \"map_feature\""});
  auto added = loc_.BatchAddFeature(ctx_, {6, {Param("area")}});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().code, Code::kInternalError);
  // Neither failed batch left a row behind.
  EXPECT_EQ(Rows().size(), 2u);
}

}  // namespace
}  // namespace vek::location
