// The building, map, style and tile routes through the real web server, with
// curl as the client and the real map service over a temporary database. The
// source handlers record what they are given (file name, bytes, properties)
// and store a few tiles of known kinds.
#include "internal/space_map/controller/controller.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "common/testing/local_server.h"
#include "common/testing/temp_dir.h"
#include "common/testing/test_support.h"
#include "common/web/envelope.h"
#include "common/web/serve_content.h"
#include "common/web/server.h"
#include "internal/space_map/logic/empty_tile.h"
#include "internal/space_map/logic/image/codec.h"
#include "internal/space_map/logic/image/test_images.h"
#include "internal/space_map/logic/testing_env.h"
#include "internal/space_map/model/reference_point.h"
#include "internal/space_map/model/style.h"

namespace vek::space_map {
namespace {

using nlohmann::json;
using ::vek::testing::Curl;
using ::vek::testing::CurlResult;

// What a source handler was given.
struct Seen {
  // The name after processSourceFileName has run, so a bracket of corner points may already be
  // gone.
  std::string name;
  std::string content;
  Json properties;
};

// Tiles of row 7 (PNG), 8 (JPEG) and 9 (neither) at zoom 3, column 2, stored
// for a source whose properties hold "tiles".
std::string TilePng() {
  // Encoded afresh on each call: once when the tile is stored and again when replies are compared,
  // so the fixture must give the same bytes every time.
  return image::fixtures::WritePng(image::fixtures::Pattern(4, 4),
                                   image::fixtures::PngKind::kRgba8);
}
// Only the leading bytes look like a JPEG and the rest is plain text. That is enough because the
// tile is served, never decoded.
const std::string kJpegTile = "\xff\xd8\xff\xe0 jpeg";
// Starts like neither picture format, so the tile test expects the generic
// application/octet-stream for it.
const std::string kOtherTile = "\x1a\x02 vector";

// Stands in for the source handlers: it notes each call, then returns a small processed source, so
// a test can check both what the service passed in and what it stores.
class Recorder {
 public:
  // The returned lambda captures this, so the recorder must outlive every service that holds the
  // handler.
  SourceHandler Handler() {
    return [this](const Context&, const SpaceMapSourceWithFile& s,
                  std::string_view,
                  std::string_view) -> Result<ProcessedMapSource> {
      // Reads the stream to its end, which shows that the whole upload arrived and not just its
      // name and size.
      std::string content((std::istreambuf_iterator<char>(*s.file->file)),
                          std::istreambuf_iterator<char>());
      {
        // Handlers run while the test thread waits for curl, so the list is shared between
        // threads. The stream is read before the lock is taken.
        std::lock_guard lock(mu_);
        seen_.push_back({s.file->name, content, s.source.properties});
      }
      ProcessedMapSource out;
      // A source sent without properties may hold null here; it is treated as an empty object so
      // that the param part is an object in either case.
      const Json p = s.source.properties.is_object() ? s.source.properties
                                                     : Json::object();
      out.source.Properties.Add(Properties::Part::kParam,
                                std::vector<std::string>{}, p);
      out.source.Properties.Add(
          Properties::Part::kStyle, std::vector<std::string>{},
          Json{{"type", "raster"},
               {"tiles", {TileUrlTemplate(s.source.uid, "png")}}});
      // A box of 0.0002 degrees a side, centred on the built-in reference point.
      out.source.Extent =
          geo::Extent{kReferenceLng - 1e-4, kReferenceLat - 1e-4,
                      kReferenceLng + 1e-4, kReferenceLat + 1e-4};
      // Only the presence of the key counts, not its value. Tiles are keyed by zoom, column and
      // row as strings, so the first one is served at 3/2/7.
      if (p.contains("tiles")) {
        out.source.Tiles = {{"3", "2", "7", TilePng()},
                            {"3", "2", "8", kJpegTile},
                            {"3", "2", "9", kOtherTile}};
      }
      return out;
    };
  }
  // All four slots get the same behaviour, so these tests cannot tell which kind of handler the
  // service chose for a file.
  SourceHandlers Handlers() {
    return {Handler(), Handler(), Handler(), Handler()};
  }
  // Empties the list as it returns it, so each call gives only the sources handled since the
  // previous one.
  std::vector<Seen> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
};

// Runs a real server over a real service for each test. Data goes from curl through the routes to
// the service and into the recorder. The module isn't started by SetUp, so a test that needs
// building 1 and map 1 calls Init first.
class MapRoutesTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration: the recorder gives the environment its
  // handlers, the environment makes the service, and the override then puts that service where the
  // controller looks it up.
  MapRoutesTest()
      : env_(recorder_.Handlers()),
        service_(env_.NewService()),
        override_(service_) {}

