/*
 * Checks the encoder from both ends: raw command integers and value fields are compared with
 * numbers worked out by hand, while names, ids, properties and tables are compared after decoding
 * the whole tile. Each case uses a fresh LayerBuilder, so cursor, tables and feature count start
 * from zero. The tables of cases pair input geometry with the exact output or with a refusal.
 */
#include "internal/space_map/logic/geojson/mvt.h"

#include <gtest/gtest.h>

#include "internal/space_map/logic/geojson/testing_geojson.h"

namespace vek::space_map::geojson {
namespace {

using testing::DecodedLayer;
using testing::DecodeTile;

// The raw geometry commands of the only feature of a one-feature tile.
std::vector<uint32_t> RawGeometry(const std::string& tile) {
  protozero::pbf_reader t(tile);
  // Skips ahead to the layer field, and below to the first feature field; the numbers match the
  // schema enums of the encoder.
  EXPECT_TRUE(t.next(3));
  protozero::pbf_reader layer = t.get_message();
  EXPECT_TRUE(layer.next(2));
  protozero::pbf_reader feature = layer.get_message();
  std::vector<uint32_t> out;
  while (feature.next()) {
    if (feature.tag() != 4) {
      feature.skip();
      continue;
    }
    for (uint32_t g : feature.get_packed_uint32()) out.push_back(g);
  }
  return out;
}

// An EXPECT does not stop the test, so the empty case returns a default layer rather than indexing
// into an empty list.
DecodedLayer Only(const std::string& tile) {
  auto layers = DecodeTile(tile);
  EXPECT_EQ(layers.size(), 1u);
  return layers.empty() ? DecodedLayer{} : layers[0];
}

TEST(MvtTest, AnEmptyLayerStillCarriesNameVersionAndExtent) {
  const std::string tile = LayerBuilder().Finish("layer_a");
  ASSERT_FALSE(tile.empty());
  const DecodedLayer layer = Only(tile);
  EXPECT_EQ(layer.name, "layer_a");
  EXPECT_EQ(layer.version, 1u);
  EXPECT_EQ(layer.extent, 4096u);
  EXPECT_TRUE(layer.features.empty());
}

// In the first case 17 is MoveTo for two points, (5,7) gives 10, 14, and the step (-2,-5) to the
// second gives 3, 9. In the hole case the exterior ends at (0,8) and the reversed hole starts at
// (2,4), so its first step (2,-4) is written as 4, 7. In the last case the surviving ring starts
// with 20, 20, which is (10,10) measured from the origin: the dropped rings did not move the
// cursor.
TEST(MvtTest, GeometryCommandsOfEachType) {
  // MoveTo = 1, LineTo = 2, ClosePath = 7; command (id | count << 3);
  // parameters zigzag deltas from the cursor.
  const struct {
    const char* name;
    GeometryType type;
    std::vector<Path> parts;
    std::vector<bool> exterior;
    std::vector<uint32_t> want;
  } cases[] = {
      {"points in one MoveTo",
       GeometryType::kPoint,
       {{{5, 7}, {3, 2}}},
       {},
       {17, 10, 14, 3, 9}},
      {"line rounded, duplicates removed",
       GeometryType::kLineString,
       {{{2.4, 2}, {2, 2.2}, {10, 2}, {10.4, 2}}},
       {},
       {9, 4, 4, 10, 16, 0}},
      {"cursor carried across lines",
       GeometryType::kLineString,
       {{{0, 0}, {1, 0}}, {{1, 1}, {2, 1}}},
       {},
       {9, 0, 0, 10, 2, 0, 9, 0, 2, 10, 2, 0}},
      {"clockwise exterior kept, closing point dropped",
       GeometryType::kPolygon,
       {{{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}}},
       {true},
       {9, 0, 0, 26, 8, 0, 0, 8, 7, 0, 15}},
      {"counter-clockwise exterior reversed",
       GeometryType::kPolygon,
       {{{0, 0}, {0, 4}, {4, 4}, {4, 0}}},
       {true},
       {9, 8, 0, 26, 0, 8, 7, 0, 0, 7, 15}},
      {"hole written counter-clockwise",
       GeometryType::kPolygon,
       {{{0, 0}, {8, 0}, {8, 8}, {0, 8}}, {{2, 2}, {4, 2}, {4, 4}, {2, 4}}},
       {true, false},
       {9, 0, 0, 26, 16, 0, 0, 16, 15, 0, 15,
        9, 4, 7, 26, 4,  0, 0, 3,  3,  0, 15}},
      {"ring without area dropped with its hole",
       GeometryType::kPolygon,
       {{{0, 0}, {4, 0}, {8, 0}},
        {{2, 2}, {4, 2}, {4, 4}},
        {{10, 10}, {12, 10}, {12, 12}}},
       {true, false, true},
       {9, 20, 20, 18, 4, 0, 0, 4, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayerBuilder b;
    ASSERT_TRUE(b.AddFeature(c.type, c.parts, c.exterior, {}, std::nullopt));
    EXPECT_EQ(RawGeometry(b.Finish("l")), c.want);
  }
}

// The refusals come from rounding or from missing exteriors: (1,1) and (1.2,0.9) both round to
// (1,1), and the ring (1,1), (1.2,1), (5,5) keeps only two points. The lone hole has a proper area
// but no exterior before it.
TEST(MvtTest, FeaturesWithoutGeometryAfterRoundingAreNotAdded) {
  const struct {
    const char* name;
    GeometryType type;
    std::vector<Path> parts;
    std::vector<bool> exterior;
  } cases[] = {
      {"no geometry", GeometryType::kNone, {}, {}},
      {"no points", GeometryType::kPoint, {{}}, {}},
      {"line to one point",
       GeometryType::kLineString,
       {{{1, 1}, {1.2, 0.9}}},
       {}},
      {"ring to two points",
       GeometryType::kPolygon,
       {{{1, 1}, {1.2, 1}, {5, 5}}},
       {true}},
      {"only a hole",
       GeometryType::kPolygon,
       {{{0, 0}, {4, 0}, {4, 4}}},
       {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayerBuilder b;
    EXPECT_FALSE(b.AddFeature(c.type, c.parts, c.exterior, {}, std::nullopt));
    EXPECT_EQ(b.feature_count(), 0u);
    // The finished tile must still decode to one layer, which shows that a refusal left no partial
    // feature in the body.
    EXPECT_TRUE(Only(b.Finish("l")).features.empty());
  }
}

TEST(MvtTest, PropertiesAndIdsRoundTripWithSharedTables) {
  // Nine members, one for each value kind plus a null, which leaves eight encoded pairs.
  const Json props = {{"name", "room 1"},  {"height", 3},
                      {"below", -2},       {"big", 18446744073709551615ull},
                      {"ratio", 2.5},      {"lit", true},
                      {"gone", nullptr},   {"tags", {1, "a"}},
                      {"meta", {{"k", 1}}}};
  const EncodedProperties encoded = EncodeProperties(props);
  EXPECT_EQ(encoded.size(), 8u);  // the null member is left out
  LayerBuilder b;
  const std::vector<Path> point = {{{1, 1}}};
  ASSERT_TRUE(b.AddFeature(GeometryType::kPoint, point, {}, encoded, 42));
  // Repeats the key and value of the name, but brings a new value for a known key; it also has no
  // id, which must come back as absent.
  ASSERT_TRUE(b.AddFeature(
      GeometryType::kPoint, point, {},
      EncodeProperties({{"name", "room 1"}, {"height", 4}}), std::nullopt));
  const DecodedLayer layer = Only(b.Finish("l"));
  ASSERT_EQ(layer.features.size(), 2u);
  EXPECT_EQ(layer.features[0].id, 42u);
  EXPECT_FALSE(layer.features[1].id);
  // The list and the object return as their JSON text, since the encoder stores them as strings.
  EXPECT_EQ(layer.features[0].properties,
            (Json{{"name", "room 1"},
                  {"height", 3},
                  {"below", -2},
                  {"big", 18446744073709551615ull},
                  {"ratio", 2.5},
                  {"lit", true},
                  {"tags", "[1,\"a\"]"},
                  {"meta", "{\"k\":1}"}}));
  EXPECT_EQ(layer.features[1].properties,
            (Json{{"name", "room 1"}, {"height", 4}}));
  // "name" and "height" once each among the keys; "room 1" once among the
  // values.
  EXPECT_EQ(layer.keys.size(), 8u);
  // Eight values from the first feature plus the second one's height of 4; its "room 1" reuses the
  // existing entry.
  EXPECT_EQ(layer.values.size(), 9u);
}

// The kind of the JSON number decides, not its value: 2.0 stays a double although it is whole.
// Zero counts as non-negative and takes the int field, and the number above the signed 64-bit
// range needs uint. The empty list is stored as the string "[]".
TEST(MvtTest, ValueTypesFollowTheNumberKinds) {
  // Value fields: string 1, double 3, int 4, uint 5, sint 6, bool 7.
  const struct {
    Json value;
    protozero::pbf_tag_type field;
  } cases[] = {{"x", 1},   {7, 4},
               {-7, 6},    {0, 4},
               {2.0, 3},   {18446744073709551615ull, 5},
               {false, 7}, {Json::array(), 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const EncodedProperties e = EncodeProperties({{"k", c.value}});
    ASSERT_EQ(e.size(), 1u);
    // The second half of the pair is a bare Value message, so its first tag shows which field was
    // chosen.
    protozero::pbf_reader v(e[0].second);
    ASSERT_TRUE(v.next());
    EXPECT_EQ(v.tag(), c.field);
  }
}

}  // namespace
}  // namespace vek::space_map::geojson
