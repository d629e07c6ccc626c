/*
 * Checks both GeoJSON handlers against small hand-made maps and one generated file. The helpers
 * write features from metre offsets around a fixed origin, wrap them in a source with an in-memory
 * file, and decode the resulting tiles back into features. Expected tile sets come from
 * RangeTiles, which lists the tiles between the corners of an extent, while the expected start
 * zoom is taken from geo::calMinZoom itself. The budget tests build on levels being kept or
 * dropped whole, from coarse to fine.
 */
#include "internal/space_map/logic/geojson_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <set>
#include <sstream>
#include <tuple>

#include "common/geo/mercator.h"
#include "internal/space_map/logic/geojson/testing_geojson.h"

namespace vek::space_map {
namespace {

using geojson::testing::DecodedFeature;
using geojson::testing::DecodedLayer;
using geojson::testing::DecodeTile;
using geojson::testing::DoubleArea;
using geojson::testing::RoomsGeoJson;

// The fixtures' south-west corner. The offsets used below are zero or positive, so they lie north
// and east of it.
constexpr double kLng = 8.54, kLat = 47.37;

// Longitude and latitude of a point `east` and `north` metres from the
// fixture's origin.
double Lng(double east) {
  // A degree of longitude shrinks with the cosine of the latitude. At 47.37 degrees the cosine is
  // about 0.677, so a degree is about 75,250 m and 80 m east is about 0.00106 degrees. The
  // origin's latitude is used for every point, which keeps the east and west sides of a Ring on a
  // meridian.
  return kLng + east / (111110 * std::cos(kLat * std::numbers::pi / 180));
}
double Lat(double north) { return kLat + north / 111110; }

std::string Position(double east, double north) {
  // GeoJSON puts longitude first. Ten decimals round by at most 5e-11 degrees, well inside the
  // 1e-9 tolerance of the extent check.
  return fmt::format("[{:.10f},{:.10f}]", Lng(east), Lat(north));
}

// A closed rectangle from its south-west corner (x0, y0) to its north-east corner (x1, y1) in
// metres: five positions, the last repeating the first.
std::string Ring(double x0, double y0, double x1, double y1) {
  // Counter-clockwise on the ground as RFC 7946 asks; the encoder decides
  // the tile winding.
  return "[" + Position(x0, y0) + "," + Position(x1, y0) + "," +
         Position(x1, y1) + "," + Position(x0, y1) + "," + Position(x0, y0) +
         "]";
}

std::string Feature(const std::string& name, const std::string& type,
                    const std::string& geometry) {
  // Doubled braces are literal ones to fmt. The geometry is inserted as raw JSON, and name and
  // type are not escaped, so they must not contain quotes or backslashes.
  return fmt::format(
      R"({{"type":"Feature","properties":{{"name":"{}","type":"{}",)"
      R"("color":"#ff0000","height":3,"base_height":0}},"geometry":{}}})",
      name, type, geometry);
}

std::string Collection(const std::vector<std::string>& features) {
  std::string out = R"({"type":"FeatureCollection","features":[)";
  for (size_t i = 0; i < features.size(); ++i) {
    out += (i ? "," : "") + features[i];
  }
  return out + "]}";
}

// Two buildings (B with a courtyard), a corridor line, a door point, and a
// speck and a stub too small for the coarse zooms: 80 m by 50 m.
std::string Buildings() {
  // A's corner at (0, 0) and B's at (80, 50) set the extent; nothing else reaches beyond them. The
  // speck is a square of 2 cm and the stub a line of 1 cm.
  return Collection({
      Feature(
          "A", "block",
          R"({"type":"Polygon","coordinates":[)" + Ring(0, 0, 20, 10) + "]}"),
      Feature("B", "block",
              R"({"type":"Polygon","coordinates":[)" + Ring(60, 40, 80, 50) +
                  "," + Ring(65, 43, 75, 47) + "]}"),
      Feature("corridor", "path",
              R"({"type":"LineString","coordinates":[)" + Position(0, 30) +
                  "," + Position(80, 30) + "]}"),
      Feature("door", "door",
              R"({"type":"Point","coordinates":)" + Position(40, 20) + "}"),
      Feature("speck", "block",
              R"({"type":"Polygon","coordinates":[)" +
                  Ring(40, 5, 40.02, 5.02) + "]}"),
      Feature("stub", "path",
              R"({"type":"LineString","coordinates":[)" + Position(50, 5) +
                  "," + Position(50.01, 5) + "]}"),
  });
}

SpaceMapSourceWithFile Source(std::string bytes,
                              Json properties = {{"name", "floor 1"}}) {
  SpaceMapSourceWithFile s;
  s.source.uid = "src_g";
  s.source.properties = std::move(properties);
  // The size is read before the bytes are moved into the stream, after which the string's content
  // is unspecified.
  const int64_t size = static_cast<int64_t>(bytes.size());
  s.file = UploadFile{std::make_shared<std::istringstream>(std::move(bytes)),
                      "rooms.geojson", size};
  return s;
}

// Checks the length of each layer's id and replaces it with a fixed text, so that layers with
// fresh ids can be compared with literal JSON. It works on a copy and leaves the caller's layers
// as they were.
Json MaskIds(std::vector<Json> layers) {
  for (Json& l : layers) {
    EXPECT_EQ(l["id"].get<std::string>().size(), 32u);
    l["id"] = "<id>";
  }
  return layers;
}

// The tile of a normalised point at zoom z, by the Web-Mercator formulas.
std::pair<int64_t, int64_t> TileOf(double lng, double lat, int z) {
  // There are 2^z tiles along each axis, 262144 at zoom 18, so scaling a normalised coordinate by
  // n and rounding down gives the tile index.
  const double n = std::ldexp(1.0, z);
  return {static_cast<int64_t>(std::floor(geo::mercatorXFromLng(lng) * n)),
          static_cast<int64_t>(std::floor(geo::mercatorYFromLat(lat) * n))};
}

using TileKey = std::tuple<int, int64_t, int64_t>;

// Every tile of the extent's range from zoom z0 to z1.
std::set<TileKey> RangeTiles(const geo::Extent& e, int z0, int z1) {
  std::set<TileKey> out;
  for (int z = z0; z <= z1; ++z) {
    // An extent is ordered west, south, east, north. Tile rows count southwards, so the north edge
    // e[3] gives the smallest y and the south edge e[1] the largest.
    const auto [x0, y0] = TileOf(e[0], e[3], z);
    const auto [x1, y1] = TileOf(e[2], e[1], z);
    for (int64_t x = x0; x <= x1; ++x) {
      for (int64_t y = y0; y <= y1; ++y) out.insert({z, x, y});
    }
  }
  return out;
}

// Decodes the stored tiles into a map by zoom, x and y, checking that each holds one layer of the
// expected name and format. The checks are EXPECT and not ASSERT because ASSERT needs a function
// returning void.
std::map<TileKey, DecodedLayer> DecodeAll(const ProcessedMapSource& out,
                                          const std::string& layer_name) {
  std::map<TileKey, DecodedLayer> tiles;
  for (const auto& t : out.source.Tiles) {
    auto layers = DecodeTile(t.Data);
    EXPECT_EQ(layers.size(), 1u);
    // The count check above does not stop the function, so this keeps layers[0] from being read
    // when there is none.
    if (layers.empty()) continue;
    EXPECT_EQ(layers[0].name, layer_name);
    EXPECT_EQ(layers[0].version, 1u);
    EXPECT_EQ(layers[0].extent, 4096u);
    const TileKey key{std::stoi(t.Zoom), std::stoll(t.X), std::stoll(t.Y)};
    EXPECT_TRUE(tiles.emplace(key, std::move(layers[0])).second)
        << "tile stored twice";
  }
  return tiles;
}

// Returns the first feature of that name, or null when the layer has none. The pointer refers into
// the layer and is valid only as long as the layer is.
const DecodedFeature* Find(const DecodedLayer& layer, const std::string& name) {
  for (const auto& f : layer.features) {
    if (f.properties.value("name", "") == name) return &f;
  }
  return nullptr;
}

TEST(GeoJsonSourceTest, SmallFileIsAnInlineSourceWithBlockAndLabelLayers) {
  auto out =
      processGeoJsonSource(Context(), Source(Buildings()), "2026/a.geojson",
                           "/api/v1/resources/2026/a.geojson");
  ASSERT_TRUE(out) << out.error().ToString();
  const geo::Extent extent{Lng(0), Lat(0), Lng(80), Lat(50)};
  ASSERT_TRUE(out->source.Extent);
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR((*out->source.Extent)[i], extent[i], 1e-9);
  EXPECT_TRUE(out->source.Tiles.empty());
  EXPECT_EQ(out->source.Properties.ToJson(), Json::parse(R"({
    "style": {"type": "geojson", "data": "/api/v1/resources/2026/a.geojson"},
    "data": {"resKey": "2026/a.geojson"},
    "param": {"name": "floor 1"}})"));
  // The literal 18 in the expected layers below rests on this value.
  const int m = geo::calMinZoom(*out->source.Extent);
  EXPECT_EQ(m, 18);
  EXPECT_EQ(MaskIds(out->layers), Json::parse(R"([
    {"id": "<id>", "source": "src_g", "type": "fill-extrusion", "minzoom": 18,
     "paint": {"fill-extrusion-color": ["get", "color"],
               "fill-extrusion-height": ["get", "height"],
               "fill-extrusion-base": ["get", "base_height"],
               "fill-extrusion-opacity": 1}},
    {"id": "<id>", "type": "symbol", "source": "src_g", "minzoom": 18,
     "layout": {"text-field": ["get", "name"], "text-size": 30,
                "text-anchor": "center"},
     "paint": {"text-halo-width": 2, "text-halo-blur": 0.5,
               "text-halo-color": "#000000", "text-color": "#ffffff"},
     "filter": ["==", ["get", "type"], "block"]}])"));
}

TEST(GeoJsonSourceTest, TwoUploadsOfOneFileGetFreshIds) {
  const std::string text = Buildings();
  auto a = processGeoJsonSource(Context(), Source(text), "k", "u");
  auto b = processGeoJsonSource(Context(), Source(text), "k", "u");
  ASSERT_TRUE(a && b);
  std::set<std::string> ids;
  for (const auto* out : {&*a, &*b}) {
    for (const Json& l : out->layers) ids.insert(l["id"].get<std::string>());
  }
  // Two results with two layers each: an id repeated within a result or between them would make
  // the set smaller than 4.
  EXPECT_EQ(ids.size(), 4u);

  auto v1 = processGeoJsonVectorSource(Context(), Source(text));
  auto v2 = processGeoJsonVectorSource(Context(), Source(text));
  ASSERT_TRUE(v1 && v2);
  // The name of the layer inside the tiles must be fresh as well, not just the ids of the style's
  // layers.
  EXPECT_NE(v1->layers[0]["source-layer"], v2->layers[0]["source-layer"]);
  EXPECT_NE(v1->layers[0]["id"], v2->layers[0]["id"]);
  EXPECT_NE(v1->layers[1]["id"], v2->layers[1]["id"]);
}

TEST(GeoJsonSourceTest, FilesWithoutPositions) {
  // A feature with a null geometry still parses but contributes no position, so the collection is
  // accepted and its extent stays absent.
  const std::string empty = R"({"type":"FeatureCollection","features":[
      {"type":"Feature","geometry":null,"properties":{"name":"x"}}]})";
  auto small = processGeoJsonSource(Context(), Source(empty), "k", "u");
  ASSERT_TRUE(small) << small.error().ToString();
  EXPECT_FALSE(small->source.Extent);
  EXPECT_EQ(small->layers[0]["minzoom"], 0);
  EXPECT_EQ(small->layers[1]["minzoom"], 0);

  // The same file is refused here, because the tiles to cut are chosen from the extent.
  auto large = processGeoJsonVectorSource(Context(), Source(empty));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().code, Code::kInvalidParameter);
  EXPECT_EQ(large.error().message, "invalid GeoJSON: no coordinates");
}