  void SetUp() override {
    auto router = std::make_shared<web::Router>();
    web::Group& api = router->AddGroup("/api/v1");
    api.Use(web::EnvelopeMiddleware);
    // The controller is a temporary, which works because the bound handlers hold copies. Those
    // copies keep the address of clock_, so the fixture's clock must live as long as the server.
    ControllerV1(EmptyRasterTile(), clock_).Bind(api);
    server_ = vek::testing::StartLocalServer(router);
    // A fatal failure in SetUp keeps the test body from running, so base_ is never used without a
    // server.
    ASSERT_TRUE(server_);
    base_ = fmt::format("http://127.0.0.1:{}", server_->port());
  }
  // Stops the server while the service, the clock and the override that its handlers use still
  // exist.
  void TearDown() override { server_.reset(); }

  // Starts the module: building 1 and map 1 exist afterwards.
  void Init() { ASSERT_TRUE(service_->Init(env_.ctx())); }

  // The single quotes keep characters such as the ? of a query out of the shell's hands, so a path
  // must not contain a single quote itself.
  std::string Url(const std::string& path) { return "'" + base_ + path + "'"; }
  // Parses without exceptions: a reply that isn't a JSON object fails the test with its body
  // shown. The HTTP status is not looked at, since the outcome is read from the envelope's code.
  json Call(const std::string& args) {
    CurlResult r = Curl(args);
    json env = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(env.is_object()) << r.body;
    return env;
  }
  json Get(const std::string& path) { return Call(Url(path)); }
  // The body is wrapped in single quotes, so it must not contain one.
  json Send(const std::string& method, const std::string& path,
            const std::string& body) {
    return Call("-X " + method + " -H 'Content-Type: application/json' -d '" +
                body + "' " + Url(path));
  }
  // A "files" part uploading `content` under the client's name `name`.
  std::string FilePart(const std::string& name, const std::string& content) {
    // The counter gives every upload its own path on disk, so two parts with the same client name
    // don't overwrite each other.
    const std::string path = dir_.File(fmt::format("upload{}", files_++));
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // curl opens the file.
    std::ofstream(path, std::ios::binary) << content;
    // The client name is quoted because curl treats commas and semicolons in it as separators, and
    // names with corner points are full of commas. The trailing space lets parts be joined with +.
    return fmt::format("-F 'files=@{};filename=\"{}\"' ", path, name);
  }
  // A multipart map save: form fields as given, then the file parts.
  json SaveMap(const std::string& method, const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& fields,
               const std::string& file_parts) {
    // Parts are sent in the order of file_parts, so fileIndex 1 in the sources means the first
    // FilePart.
    std::string args = "-X " + method + " ";
    for (const auto& [k, v] : fields) {
      // With --form-string the value is sent literally, whereas -F would give a meaning to a
      // leading @ or < and to ;type=.
      args += "--form-string '" + k + "=" + v + "' ";
    }
    return Call(args + file_parts + Url(path));
  }
  int64_t Maps() { return env_.Count(kMapTable); }

