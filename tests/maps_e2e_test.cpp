// The building, map, style and tile routes of the real program: a floor plan
// of 1.2 MB is uploaded with its local corners in its name, then the
// renderer's road is followed (style document, its tile template, one tile
// of the coarsest and one of the finest zoom).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "common/geo/mercator.h"
#include "common/testing/test_support.h"
#include "internal/space_map/logic/image/codec.h"
#include "internal/space_map/logic/image/test_images.h"
#include "tests/program.h"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;
namespace fixtures = space_map::image::fixtures;
using nlohmann::json;
using ::vek::testing::Curl;
using ::vek::testing::CurlResult;

class MapsTest : public ServingProgramTest {
 protected:
  // The single quotes keep the shell from reading the "?" and "&" of a query; `path` must
  // therefore hold no single quote itself.
  std::string Url(const std::string& path) {
    return fmt::format("'http://127.0.0.1:{}{}'", port_, path);
  }
  // The envelope of a request with curl arguments `args` before the URL.
  json Call(const std::string& path, const std::string& args = "") {
    // A body that is not JSON becomes a discarded value instead of throwing here. The HTTP status
    // is not looked at, so tests that need it call Curl themselves.
    CurlResult r = Curl(args + " " + Url(path));
    return json::parse(r.body, nullptr, false);
  }
  // The body stands in single quotes on the command line and so must not contain one.
  json SendJson(const std::string& method, const std::string& path,
                const std::string& body) {
    return Call(path, "-X " + method +
                          " -H 'Content-Type: application/json' -d '" + body +
                          "'");
  }
  // A multipart map save with one file uploaded under `name`.
  json SaveMap(const std::string& method, const std::string& path,
               const std::string& fields, const std::string& name,
               const std::string& content) {
    const fs::path file = install_.dir() / "upload.bin";
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before curl reads it. Each save overwrites the same file.
    std::ofstream(file, std::ios::binary) << content;
    // curl sends `name` in place of the local file name, which matters because the server reads
    // the corners from it. The double quotes keep the commas in the name from being taken as
    // separators.
    return Call(path, fmt::format("-X {} {} -F 'files=@{};filename=\"{}\"'",
                                  method, fields, file.string(), name));
  }
};

// The tile path of `tmpl` at zoom z that holds (lng, lat).
std::string TilePath(std::string tmpl, int z, double lng, double lat) {
  // Zoom z has 2^z tiles a side, and the Mercator position is a fraction of the whole side. At
  // zoom 1, (0, 0) lies at 0.5 * 2 = 1 on both axes, so x and y are 1; further fractions are cut
  // off.
  const double n = std::ldexp(1.0, z);
  const auto x = static_cast<int64_t>(geo::mercatorXFromLng(lng) * n);
  const auto y = static_cast<int64_t>(geo::mercatorYFromLat(lat) * n);
  for (auto [key, value] :
       {std::pair<std::string, int64_t>{"{z}", z}, {"{x}", x}, {"{y}", y}}) {
    // Replaces the first match of each placeholder. The template must hold all three: a missing
    // one makes find return npos, and replace then throws.
    tmpl.replace(tmpl.find(key), key.size(), std::to_string(value));
  }
  return tmpl;
}

TEST_F(MapsTest, BuildingRoutes) {
  ASSERT_EQ(
      SendJson("POST", "/api/v1/buildings", R"({"name":"Tower"})")["code"], 0);
  json found = Call("/api/v1/buildings?query=Tow");
  ASSERT_EQ(found["code"], 0) << found;
  ASSERT_EQ(found["data"]["records"].size(), 1u);
  // The id is taken from the search by name and used for the paths of the cases below.
  const int id = found["data"]["records"][0]["id"];
  const std::string path = fmt::format("/api/v1/buildings/{}", id);

  // The rows run in order against the same building: the rename must come before the read that
  // expects "Tower B", and the delete before the search that finds nothing. An unknown id such as
  // 4000 gives an empty building with code 0, while id 0 is refused with 53 unless a mapId names
  // the building through its map.
  const struct {
    std::string method, path, body;
    int code;
    std::string data;  // empty: not checked
  } cases[] = {
      {"GET", "/api/v1/buildings?query=nothing", "", 0, "null"},
      {"GET", "/api/v1/buildings", "", 0, ""},
      {"GET", "/api/v1/buildings/0", "", 53, "null"},
      {"GET", "/api/v1/buildings/4000", "", 0,
       R"({"id":0,"name":"","isDeleted":false,"maps":[]})"},
      {"GET", "/api/v1/buildings/0?mapId=1", "", 0,
       R"({"id":1,"name":"Default","isDeleted":false,"maps":[{"id":1,
           "name":"Default","isDeleted":false,"url":"/api/v1/maps/1/style.json"}]})"},
      {"PUT", "/api/v1/buildings/0", R"({"name":"x"})", 53, "null"},
      {"PUT", path, R"({"name":"Tower B"})", 0, "null"},
      {"GET", path, "", 0,
       fmt::format(
           R"({{"id":{},"name":"Tower B","isDeleted":false,"maps":[]}})", id)},
      {"DELETE", path, "", 0, "null"},
      {"GET", "/api/v1/buildings?query=Tow", "", 0, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // A row without a body is sent with its method alone, without a JSON content type.
    json env = c.body.empty() ? Call(c.path, "-X " + c.method)
                              : SendJson(c.method, c.path, c.body);
    EXPECT_EQ(env["code"], c.code) << env;
    if (!c.data.empty()) {
      // Both sides are compared as parsed JSON, so spacing and the order of keys do not matter.
      EXPECT_EQ(env["data"], json::parse(c.data));
    }
  }
  EXPECT_EQ(Call("/api/v1/buildings")["data"]["records"][0]["maps"][0]["url"],
            "/api/v1/maps/1/style.json");
}

