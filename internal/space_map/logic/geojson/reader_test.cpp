/*
 * Feeds small GeoJSON texts to ReadFeatureCollection and compares records, extent or error with
 * expected values. The two helpers build the text: one wraps features into a collection, the other
 * makes a single point feature. Successful cases cover normalisation, the extent, geometry types,
 * ids and shared properties; failing ones compare the exact message, including the feature index.
 * The last test checks the position limit from both sides.
 */
#include "internal/space_map/logic/geojson/reader.h"

#include <gtest/gtest.h>

#include <string>

namespace vek::space_map::geojson {
namespace {

// Takes the features already joined by commas; an empty argument gives a collection with an empty
// list.
std::string Collection(const std::string& features) {
  return R"({"type":"FeatureCollection","features":[)" + features + "]}";
}

// std::to_string writes six decimals, so coordinates needing more digits would not reach the
// reader exactly.
std::string PointFeature(double lng, double lat) {
  return R"({"type":"Feature","properties":{},"geometry":{"type":"Point","coordinates":[)" +
         std::to_string(lng) + "," + std::to_string(lat) + "]}}";
}

// Covers one correction in each direction and its far ends: 540 - 360 = 180 and -540 + 360 = -180.
// The values 180 and -180 are both in range and stay distinct, so neither is folded onto the
// other.
TEST(GeoJsonReaderTest, LongitudesAreNormalisedOnceAndGrowTheExtent) {
  const struct {
    double lng, want;
  } cases[] = {{190, -170}, {-190, 170},  {180, 180},  {-180, -180},
               {540, 180},  {-540, -180}, {12.5, 12.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lng);
    auto out = ReadFeatureCollection(Collection(PointFeature(c.lng, 10)));
    ASSERT_TRUE(out.has_value()) << out.error().ToString();
    ASSERT_EQ(out->features.size(), 1u);
    // A part is a flat list, longitude first, so one point is two numbers.
    EXPECT_EQ(out->features[0].parts[0], (std::vector<double>{c.want, 10}));
    // With a single position the minimum and maximum coincide. The longitude here is the
    // normalised one, not the one in the text.
    EXPECT_EQ(out->extent, (geo::Extent{c.want, 10, c.want, 10}));
  }
}

// The third point lands on the others because -352 + 360 = 8. The extent therefore has no width or
// height, yet is present.
TEST(GeoJsonReaderTest, FeaturesAtOnePlaceGiveAPointExtent) {
  auto out = ReadFeatureCollection(Collection(PointFeature(8, 47) + "," +
                                              PointFeature(8, 47) + "," +
                                              PointFeature(-352, 47)));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->extent, (geo::Extent{8, 47, 8, 47}));
}

// The two features set different sides: the line gives the minimum (-1, -4) and the polygon's
// outer ring the maximum (3, 5). An extent restarted for each feature would lose one of them.
// Neither feature has properties, which is allowed.
TEST(GeoJsonReaderTest, ExtentCoversEveryPositionOfEveryGeometry) {
  auto out = ReadFeatureCollection(Collection(
      R"({"type":"Feature","geometry":{"type":"Polygon","coordinates":[[[1,2],[3,2],[3,5],[1,2]],[[1.5,2.5],[2,2.5],[2,3],[1.5,2.5]]]}},)"
      R"({"type":"Feature","geometry":{"type":"LineString","coordinates":[[-1,0],[0,-4]]}})"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->extent, (geo::Extent{-1, -4, 3, 5}));
}

// The features stand in the same order as the expected rows below. The last two have a null
// geometry and no geometry member, and both must still yield a record.
TEST(GeoJsonReaderTest, ReadsEveryGeometryType) {
  auto out = ReadFeatureCollection(Collection(
      R"({"type":"Feature","geometry":{"type":"Point","coordinates":[1,2,30]}},)"
      R"({"type":"Feature","geometry":{"type":"MultiPoint","coordinates":[[1,2],[3,4]]}},)"
      R"({"type":"Feature","geometry":{"type":"LineString","coordinates":[[1,2],[3,4]]}},)"
      R"({"type":"Feature","geometry":{"type":"MultiLineString","coordinates":[[[1,2],[3,4]],[[5,6],[7,8]]]}},)"
      R"({"type":"Feature","geometry":{"type":"Polygon","coordinates":[[[0,0],[4,0],[4,4],[0,0]],[[1,1],[2,1],[2,2],[1,1]]]}},)"
      R"({"type":"Feature","geometry":{"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1],[0,0]]],[[[5,5],[6,5],[6,6],[5,5]],[[5.2,5.2],[5.4,5.2],[5.4,5.4],[5.2,5.2]]]]}},)"
      R"({"type":"Feature","geometry":null,"properties":{"name":"nowhere"}},)"
      R"({"type":"Feature"})"));
  ASSERT_TRUE(out.has_value()) << out.error().ToString();
  const struct {
    GeometryType type;
    size_t parts;
    // Parallel to the parts for polygons and empty for other types. The MultiPolygon has a plain
    // polygon and one with a hole, hence three rings flagged true, true, false.
    std::vector<bool> exterior;
  } want[] = {
      {GeometryType::kPoint, 1, {}},
      {GeometryType::kPoint, 1, {}},
      {GeometryType::kLineString, 1, {}},
      {GeometryType::kLineString, 2, {}},
      {GeometryType::kPolygon, 2, {true, false}},
      {GeometryType::kPolygon, 3, {true, true, false}},
      {GeometryType::kNone, 0, {}},
      {GeometryType::kNone, 0, {}},
  };
  // An ASSERT, because the loop below indexes both lists by the same number.
  ASSERT_EQ(out->features.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out->features[i].type, want[i].type);
    EXPECT_EQ(out->features[i].parts.size(), want[i].parts);
    EXPECT_EQ(out->features[i].exterior, want[i].exterior);
  }
  // The source position was [1,2,30]; the third number is dropped.
  EXPECT_EQ(out->features[0].parts[0], (std::vector<double>{1, 2}));
  // A MultiPoint puts its points into one part, one after the other.
  EXPECT_EQ(out->features[1].parts[0], (std::vector<double>{1, 2, 3, 4}));
  // A feature without geometry keeps its properties.
  EXPECT_EQ(out->features[6].properties, (Json{{"name", "nowhere"}}));
}

