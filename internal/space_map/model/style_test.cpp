/*
 * Compares what the style builders return with golden JSON objects, then checks that layer ids
 * differ between calls and that serving a style leaves the stored one alone. Layers carry a
 * generated id, so they pass through MaskId before the comparison; sources have none and are
 * compared as they are. The tests need no map, database or server.
 */
#include "internal/space_map/model/style.h"

#include <gtest/gtest.h>

namespace vek::space_map {
namespace {

// The layer's id is a fresh 32-character identifier; it is checked and then
// masked so the rest can be compared with the golden object.
Json MaskId(Json layer) {
  EXPECT_TRUE(layer["id"].is_string());
  EXPECT_EQ(layer["id"].get<std::string>().size(), 32u);
  // Only the local copy is masked. The loop below calls MaskId twice on the same row, and the
  // second call must still find the 32-character id.
  layer["id"] = "ID";
  return layer;
}

TEST(StyleTest, BuildersGiveTheGoldenObjects) {
  const struct {
    const char* name;
    Json got;
    const char* want;
  } layers[] = {
      {"background", buildBackgroundLayer(),
       R"j({"id":"ID","type":"background","layout":{"visibility":"visible"},
           "paint":{"background-color":"rgba(0, 0, 0, 1)"}})j"},
      {"raster", BuildRasterLayer("s1", 17),
       R"j({"id":"ID","type":"raster","source":"s1","minzoom":17,
           "paint":{"raster-fade-duration":0}})j"},
      {"block", BuildBlockLayer("g1", 18),
       R"j({"id":"ID","source":"g1","type":"fill-extrusion","minzoom":18,
           "paint":{"fill-extrusion-color":["get","color"],
             "fill-extrusion-height":["get","height"],
             "fill-extrusion-base":["get","base_height"],
             "fill-extrusion-opacity":1}})j"},
      {"block of a vector source", BuildBlockLayer("v1", 20, "tl"),
       R"j({"id":"ID","source":"v1","type":"fill-extrusion","minzoom":20,
           "source-layer":"tl",
           "paint":{"fill-extrusion-color":["get","color"],
             "fill-extrusion-height":["get","height"],
             "fill-extrusion-base":["get","base_height"],
             "fill-extrusion-opacity":1}})j"},
      {"label", BuildLabelLayer("g1"),
       R"j({"id":"ID","type":"symbol","source":"g1",
           "layout":{"text-field":["get","name"],"text-size":30,
             "text-anchor":"center"},
           "paint":{"text-halo-width":2,"text-halo-blur":0.5,
             "text-halo-color":"#000000","text-color":"#ffffff"},
           "filter":["==",["get","type"],"block"]})j"},
  };
  for (const auto& c : layers) {
    SCOPED_TRACE(c.name);
    Json want = Json::parse(c.want);
    // Comparing values alone would miss a change of number type: nlohmann::json treats 17 and 17.0
    // as equal, and only their texts differ.
    EXPECT_EQ(MaskId(c.got), want);
    // Numbers are written as the renderer expects them: integers stay
    // integers.
    EXPECT_EQ(MaskId(c.got).dump(), want.dump());
  }
  // The table has a label row without a tile layer, so only the extra key is checked here.
  EXPECT_EQ(BuildLabelLayer("v1", "tl")["source-layer"], "tl");

  // The vector row passes no maximum zoom and so also pins the default of 24.
  const struct {
    const char* name;
    Json got;
    const char* want;
  } sources[] = {
      {"image",
       BuildImageSource("/api/v1/resources/k",
                        {{0.5, 1.5}, {1.5, 1.5}, {1.5, 0.5}, {0.5, 0.5}}),
       R"j({"type":"image","url":"/api/v1/resources/k",
           "coordinates":[[0.5,1.5],[1.5,1.5],[1.5,0.5],[0.5,0.5]]})j"},
      {"raster", BuildRasterSource("s1", 16, 19, {-60.5, 51.25, -59.5, 51.5}),
       R"j({"type":"raster","tileSize":512,"minzoom":16,"maxzoom":19,
           "bounds":[-60.5,51.25,-59.5,51.5],
           "tiles":["/api/v1/map_sources/s1/tiles/{z}/{x}/{y}.png"]})j"},
      {"geojson", BuildGeoJsonSource("/api/v1/resources/g"),
       R"j({"type":"geojson","data":"/api/v1/resources/g"})j"},
      {"vector", BuildVectorSource("v1", 21),
       R"j({"type":"vector","minzoom":21,"maxzoom":24,
           "tiles":["/api/v1/map_sources/v1/tiles/{z}/{x}/{y}.mvt"]})j"},
  };
  for (const auto& c : sources) {
    SCOPED_TRACE(c.name);
    // Corners and bounds are doubles, and a whole number among them would be dumped as "1.0"; the
    // rows use fractions such as 0.5, which read the same on both sides.
    EXPECT_EQ(c.got.dump(), Json::parse(c.want).dump());
  }
}

TEST(StyleTest, EveryLayerGetsAFreshId) {
  // The arguments are equal in each pair, so a difference can only come from the id generator.
  // Layer ids must be unique within a style, even when two layers are otherwise identical.
  EXPECT_NE(buildBackgroundLayer()["id"], buildBackgroundLayer()["id"]);
  EXPECT_NE(BuildRasterLayer("s", 1)["id"], BuildRasterLayer("s", 1)["id"]);
  EXPECT_NE(BuildBlockLayer("s", 1)["id"], BuildBlockLayer("s", 1)["id"]);
  EXPECT_NE(BuildLabelLayer("s")["id"], BuildLabelLayer("s")["id"]);
}

TEST(StyleTest, ServedStyleAddsFourKeysWithoutTouchingTheStoredOne) {
  // The stored "version" of 1 is there to be overwritten, while "bearing" and "metadata" must pass
  // through. The other three served keys are new, so five stored keys become eight.
  const Json stored = {{"sources", Json::object()},
                       {"layers", Json::array()},
                       {"bearing", 0},
                       {"version", 1},
                       {"metadata", {{"bounds", {0, 0, 1, 1}}}}};
  const Json before = stored;
  Json served = ServedStyle(stored, "Floor 2", 12);
  EXPECT_EQ(stored, before);
  // Starting from the copy of the stored style makes the final comparison cover every key that
  // serving must leave unchanged.
  Json want = before;
  want["version"] = 8;
  want["name"] = "Floor 2";
  want["id"] = "12";
  want["glyphs"] = "/fonts/{fontstack}/{range}.pbf";
  EXPECT_EQ(served, want);
  // A map stored without style still serves the four keys.
  EXPECT_EQ(ServedStyle(Json(), "m", 1).size(), 4u);
}

}  // namespace
}  // namespace vek::space_map