  // Stands still during a test, which lets modification times be compared exactly.
  FakeClock clock_;
  // Must stay above env_, whose construction calls Handlers() and whose service keeps lambdas
  // pointing here.
  Recorder recorder_;
  testing::MapEnv env_;
  std::shared_ptr<sSpaceMap> service_;
  // Makes the registry lookup of each controller call find service_ for as long as the fixture
  // lives.
  service::ScopedOverride<ISpaceMap> override_;
  ::vek::testing::TempDir dir_;
  int files_ = 0;
  std::unique_ptr<web::Server> server_;
  std::string base_;
};

TEST_F(MapRoutesTest, BuildingRoutes) {
  Init();
  EXPECT_EQ(Send("POST", "/api/v1/buildings", R"({"name":"Hall"})")["code"], 0);
  json found = Get("/api/v1/buildings?query=Hal");
  ASSERT_EQ(found["code"], 0);
  ASSERT_EQ(found["data"]["records"].size(), 1u);
  // Adding a building returns no id, so it is read back through a search on part of the name.
  const uint32_t hall = found["data"]["records"][0]["id"];
  EXPECT_EQ(found["data"]["records"][0]["name"], "Hall");
  EXPECT_EQ(found["data"]["total"], 1);

  json all = Get("/api/v1/buildings");
  // Without a query both buildings are listed: the one made by Init and the new hall.
  ASSERT_EQ(all["data"]["records"].size(), 2u);
  EXPECT_EQ(all["data"]["records"][0]["maps"],
            json::parse(R"([{"id":1,"name":"Default","isDeleted":false,
                             "url":"/api/v1/maps/1/style.json"}])"));

  // The rows run in order on one database: the rename to Atrium comes before the read that expects
  // it, and the delete before the search that finds nothing. Code 51 marks an id that doesn't
  // parse and 53 a zero id; with mapId=1 the zero id is accepted and the building is found through
  // its map. An unknown id such as 999 is no error but gives an empty building with id 0.
  const struct {
    std::string method, path, body;
    int code;
    std::string data;  // the envelope's data; empty: not checked
  } cases[] = {
      {"GET", "/api/v1/buildings?query=none", "", 0, "null"},
      {"GET", "/api/v1/buildings/0", "", 53, "null"},
      {"GET", "/api/v1/buildings/abc", "", 51, "null"},
      {"GET", "/api/v1/buildings/0?mapId=1", "", 0,
       R"({"id":1,"name":"Default","isDeleted":false,"maps":[{"id":1,
           "name":"Default","isDeleted":false,"url":"/api/v1/maps/1/style.json"}]})"},
      {"GET", "/api/v1/buildings/999", "", 0,
       R"({"id":0,"name":"","isDeleted":false,"maps":[]})"},
      {"PUT", "/api/v1/buildings/0", R"({"name":"x"})", 53, "null"},
      {"PUT", fmt::format("/api/v1/buildings/{}", hall), R"({"name":"Atrium"})",
       0, "null"},
      {"GET", fmt::format("/api/v1/buildings/{}", hall), "", 0,
       fmt::format(R"({{"id":{},"name":"Atrium","isDeleted":false,"maps":[]}})",
                   hall)},
      {"DELETE", "/api/v1/buildings/1", "", 60, ""},
      {"DELETE", fmt::format("/api/v1/buildings/{}", hall), "", 0, "null"},
      {"GET", "/api/v1/buildings?query=Atr", "", 0, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Rows without a body are sent without a content type or data.
    json env = c.body.empty() ? Call("-X " + c.method + " " + Url(c.path))
                              : Send(c.method, c.path, c.body);
    EXPECT_EQ(env["code"], c.code) << env;
    if (!c.data.empty()) {
      EXPECT_EQ(env["data"], json::parse(c.data));
    }
  }
}