// The properties hold a member called "type" on purpose: it must pass through as data and not be
// confused with the type of the feature or geometry.
TEST(GeoJsonReaderTest, GeometryCollectionBecomesOneFeaturePerMember) {
  auto out = ReadFeatureCollection(Collection(
      R"({"type":"Feature","id":7,"properties":{"name":"a","type":"block"},)"
      R"("geometry":{"type":"GeometryCollection","geometries":[)"
      R"({"type":"Point","coordinates":[1,2]},)"
      R"({"type":"LineString","coordinates":[[1,2],[3,4]]},)"
      R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]}]}})"));
  ASSERT_TRUE(out.has_value()) << out.error().ToString();
  ASSERT_EQ(out->features.size(), 3u);
  EXPECT_EQ(out->features[0].type, GeometryType::kPoint);
  EXPECT_EQ(out->features[1].type, GeometryType::kLineString);
  EXPECT_EQ(out->features[2].type, GeometryType::kPolygon);
  // Each member gets its own full copy of properties and id, so consumers can treat the three as
  // separate features.
  for (const Feature& f : out->features) {
    EXPECT_EQ(f.properties, (Json{{"name", "a"}, {"type", "block"}}));
    EXPECT_EQ(f.id, 7u);
  }
}

// Zero is a real id and must differ from an absent one. The negative, text and fractional ids
// leave the field empty, while their features are still read. The features carry no geometry, so
// nothing else can decide the outcome.
TEST(GeoJsonReaderTest, OnlyNonNegativeIntegerIdsAreKept) {
  auto out = ReadFeatureCollection(Collection(
      R"({"type":"Feature","id":0},{"type":"Feature","id":-3},)"
      R"({"type":"Feature","id":"r1"},{"type":"Feature","id":2.5})"));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->features.size(), 4u);
  EXPECT_EQ(out->features[0].id, 0u);
  EXPECT_FALSE(out->features[1].id);
  EXPECT_FALSE(out->features[2].id);
  EXPECT_FALSE(out->features[3].id);
}

// An empty list of features is valid input. The extent stays unset, so callers have to test it
// before use.
TEST(GeoJsonReaderTest, ACollectionWithoutPositionsHasNoExtent) {
  auto out = ReadFeatureCollection(Collection(""));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->features.empty());
  EXPECT_FALSE(out->extent);
}

