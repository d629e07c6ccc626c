/*
 * Pins the JSON keys of the records by comparing converted values with literal documents, and
 * checks that a placed map survives being written and read again.
 */
#include "internal/space_map/model/space_map.h"

#include <gtest/gtest.h>

namespace vek::space_map {
namespace {

TEST(SpaceMapRecordTest, MapWithParamKeysAndRoundTrip) {
  SpaceMapWithParam m;
  m.id = 2;
  // The last member is an empty object, so "userData" is missing from the expected document.
  m.param = {"floor", 9, Json{{"height", 3}}, Json::object()};
  m.lng_lat_to_local = {{1, 0, -5}, {0, 1, -6}};
  m.local_to_lng_lat = {{1, 0, 5}, {0, 1, 6}};
  Json j = m;
  EXPECT_EQ(j, Json::parse(R"({"id":2,"uid":"","name":"floor","areaId":9,
      "properties":{"height":3},"local":[[1,0,-5],[0,1,-6]],
      "lngLat":[[1,0,5],[0,1,6]]})"));
  auto back = j.get<SpaceMapWithParam>();
  // The records have no operator==, so the round trip is compared in JSON form.
  EXPECT_EQ(Json(back), j);

  // The empty record of an area id without map.
  EXPECT_EQ(Json(SpaceMapWithParam{}), Json::parse(R"({"id":0,"uid":"",
      "name":"","areaId":0,"local":[],"lngLat":[]})"));
  EXPECT_EQ(Json::object().get<SpaceMapWithParam>().id, 0u);
}

TEST(SpaceMapRecordTest, DetailAndBuildingKeys) {
  // A null Json also counts as empty, hence no "properties" for this map.
  SpaceMapDetail d{
      4, {"f", 4, Json(), Json{{"u", 1}}}, {{"s1", Json{{"a", 1}}, "rk"}}};
  EXPECT_EQ(Json(d), Json::parse(R"({"id":4,"name":"f","areaId":4,
      "userData":{"u":1},"sources":[{"uid":"s1","properties":{"a":1},
      "resKey":"rk"}]})"));
  // A building's "properties" is written without an emptiness check, so {} stays.
  LoadSpaceBuildingOutput b{
      1, {"Default", Json::object(), false}, {{1, "Default", false}}};
  EXPECT_EQ(Json(b), Json::parse(R"({"id":1,"name":"Default","properties":{},
      "isDeleted":false,"maps":[{"id":1,"name":"Default",
      "isDeleted":false}]})"));
  SearchSpaceBuildingsOutput s{{2, ""}, {{1, "B", true, {}}}};
  EXPECT_EQ(Json(s), Json::parse(R"({"total":2,"records":[{"id":1,"name":"B",
      "isDeleted":true,"maps":[]}]})"));
}

}  // namespace
}  // namespace vek::space_map