TEST_F(MapsTest, FloorPlanRoad) {
  // A plan of 600 x 300 pixels padded to 1.2 MB, so that it is cut into
  // tiles, named with its local corners: 20 m x 10 m.
  const std::string png =
      fixtures::PadPng(fixtures::WritePng(fixtures::Pattern(600, 300),
                                          fixtures::PngKind::kRgba8),
                       1'200'000);
  // fileIndex counts from 1, so this source is the one file of the request. The nine numbers in
  // its name are three corners: (0,0,0), (0,10,0) and (20,10,0).
  json added = SaveMap("POST", "/api/v1/maps",
                       "--form-string 'name=Plan floor' "
                       "--form-string 'sources=[{\"fileIndex\":1}]'",
                       "plan(0,0,0,0,10,0,20,10,0).png", png);
  ASSERT_EQ(added["code"], 0) << added;
  EXPECT_EQ(added["data"], json::object());

  // The save answers with an empty object and no id, so the map is looked up through the building
  // that the search for its name finds.
  json found = Call("/api/v1/buildings?query=Plan");
  ASSERT_EQ(found["data"]["records"].size(), 1u) << found;
  json map = found["data"]["records"][0]["maps"][0];
  const int id = map["id"];
  EXPECT_EQ(map["url"], fmt::format("/api/v1/maps/{}/style.json", id));

  json detail = Call(fmt::format("/api/v1/maps/{}", id));
  ASSERT_EQ(detail["code"], 0) << detail;
  // The corners run from top left by way of top right and bottom right to bottom left. The name
  // gave three of them; the fourth, (20,0,0), is worked out from those.
  EXPECT_EQ(detail["data"]["properties"]["local"],
            json::parse("[[0,10,0],[20,10,0],[20,0,0],[0,0,0]]"));
  ASSERT_EQ(detail["data"]["sources"].size(), 1u);
  const json source = detail["data"]["sources"][0];
  // The plan is the map's single source, so its corners on the globe are the map's own.
  EXPECT_EQ(source["properties"]["coordinates"],
            detail["data"]["properties"]["lngLat"]);
  CurlResult file =
      Curl(Url("/api/v1/resources/" + source["resKey"].get<std::string>()));
  EXPECT_EQ(file.status, 200);
  // The resource is the upload at its full size, padding included, although the map is drawn from
  // tiles.
  EXPECT_EQ(file.body.size(), png.size());

  // The renderer's road: the style, its raster source and two tiles.
  CurlResult style_answer = Curl(Url(map["url"].get<std::string>()));
  json style = json::parse(style_answer.body, nullptr, false);
  ASSERT_TRUE(style.is_object()) << style_answer.body;
  // The style is served bare, without the code and data envelope of the other routes, since a
  // renderer reads it directly.
  EXPECT_EQ(style["version"], 8);
  EXPECT_EQ(style["name"], "Plan floor");
  EXPECT_EQ(style["id"], std::to_string(id));
  EXPECT_TRUE(style.contains("glyphs"));
  // The style lists its sources under the uid they have in the map's detail.
  const json raster = style["sources"][source["uid"].get<std::string>()];
  ASSERT_EQ(raster["type"], "raster") << style;
  const std::string tmpl = raster["tiles"][0];
  // Bounds are west, south, east, north. Their middle lies inside the plan, so the tile holding it
  // should show some of the picture at either end of the zoom range.
  const double lng =
      (raster["bounds"][0].get<double>() + raster["bounds"][2].get<double>()) /
      2;
  const double lat =
      (raster["bounds"][1].get<double>() + raster["bounds"][3].get<double>()) /
      2;
  for (const char* zoom : {"minzoom", "maxzoom"}) {
    SCOPED_TRACE(zoom);
    const std::string path = TilePath(tmpl, raster[zoom].get<int>(), lng, lat);
    CurlResult tile = Curl(Url(path));
    EXPECT_EQ(tile.status, 200) << path;
    EXPECT_EQ(tile.Header("content-type"), "image/png");
    auto picture = space_map::image::Decode(tile.body);
    ASSERT_TRUE(picture) << path;
    EXPECT_EQ(picture->width(), 512);
    EXPECT_EQ(picture->height(), 512);
    bool drawn = false;  // a stored tile, not the transparent stand-in
    // Stops at the first fully opaque pixel. One is enough, since the plan may cover just a part
    // of the tile.
    for (int y = 0; y < 512 && !drawn; ++y)
      for (int x = 0; x < 512 && !drawn; ++x)
        drawn = picture->At(x, y).a == 255;
    EXPECT_TRUE(drawn) << path;
  }

  // Tiles that were never stored, and a range of a stored one.
  const std::string far = TilePath(tmpl, raster["maxzoom"].get<int>(), 0, 0);
  // The point (0, 0) lies away from the plan. A picture tile that is not stored is answered with
  // status 200 and a transparent image, not with an error.
  CurlResult empty = Curl(Url(far));
  EXPECT_EQ(empty.status, 200);
  auto blank = space_map::image::Decode(empty.body);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->width(), 512);
  EXPECT_EQ(blank->At(256, 256).a, 0);
  // Swaps the last three characters of the path, the picture's extension, for "mvt". An empty body
  // is a valid vector tile without layers.
  CurlResult vector = Curl(Url(far.substr(0, far.size() - 3) + "mvt"));
  EXPECT_EQ(vector.status, 200);
  EXPECT_EQ(vector.Header("content-type"),
            "application/vnd.mapbox-vector-tile");
  EXPECT_TRUE(vector.body.empty());
  CurlResult part =
      Curl("-H 'Range: bytes=0-7' " +
           Url(TilePath(tmpl, raster["minzoom"].get<int>(), lng, lat)));
  EXPECT_EQ(part.status, 206);
  // A range includes both its ends, so 0-7 is eight bytes: exactly the PNG signature.
  EXPECT_EQ(part.body, "\x89PNG\r\n\x1a\n");

  // An update keeping the source by uid, the refusals, then the delete.
  const std::string map_path = fmt::format("/api/v1/maps/{}", id);
  // The source is named by its uid and no file is sent, so the update keeps the stored picture and
  // changes the name.
  json kept =
      Call(map_path, fmt::format("-X PUT --form-string 'name=Plan floor 2' "
                                 "--form-string 'sources=[{{\"uid\":\"{}\"}}]'",
                                 source["uid"].get<std::string>()));
  EXPECT_EQ(kept["code"], 0) << kept;
  EXPECT_EQ(kept["data"], json::object());
  EXPECT_EQ(Call(map_path)["data"]["name"], "Plan floor 2");
  // Index 0 is refused because the count starts at 1; the next request is refused because its
  // index 1 has no uploaded file behind it.
  EXPECT_EQ(Call(map_path,
                 "-X PUT --form-string 'sources=[{\"fileIndex\":0}]'")["code"],
            53);
  EXPECT_EQ(Call(map_path,
                 "-X PUT --form-string 'sources=[{\"fileIndex\":1}]'")["code"],
            53);
  // An empty file under a picture's name, with no source that uses it.
  EXPECT_EQ(Call("/api/v1/maps",
                 "-X POST --form-string 'sources=[]' "
                 "-F 'files=@/dev/null;filename=a.png'")["code"],
            53);
  EXPECT_EQ(Call(map_path, "-X DELETE")["code"], 0);
  // Deleting the map leaves its building in place: the search still finds it, now with an empty
  // list of maps.
  EXPECT_EQ(Call("/api/v1/buildings?query=Plan")["data"]["records"][0]["maps"],
            json::array());
  // For an unknown map the style route falls back to the usual envelope, with code 0 and null
  // data.
  EXPECT_EQ(Call("/api/v1/maps/4000/style.json"),
            json::parse(R"({"code":0,"message":"OK","data":null})"));
}

}  // namespace
}  // namespace vek::e2e