TEST_F(MapRoutesTest, SourcesArePairedWithTheirFiles) {
  Init();
  // The indexes are crossed on purpose: the first source names file 2 and the second names file 1,
  // so pairing by position would fail the checks below.
  json added = SaveMap(
      "POST", "/api/v1/maps",
      {{"name", "Floor"},
       {"properties", R"({"height":3})"},
       {"sources",
        R"([{"fileIndex":2,"properties":{"k":"second"}},{"fileIndex":1,"properties":{"k":"first"}}])"}},
      FilePart("a.png", "AAAA") + FilePart("b.png", "BBBB"));
  ASSERT_EQ(added["code"], 0) << added;
  EXPECT_EQ(added["data"], json::object());
  auto seen = recorder_.Take();
  ASSERT_EQ(seen.size(), 2u);
  // The handler sees the sources in the order of the list, so the first call has the bytes of
  // b.png.
  EXPECT_EQ(seen[0].content, "BBBB");
  EXPECT_EQ(seen[0].name, "b.png");
  EXPECT_EQ(seen[0].properties["k"], "second");
  EXPECT_EQ(seen[1].content, "AAAA");
  EXPECT_EQ(seen[1].properties["k"], "first");

  // The new map and its sources, as the detail route shows them.
  json b = Get("/api/v1/buildings?query=Floor")["data"]["records"][0];
  // The save's reply holds no id, so the map is reached through a building that a search for the
  // map's name returns.
  const uint32_t id = b["maps"][0]["id"];
  json detail = Get(fmt::format("/api/v1/maps/{}", id));
  ASSERT_EQ(detail["code"], 0);
  EXPECT_EQ(detail["data"]["name"], "Floor");
  EXPECT_EQ(detail["data"]["properties"]["height"], 3);
  ASSERT_EQ(detail["data"]["sources"].size(), 2u);
  std::string kept, second;  // the sources of the files "BBBB" and "AAAA"
  // The uids are picked by property, so the order of the sources doesn't matter. Mind the names:
  // kept is the source whose k is "second", and second is the one whose k is "first".
  for (const json& s : detail["data"]["sources"]) {
    EXPECT_FALSE(s["resKey"].get<std::string>().empty());
    (s["properties"]["k"] == "second" ? kept : second) = s["uid"];
  }
  ASSERT_FALSE(kept.empty());
  ASSERT_FALSE(second.empty());

  // Taken before the refused saves, to show afterwards that none of them added a row.
  const int64_t maps = Maps();
  const std::string path = fmt::format("/api/v1/maps/{}", id);
  // For a new map, the first two rows fail because sources and files differ in number (1 and 2,
  // then 2 and 1); the next two have equal numbers but an index outside 1 to 1. An object in place
  // of the array is refused with 51. For an update, index 0 needs a uid, index 2 is past the
  // single file, a negative index is refused even with a uid, and map id 0 is refused whatever its
  // sources.
  const struct {
    const char* method;
    std::string path;
    std::string sources;
    int files;
    int code;
  } refused[] = {
      {"POST", "/api/v1/maps", R"([{"fileIndex":1}])", 2, 53},
      {"POST", "/api/v1/maps", R"([{"fileIndex":1},{"fileIndex":1}])", 1, 53},
      {"POST", "/api/v1/maps", R"([{"fileIndex":0}])", 1, 53},
      {"POST", "/api/v1/maps", R"([{"fileIndex":2}])", 1, 53},
      {"POST", "/api/v1/maps", R"({"fileIndex":1})", 1, 51},
      {"PUT", path, R"([{"fileIndex":0}])", 0, 53},
      {"PUT", path, R"([{"fileIndex":2}])", 1, 53},
      {"PUT", path, R"([{"fileIndex":-1,"uid":"x"}])", 1, 53},
      {"PUT", "/api/v1/maps/0", R"([{"fileIndex":1}])", 1, 53},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.method) + " " + c.sources);
    std::string parts;
    for (int i = 0; i < c.files; ++i) parts += FilePart("c.png", "CCCC");
    json env = SaveMap(c.method, c.path,
                       {{"name", "Other"}, {"sources", c.sources}}, parts);
    EXPECT_EQ(env["code"], c.code) << env;
  }
  // A refusal must come before any work: no map row is added and no source handler is called.
  EXPECT_EQ(Maps(), maps);
  EXPECT_TRUE(recorder_.Take().empty());

  // An update keeps one source by uid with its stored file and gives the
  // other a new file under the same uid.
  json updated =
      SaveMap("PUT", path,
              {{"name", "Floor 2"},
               {"properties", R"({"height":3})"},
               {"sources", fmt::format(R"([{{"uid":"{}","fileIndex":0}},
                                   {{"uid":"{}","fileIndex":1}}])",
                                       kept, second)}},
              FilePart("c.png", "CCCC"));
  ASSERT_EQ(updated["code"], 0) << updated;
  EXPECT_EQ(updated["data"], json::object());
  seen = recorder_.Take();
  // Both sources are processed again, including the one with no upload, whose stored bytes "BBBB"
  // reach the handler once more.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].content, "BBBB");
  EXPECT_EQ(seen[1].content, "CCCC");
  json after = Get(path)["data"];
  EXPECT_EQ(after["name"], "Floor 2");
  // Compared as a set, because the order of the sources in the reply isn't part of the check.
  std::set<std::string> uids;
  for (const json& s : after["sources"]) uids.insert(s["uid"]);
  EXPECT_EQ(uids, (std::set<std::string>{kept, second}));
}