TEST(GeoJsonReaderTest, InvalidFilesFailWithInvalidParameter) {
  // 600 nested lists exceed the parser's limit of 512 levels, so the text is refused during
  // parsing, before any feature is looked at.
  const std::string deep =
      Collection(R"({"type":"Feature","properties":)" + std::string(600, '[') +
                 std::string(600, ']') + "}");
  const struct {
    const char* name;
    std::string text;
    // The whole message is compared, prefix included. The "latitude 91" case puts a valid feature
    // first, so it shows that the index counts from zero and names the failing feature. The
    // longitudes 541 and -541 become 181 and -181 after the one correction and are still out of
    // range.
    std::string message;
  } cases[] = {
      {"not JSON", "{\"type\":", "invalid GeoJSON: invalid JSON"},
      {"too deep", deep, "invalid GeoJSON: JSON nested deeper than 512 levels"},
      {"a list", "[]", "invalid GeoJSON: not a FeatureCollection"},
      {"a feature", R"({"type":"Feature","geometry":null})",
       "invalid GeoJSON: not a FeatureCollection"},
      {"no features", R"({"type":"FeatureCollection"})",
       "invalid GeoJSON: a FeatureCollection without a \"features\" list"},
      {"features not a list", R"({"type":"FeatureCollection","features":{}})",
       "invalid GeoJSON: a FeatureCollection without a \"features\" list"},
      {"feature not an object", Collection("1"),
       "invalid GeoJSON: feature 0: not an object of type \"Feature\""},
      {"latitude 91",
       Collection(PointFeature(0, 0) + "," + PointFeature(0, 91)),
       "invalid GeoJSON: feature 1: coordinates out of range"},
      {"latitude -90.5", Collection(PointFeature(0, -90.5)),
       "invalid GeoJSON: feature 0: coordinates out of range"},
      {"longitude 541", Collection(PointFeature(541, 0)),
       "invalid GeoJSON: feature 0: coordinates out of range"},
      {"longitude -541", Collection(PointFeature(-541, 0)),
       "invalid GeoJSON: feature 0: coordinates out of range"},
      {"one number",
       Collection(
           R"({"type":"Feature","geometry":{"type":"Point","coordinates":[1]}})"),
       "invalid GeoJSON: feature 0: a position is not a list of two numbers"},
      {"text number",
       Collection(
           R"({"type":"Feature","geometry":{"type":"LineString","coordinates":[[1,"2"],[3,4]]}})"),
       "invalid GeoJSON: feature 0: a position is not a list of two numbers"},
      {"nested wrongly",
       Collection(
           R"({"type":"Feature","geometry":{"type":"Polygon","coordinates":[1,2]}})"),
       "invalid GeoJSON: feature 0: coordinates nested wrongly"},
      {"no coordinates",
       Collection(R"({"type":"Feature","geometry":{"type":"Point"}})"),
       "invalid GeoJSON: feature 0: geometry without a \"coordinates\" list"},
      {"unknown type",
       Collection(
           R"({"type":"Feature","geometry":{"type":"Circle","coordinates":[]}})"),
       "invalid GeoJSON: feature 0: unknown geometry type \"Circle\""},
      {"member without geometries",
       Collection(
           R"({"type":"Feature","geometry":{"type":"GeometryCollection"}})"),
       "invalid GeoJSON: feature 0: GeometryCollection without a "
       "\"geometries\" list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = ReadFeatureCollection(c.text);
    // Must stop the case on success, since the error is read right after.
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, Code::kInvalidParameter);
    EXPECT_EQ(out.error().message, c.message);
  }
}

// The positions of all features together are counted: the limit is read,
// one more is refused.
TEST(GeoJsonReaderTest, PositionsBeyondTheLimitAreRefused) {
  // Builds one MultiPoint feature with n positions and a second feature with one more, so the text
  // holds n + 1 in total. The split shows that the count is not restarted for each feature.
  const auto multipoint = [](size_t n) {
    std::string positions;
    // Each ",[0,0]" takes six bytes, so the text of half a million positions grows without
    // reallocating.
    positions.reserve(n * 6);
    for (size_t i = 0; i < n; ++i) positions += i == 0 ? "[0,0]" : ",[0,0]";
    return Collection(
        R"({"type":"Feature","properties":{},"geometry":{"type":"MultiPoint","coordinates":[)" +
        positions + "]}}," + PointFeature(1, 1));
  };
  // 499999 positions plus the single point make exactly 500000, which is still accepted.
  auto at_limit = ReadFeatureCollection(multipoint(kMaxPositions - 1));
  ASSERT_TRUE(at_limit) << at_limit.error().ToString();
  EXPECT_EQ(at_limit->features.size(), 2u);
  // One position more: the MultiPoint alone fills the limit, and the point of the second feature
  // is the one refused.
  auto over = ReadFeatureCollection(multipoint(kMaxPositions));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, Code::kInvalidParameter);
  // The message carries no feature index, as the limit applies to the file as a whole.
  EXPECT_EQ(over.error().message,
            "invalid GeoJSON: more than 500000 positions");
}

}  // namespace
}  // namespace vek::space_map::geojson