TEST(GeoJsonSourceTest, BadFilesFailBothHandlers) {
  const struct {
    const char* name;
    // Without a value the source gets no upload at all, which is a different case from an upload
    // of zero bytes.
    std::optional<std::string> file;
    Code code;
    std::string message;
  } cases[] = {
      {"not JSON", "{", Code::kInvalidParameter,
       "invalid GeoJSON: invalid JSON"},
      {"not a collection", R"({"type":"Feature"})", Code::kInvalidParameter,
       "invalid GeoJSON: not a FeatureCollection"},
      {"latitude out of range",
       Collection(
           {Feature("A", "block", R"({"type":"Point","coordinates":[8,95]})")}),
       Code::kInvalidParameter,
       "invalid GeoJSON: feature 0: coordinates out of range"},
      {"no file", std::nullopt, Code::kInvalidParameter,
       "missing GeoJSON file"},
  };
  // Both handlers read the file through preProcessGeoJson, so code and message must be the same
  // for each case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpaceMapSourceWithFile source = Source(c.file.value_or(""));
    // Source() always attaches a file, so the case without one has to take it away again.
    if (!c.file) source.file.reset();
    auto small = processGeoJsonSource(Context(), source, "k", "u");
    auto large = processGeoJsonVectorSource(Context(), source);
    ASSERT_FALSE(small);
    ASSERT_FALSE(large);
    EXPECT_EQ(small.error().code, c.code);
    EXPECT_EQ(small.error().message, c.message);
    EXPECT_EQ(large.error().code, c.code);
    EXPECT_EQ(large.error().message, c.message);
  }
}