TEST_F(MapRoutesTest, ImageNamesCarryTheirLocalCorners) {
  Init();
  // Three points of three numbers: (0,0,0), (0,10,0) and (20,10,0). The fourth corner (20,0,0) is
  // worked out, and the corners are then ordered from (0,10,0) to (20,10,0), (20,0,0) and (0,0,0).
  // This gives a width of 20 and a height of 10.
  const std::string name = "plan(0,0,0,0,10,0,20,10,0).png";
  json added = SaveMap("POST", "/api/v1/maps",
                       {{"name", "Named"}, {"sources", R"([{"fileIndex":1}])"}},
                       FilePart(name, "PPPP"));
  ASSERT_EQ(added["code"], 0) << added;
  auto seen = recorder_.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "plan.png");
  // Expected corners of a rectangle 20 metres wide and 10 high around the reference point, the
  // same figures the name should lead to.
  const auto c = geo::CalImageCoordinates(kReferenceLng, kReferenceLat, 20, 10);
  json corners = json::array();
  for (const auto& p : c) corners.push_back({p[0], p[1]});
  EXPECT_EQ(seen[0].properties["coordinates"], corners);

  json b = Get("/api/v1/buildings?query=Named")["data"]["records"][0];
  json detail =
      Get(fmt::format("/api/v1/maps/{}", b["maps"][0]["id"].get<uint32_t>()));
  EXPECT_EQ(detail["data"]["properties"]["local"],
            json::parse("[[0,10,0],[20,10,0],[20,0,0],[0,0,0]]"));
  EXPECT_EQ(detail["data"]["properties"]["lngLat"], corners);
  EXPECT_EQ(detail["data"]["sources"][0]["properties"]["coordinates"], corners);

  // Map properties with their own corners keep the name and the client's
  // placement.
  const std::string own =
      R"({"coordinates":[[1,2]],"lngLat":[[-60,51.33],[-59.99,51.33],[-59.99,51.32],[-60,51.32]],
          "local":[[0,5],[5,5],[5,0],[0,0]]})";
  added = SaveMap(
      "POST", "/api/v1/maps",
      {{"name", "Own"},
       {"properties", own},
       {"sources", R"([{"fileIndex":1,"properties":{"bearOffset":2}}])"}},
      FilePart(name, "PPPP"));
  ASSERT_EQ(added["code"], 0) << added;
  seen = recorder_.Take();
  ASSERT_EQ(seen.size(), 1u);
  // The name keeps its bracket, because the map's own "coordinates" switch the rule off even
  // though they hold a single point.
  EXPECT_EQ(seen[0].name, name);
  // Comparing the whole object also proves that no "coordinates" were added to the source.
  EXPECT_EQ(seen[0].properties, json::parse(R"({"bearOffset":2})"));
}

