/*
 * Checks the JSON forms of the location records in both directions. Written forms are compared as
 * whole objects, so a surplus key fails as surely as a missing one; reading is checked field by
 * field with members of unexpected types.
 */
#include <gtest/gtest.h>

#include "internal/location/model/feature.h"
#include "internal/location/model/map_device.h"

namespace vek::location {
namespace {

TEST(LocationModelTest, JsonFormsLeaveOutEmptyMembers) {
  // MapId and Properties stay unset, and the expected object has no key for them.
  MapFeature f;
  f.Id = 3;
  f.Type = "area";
  // Coordinate stays unset and must leave no key, whereas the unset Power must appear as null.
  MapDevice d;
  d.Uid = "A";
  d.Name = "n";
  d.Type = DeviceType::kAnchor;
  const struct {
    Json got, want;
  } cases[] = {
      {Json(f), Json{{"id", 3}, {"type", "area"}}},
      {Json(MapFeatureParam{"map", {{"walls", Json::array({1})}}}),
       Json{{"type", "map"}, {"properties", {{"walls", {1}}}}}},
      {Json(DeviceCoordinate{{1, 2, 3}, ""}),
       Json{{"coords", {1.0, 2.0, 3.0}}}},
      {Json(d), Json{{"uid", "A"},
                     {"name", "n"},
                     {"type", 4},
                     {"online", false},
                     {"sid", 0},
                     {"power", nullptr},
                     {"product", ""},
                     {"disable", false},
                     {"unSynced", false},
                     {"needRestart", false},
                     {"properties", Json::object()}}},
      {Json(QueryMapDeviceOutput{}),
       Json{{"devices", Json::array()}, {"links", Json::array()}}},
      {Json(SearchMapFeatureOutput{}), Json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LocationModelTest, ReadingIsLenient) {
  MapFeature f =
      Json{{"id", "7"}, {"mapId", 5.9}, {"type", 1}, {"properties", nullptr}}
          .get<MapFeature>();
  EXPECT_EQ(f.Id, 7u);
  // The fraction is cut off, not rounded: 5.9 gives 5.
  EXPECT_EQ(f.MapId, 5u);
  EXPECT_EQ(f.Type, "1");
  EXPECT_TRUE(f.Properties.is_null());
  DeviceCoordinate c =
      Json{{"coords", {1, "2", "x"}}, {"csr", "WGS84"}}.get<DeviceCoordinate>();
  // The text "2" counts as 2 and "x" as 0, so the vector keeps three elements.
  EXPECT_EQ(c, (DeviceCoordinate{{1, 2, 0}, "WGS84"}));
  // A text has no members to find, so the record keeps its defaults.
  EXPECT_EQ(Json("text").get<MapFeature>(), MapFeature{});
}

}  // namespace
}  // namespace vek::location