TEST(GeoJsonSourceTest, LargeFileIsCutIntoClippedVectorTiles) {
  auto out = processGeoJsonVectorSource(Context(), Source(Buildings()));
  ASSERT_TRUE(out) << out.error().ToString();
  ASSERT_TRUE(out->source.Extent);
  const geo::Extent extent = *out->source.Extent;
  const int z0 = geo::calMinZoom(extent);
  // Stops the test here if the start zoom changes, since the expected style below spells out 18.
  ASSERT_EQ(z0, 18);

  // The style: a vector source and two layers reading the tile layer.
  ASSERT_EQ(out->layers.size(), 2u);
  const std::string layer_name = out->layers[0].value("source-layer", "");
  EXPECT_EQ(layer_name.size(), 32u);
  EXPECT_EQ(out->layers[1]["source-layer"], layer_name);
  EXPECT_EQ(out->layers[0]["type"], "fill-extrusion");
  EXPECT_EQ(out->layers[1]["type"], "symbol");
  for (const Json& l : out->layers) EXPECT_EQ(l["minzoom"], z0);
  // The whole JSON is compared, so this also checks that the vector handler adds no "data" part of
  // its own.
  EXPECT_EQ(out->source.Properties.ToJson(), Json::parse(R"({
    "style": {"type": "vector", "minzoom": 18, "maxzoom": 24,
              "tiles": ["/api/v1/map_sources/src_g/tiles/{z}/{x}/{y}.mvt"]},
    "param": {"name": "floor 1"}})"));

  // Exactly the tiles of the extent's range at every zoom from z0 to 24.
  const auto tiles = DecodeAll(*out, layer_name);
  std::set<TileKey> made;
  for (const auto& [key, layer] : tiles) made.insert(key);
  // Comparing whole sets catches both a missing tile and one outside the range.
  EXPECT_EQ(made, RangeTiles(extent, z0, 24));

  for (const auto& [key, layer] : tiles) {
    for (const DecodedFeature& f : layer.features) {
      // Clipped to the tile and its buffer of 128 units.
      for (const auto& part : f.parts) {
        for (const auto& p : part) {
          ASSERT_GE(std::min(p[0], p[1]), -128);
          ASSERT_LE(std::max(p[0], p[1]), 4096 + 128);
        }
      }
      // Exterior rings clockwise in tile space, holes the other way.
      if (f.type == 3) {
        ASSERT_FALSE(f.parts.empty());
        // DoubleArea is signed: the exterior ring must come out positive, and the courtyard
        // checked further down negative.
        EXPECT_GT(DoubleArea(f.parts[0]), 0);
        for (bool closed : f.closed) EXPECT_TRUE(closed);
      }
    }
  }

  // The layer holding a point given in metres. The written return type matters: without it the
  // lambda would return a copy, and the pointers that Find returns would dangle. Asking for a tile
  // that was not made throws.
  const auto at = [&](int z, double east, double north) -> const DecodedLayer& {
    const auto [x, y] = TileOf(Lng(east), Lat(north), z);
    return tiles.at({z, x, y});
  };
  for (int z = z0; z <= 24; ++z) {
    SCOPED_TRACE(z);
    // The point stays at every zoom; the building is in the tile of its
    // centre.
    const DecodedFeature* door = Find(at(z, 40, 20), "door");
    // Must be an ASSERT, as the next line dereferences the pointer.
    ASSERT_NE(door, nullptr);
    EXPECT_EQ(door->type, 1u);
    EXPECT_NE(Find(at(z, 10, 5), "A"), nullptr);
    EXPECT_NE(Find(at(z, 40, 30), "corridor"), nullptr);
  }
  // A tile far from a building holds none of it.
  EXPECT_EQ(Find(at(24, 70, 45), "A"), nullptr);
  EXPECT_EQ(Find(at(24, 10, 5), "B"), nullptr);
  // A zoom 20 tile is about 26 m wide at this latitude and its buffer adds 1/32 of that, so the
  // tile around (10, 5) ends well short of B's west wall at 60 m. At zoom 18 a tile is about 104 m
  // wide.
  EXPECT_EQ(Find(at(20, 10, 5), "B"), nullptr);
  // B's courtyard is a hole: the tile of its south-west corner holds both.
  const DecodedFeature* b = Find(at(22, 65, 43), "B");
  ASSERT_NE(b, nullptr);
  // Part 0 is the exterior clipped to the tile and part 1 the courtyard.
  ASSERT_EQ(b->parts.size(), 2u);
  EXPECT_LT(DoubleArea(b->parts[1]), 0);
  // Properties travel with the feature.
  EXPECT_EQ(Find(at(24, 10, 5), "A")->properties, (Json{{"name", "A"},
                                                        {"type", "block"},
                                                        {"color", "#ff0000"},
                                                        {"height", 3},
                                                        {"base_height", 0}}));
  // Below 2 square units and 1 unit of length features are dropped: the
  // speck and the stub only show at the fine zooms.
  EXPECT_EQ(Find(at(z0, 40.01, 5.01), "speck"), nullptr);
  // At zoom 18 a tile unit is about 2.5 cm, so the stub is about 0.4 units long and the speck
  // covers about 0.6 square units, both under the limits. Units at zoom 24 are 64 times finer: the
  // stub grows to about 25 units and the speck to about 50 units a side.
  EXPECT_EQ(Find(at(z0, 50, 5), "stub"), nullptr);
  EXPECT_NE(Find(at(24, 40.01, 5.01), "speck"), nullptr);
  EXPECT_NE(Find(at(24, 50.005, 5), "stub"), nullptr);
}