// Calls the rule directly, without the server. Three or four points are enough, while two are not.
// An empty "coordinates" array counts as none, but one with any entry blocks the rule. The
// extension is matched by case, so .PNG leaves the name alone.
TEST(SourceFileNameTest, OnlyNamesWithFourCornersAndNoMapCoordinates) {
  const struct {
    const char* name;
    const char* map;
    const char* want_name;
    bool placed;
  } cases[] = {
      {"plan(0,0,0,0,10,0,20,10,0).png", "null", "plan.png", true},
      {"plan(0,0,0,0,10,0,20,10,0,0,0,0).jpeg", "{}", "plan.jpeg", true},
      {"plan(0,0,0,0,10,0,20,10,0).png", R"({"coordinates":[]})", "plan.png",
       true},
      {"plan(0,0,0,0,10,0,20,10,0).png", R"({"coordinates":[[1,2]]})",
       "plan(0,0,0,0,10,0,20,10,0).png", false},
      {"plan(0,0,0,10,0,0).png", "{}", "plan(0,0,0,10,0,0).png", false},
      {"plan(0,0,0,0,10,0,20,10,0).PNG", "{}", "plan(0,0,0,0,10,0,20,10,0).PNG",
       false},
      {"plan.png", "{}", "plan.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The source starts as null, so a placed case also shows that it is turned into an object.
    Json map = json::parse(c.map), source;
    const Json map_before = map;
    EXPECT_EQ(processSourceFileName(c.name, map, source), c.want_name);
    EXPECT_EQ(source.contains("coordinates"), c.placed);
    if (!c.placed) {
      // A name that doesn't qualify must leave the map's properties exactly as they were, null
      // included.
      EXPECT_EQ(map, map_before);
      continue;
    }
    EXPECT_EQ(map["lngLat"], source["coordinates"]);
    EXPECT_EQ(map["local"][0], json::parse("[0,10,0]"));
    EXPECT_EQ(map["local"][3], json::parse("[0,0,0]"));
  }
}

TEST_F(MapRoutesTest, MapReadsAndDeletes) {
  // Before the module start map 1 is missing: its read carries no data.
  EXPECT_EQ(Get("/api/v1/maps/1"),
            json::parse(R"({"code":0,"message":"OK","data":null})"));
  Init();
  // Once the module has started, an unknown map is refused with 53 on reading, yet deleting it
  // succeeds. Map 1 is deleted before it is read again, so the order of the rows matters.
  const struct {
    std::string method, path;
    int code;
  } cases[] = {
      {"GET", "/api/v1/maps/1", 0},    {"GET", "/api/v1/maps/999", 53},
      {"GET", "/api/v1/maps/x", 51},   {"DELETE", "/api/v1/maps/999", 0},
      {"DELETE", "/api/v1/maps/1", 0}, {"GET", "/api/v1/maps/1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(Call("-X " + c.method + " " + Url(c.path))["code"], c.code);
  }
  // The deleted map can still be read with its data.
  EXPECT_EQ(Get("/api/v1/maps/1")["data"]["name"], "Default");
}

TEST_F(MapRoutesTest, StyleIsTheBareDocument) {
  Init();
  // Uses Curl directly, because the status and the headers matter here as well as the body.
  CurlResult r = Curl(Url("/api/v1/maps/1/style.json"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("content-type: application/json"),
            std::string::npos);
  json style = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(style.is_object()) << r.body;
  // An envelope would have a "code" member; its absence shows that the document is served as it
  // is.
  EXPECT_FALSE(style.contains("code"));
  EXPECT_EQ(style["version"], 8);
  EXPECT_EQ(style["name"], "Default");
  // The id is a string in the style, unlike the number in the map's detail.
  EXPECT_EQ(style["id"], "1");
  EXPECT_EQ(style["glyphs"], kGlyphsUrl);

  EXPECT_EQ(Get("/api/v1/maps/999/style.json"),
            json::parse(R"({"code":0,"message":"OK","data":null})"));
}

TEST_F(MapRoutesTest, TilesAreServedWithTheirKind) {
  Init();
  // The "tiles" property makes the recorder store its three tiles for this source.
  ASSERT_EQ(
      SaveMap("POST", "/api/v1/maps",
              {{"name", "Tiled"},
               {"sources", R"([{"fileIndex":1,"properties":{"tiles":1}}])"}},
              FilePart("t.png", "TTTT"))["code"],
      0);
  json b = Get("/api/v1/buildings?query=Tiled")["data"]["records"][0];
  const std::string uid = Get(fmt::format(
      "/api/v1/maps/{}",
      b["maps"][0]["id"].get<uint32_t>()))["data"]["sources"][0]["uid"];
  const std::string tiles = "/api/v1/map_sources/" + uid + "/tiles/3/2/";
  const std::string empty = *EmptyRasterTile();
  // The expected date is put in lower case to match the form in which the header values are
  // compared below.
  std::string now = web::HttpDate(clock_.NowSec());
  for (char& ch : now) ch = static_cast<char>(std::tolower(ch));
  // The type follows the stored bytes and not the extension: 7.mvt is still image/png. Row 007 is
  // read as row 7. A row that isn't stored, isn't a number or doesn't fit 32 bits (4294967296 is 2
  // to the 32nd) gets the empty picture for .png, and a missing .mvt gets an empty body with the
  // vector type. A range request returns 206 with just the asked bytes.
  const struct {
    std::string path;
    std::string range;
    int status;
    std::string type;
    std::string body;
  } cases[] = {
      {tiles + "7.png", "", 200, "image/png", TilePng()},
      {tiles + "7.mvt", "", 200, "image/png", TilePng()},
      {tiles + "007.png", "", 200, "image/png", TilePng()},
      {tiles + "8.png", "", 200, "image/jpeg", kJpegTile},
      {tiles + "9.mvt", "", 200, "application/octet-stream", kOtherTile},
      {tiles + "9.mvt", "bytes=0-1", 206, "application/octet-stream",
       kOtherTile.substr(0, 2)},
      {tiles + "6.png", "", 200, "image/png", empty},
      {tiles + "x.png", "", 200, "image/png", empty},
      {tiles + "4294967296.png", "", 200, "image/png", empty},
      {tiles + "6.mvt", "", 200, "application/vnd.mapbox-vector-tile", ""},
      {"/api/v1/map_sources/none/tiles/3/2/7.png", "", 200, "image/png", empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.range);
    CurlResult r = Curl(
        (c.range.empty() ? "" : "-H 'Range: " + c.range + "' ") + Url(c.path));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("content-type"), c.type);
    EXPECT_EQ(r.body, c.body);
    // Holds for empty tiles too, since the time comes from the clock and not from the stored tile.
    EXPECT_EQ(r.Header("last-modified"), now);
  }

  // The built-in tile is a transparent 512 x 512 picture.
  auto picture = image::Decode(empty);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width(), 512);
  EXPECT_EQ(picture->height(), 512);
  // All bytes zero means that alpha is zero as well. ASSERT stops at the first wrong byte instead
  // of reporting every one.
  for (uint8_t v : picture->Bytes()) ASSERT_EQ(v, 0);

  // Modification time is now: a client holding it gets 304.
  CurlResult fresh =
      Curl("-H 'If-Modified-Since: " + web::HttpDate(clock_.NowSec()) + "' " +
           Url(tiles + "7.png"));
  // Depends on the fake clock giving the same second for the header and for the served tile.
  EXPECT_EQ(fresh.status, 304);

  // Zoom and column are strict where the row is lenient: letters, a negative number or a value
  // past 32 bits are refused with 51 in an envelope.
  const struct {
    std::string path;
    int code;
  } refused[] = {
      {"/api/v1/map_sources/" + uid + "/tiles/a/2/7.png", 51},
      {"/api/v1/map_sources/" + uid + "/tiles/3/-2/7.png", 51},
      {"/api/v1/map_sources/" + uid + "/tiles/4294967296/2/7.png", 51},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Get(c.path)["code"], c.code);
  }
}

}  // namespace
}  // namespace vek::space_map