// The latitude of a normalised Web-Mercator y.
double LatOfY(double y) {
  // Inverts the Mercator projection: y = 0.5 gives the equator and y = 0 about 85.05 degrees
  // north, so a larger y lies further south.
  return std::atan(std::sinh(std::numbers::pi * (1 - 2 * y))) * 180 /
         std::numbers::pi;
}

TEST(GeoJsonSourceTest, StartZoom23GivesItsTileAndTheZoom24TilesTouched) {
  const auto [x, y] = TileOf(kLng, kLat, 23);
  const double n = std::ldexp(1.0, 23);
  // The room spans 0.1 to 0.7 of its zoom 23 tile from west to east and 0.2 to 0.4 from north to
  // south, staying clear of the tile's edges.
  const double lng0 = (x + 0.1) / n * 360 - 180,
               lng1 = (x + 0.7) / n * 360 - 180;
  const double lat_n = LatOfY((y + 0.2) / n), lat_s = LatOfY((y + 0.4) / n);
  // Arguments 2 and 3 are the south and north latitudes, so the ring runs counter-clockwise from
  // the south-west corner. A plain {} prints a double with enough digits to read back the same
  // value.
  const std::string ring =
      fmt::format("[[{0},{2}],[{1},{2}],[{1},{3}],[{0},{3}],[{0},{2}]]", lng0,
                  lng1, lat_s, lat_n);
  auto out = processGeoJsonVectorSource(
      Context(), Source(Collection({Feature(
                     "room", "block",
                     R"({"type":"Polygon","coordinates":[)" + ring + "]}")})));
  ASSERT_TRUE(out) << out.error().ToString();
  ASSERT_EQ(geo::calMinZoom(*out->source.Extent), 23);
  std::set<TileKey> made;
  for (const auto& t : out->source.Tiles) {
    made.insert({std::stoi(t.Zoom), std::stoll(t.X), std::stoll(t.Y)});
  }
  // One zoom finer the fractions double: 0.2 to 1.4 across reaches columns 2x and 2x + 1, while
  // 0.4 to 0.8 down stays in row 2y. Only two of the four child tiles are therefore made.
  EXPECT_EQ(made, (std::set<TileKey>{
                      {23, x, y}, {24, 2 * x, 2 * y}, {24, 2 * x + 1, 2 * y}}));
}

TEST(GeoJsonSourceTest, TheTileBudgetCutsTheFinestLevels) {
  // Two points 1.5 km apart: the finest levels hold more tiles than the
  // budget allows.
  const geo::Extent extent{Lng(0), Lat(0), Lng(1500), Lat(1500)};
  const int z0 = geo::calMinZoom(extent);
  size_t total = 0;
  // One below the start zoom stands for no level fitting, which the first ASSERT below would
  // catch.
  int want_max = z0 - 1;
  for (int z = z0; z <= 24; ++z) {
    const size_t level = RangeTiles(extent, z, z).size();
    // A level counts whole or not at all: the first one that would pass the limit is left out
    // together with everything finer.
    if (total + level > geojson::kMaxVectorTiles) break;
    total += level;
    want_max = z;
  }
  // These two checks keep the fixture meaningful: at least one level must fit and at least one
  // must be cut.
  ASSERT_GE(want_max, z0);
  ASSERT_LT(want_max, 24);
  auto out = processGeoJsonVectorSource(
      Context(),
      Source(Collection(
          {Feature("a", "door",
                   R"({"type":"Point","coordinates":)" + Position(0, 0) + "}"),
           Feature("b", "door",
                   R"({"type":"Point","coordinates":)" + Position(1500, 1500) +
                       "}")})));
  ASSERT_TRUE(out) << out.error().ToString();
  // The total counts the whole rectangle between the two points, so tiles that hold neither of
  // them are expected too.
  EXPECT_EQ(out->source.Tiles.size(), total);
  // Tiles are stored from coarse to fine, so the last one carries the highest zoom kept.
  EXPECT_EQ(out->source.Tiles.back().Zoom, std::to_string(want_max));
  EXPECT_EQ(out->source.Properties.Style()->at("maxzoom"), want_max);
  EXPECT_EQ(out->source.Properties.Style()->at("minzoom"), z0);
}

TEST(GeoJsonSourceTest, ASourceThatDoesNotFitItsFirstZoomFails) {
  // 200 bytes cannot hold even the zoom 18 level, and the handler must then fail instead of
  // returning a source without tiles.
  const geojson::TileBudget tiny{.max_tiles = 1000, .max_bytes = 200};
  auto out = processGeoJsonVectorSource(Context(), Source(Buildings()), tiny);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, Code::kInvalidParameter);
  EXPECT_EQ(out.error().message, "GeoJSON too large to tile");

  // A byte budget that holds the coarse levels only.
  size_t coarse = 0;
  {
    auto full = processGeoJsonVectorSource(Context(), Source(Buildings()));
    ASSERT_TRUE(full);
    for (const auto& t : full->source.Tiles) {
      // Adds up the bytes of zooms 18 to 20 from a run under the default budget.
      if (std::stoi(t.Zoom) <= 20) coarse += t.Data.size();
    }
  }
  // The budget equals that sum exactly, so a level that just reaches the limit must still be kept
  // and zoom 21 must be cut. This relies on tile sizes repeating between runs, although the layer
  // name is new each time.
  auto cut = processGeoJsonVectorSource(
      Context(), Source(Buildings()),
      geojson::TileBudget{.max_tiles = 50000, .max_bytes = coarse});
  ASSERT_TRUE(cut) << cut.error().ToString();
  EXPECT_EQ(cut->source.Properties.Style()->at("maxzoom"), 20);
  EXPECT_EQ(cut->source.Tiles.back().Zoom, "20");
}

// Every tile visits every position of the features it touches: a feature
// spread over the whole extent makes each finer level cost four times the
// last, and the visit budget stops the levels before that cost runs away.
TEST(GeoJsonSourceTest, TheVisitBudgetCutsTheFinestLevels) {
  constexpr int kPoints = 1000;
  std::string positions;
  for (int i = 0; i < kPoints; ++i) {
    if (i > 0) positions += ",";
    // Neighbouring points lie 1.5 m apart in each direction along a diagonal, so the last is at
    // 999 * 1.5 = 1498.5 m, the far corner of the extent below.
    positions += Position(i * 1.5, i * 1.5);
  }
  const std::string text = Collection(
      {Feature("a", "door",
               R"({"type":"MultiPoint","coordinates":[)" + positions + "]}")});
  const geo::Extent extent{Lng(0), Lat(0), Lng(999 * 1.5), Lat(999 * 1.5)};
  const int z0 = geo::calMinZoom(extent);
  // Each tile of a level costs all 1000 positions, even tiles far from the diagonal, so the cost
  // of two levels is 1000 times their number of tiles.
  const size_t first_two =
      kPoints * (RangeTiles(extent, z0, z0).size() +
                 RangeTiles(extent, z0 + 1, z0 + 1).size());
  const struct {
    const char* name;
    size_t visits;
    int max_zoom;  // -1: refused
  } cases[] = {
      {"two levels", first_two, z0 + 1},
      {"not even the first", kPoints - 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = processGeoJsonVectorSource(
        Context(), Source(text),
        geojson::TileBudget{.max_vertex_visits = c.visits});
    if (c.max_zoom < 0) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().code, Code::kInvalidParameter);
      EXPECT_EQ(out.error().message, "GeoJSON too large to tile");
      continue;
    }
    ASSERT_TRUE(out) << out.error().ToString();
    EXPECT_EQ(out->source.Properties.Style()->at("minzoom"), z0);
    EXPECT_EQ(out->source.Properties.Style()->at("maxzoom"), c.max_zoom);
    EXPECT_EQ(out->source.Tiles.back().Zoom, std::to_string(c.max_zoom));
  }
}

TEST(GeoJsonSourceTest, AGeneratedFileOverOneMegabyteTilesEveryRoom) {
  constexpr int kRooms = 3600;
  const std::string text = RoomsGeoJson(kRooms, 50, kLng, kLat);
  // Makes sure the generated text really exceeds one megabyte, 1048576 bytes.
  ASSERT_GT(text.size(), 1048576u);
  auto out = processGeoJsonVectorSource(Context(), Source(text));
  ASSERT_TRUE(out) << out.error().ToString();
  const geo::Extent extent = *out->source.Extent;
  const int z0 = geo::calMinZoom(extent);
  // A full range up to zoom 24 means that the default budget cut no level of this file.
  EXPECT_EQ(out->source.Tiles.size(), RangeTiles(extent, z0, 24).size());
  // Every room is drawn at the first zoom and at the last.
  const std::string layer_name = out->layers[0]["source-layer"];
  // Feature ids seen at the two end zooms. A room that crosses tile edges appears in several tiles
  // with the same id, and a set counts it once.
  std::set<uint64_t> at_z0, at_24;
  for (const auto& t : out->source.Tiles) {
    const int z = std::stoi(t.Zoom);
    if (z != z0 && z != 24) continue;
    const auto layers = DecodeTile(t.Data);
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0].name, layer_name);
    for (const auto& f : layers[0].features) {
      // The id is optional, so it must be checked before it is read.
      ASSERT_TRUE(f.id);
      (z == z0 ? at_z0 : at_24).insert(*f.id);
    }
  }
  // The sizes match only if each room has an id of its own and none was dropped as too small at
  // the first zoom.
  EXPECT_EQ(at_z0.size(), size_t{kRooms});
  EXPECT_EQ(at_24.size(), size_t{kRooms});
}

}  // namespace
}  // namespace vek::space_map
