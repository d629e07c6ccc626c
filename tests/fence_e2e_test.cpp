// The fence routes through the real program on a loopback port: the checks
// of every route, paging and the stored map of an updated fence; outlines
// refused on both route groups, and a start over a stored fence that fails
// the checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/geo/testing_outlines.h"
#include "tests/program.h"

namespace vek::e2e {
namespace {

// The text of a "bounds" field: a list of rings, here a single 10 by 10 square of four points. The
// first point is not repeated at the end, and the route accepts it so.
constexpr char kRing[] = R"([[[0,0],[10,0],[10,10],[0,10]]])";

class FenceRoutesTest : public ServingProgramTest {
 protected:
  // Returns the whole envelope. The HTTP status is expected to be 200 for refusals too: those are
  // told by "code" in the body, which is left to the caller to check.
  nlohmann::json Call(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    HttpResult r = Http(method, port_, "/api/v1" + path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path;
    return r.body;
  }
  // The body is put together as text, so `name` must need no JSON escaping. Returns the new
  // fence's id, or 0 if the answer's data has none.
  uint32_t AddFence(int map_id, const std::string& name) {
    auto r = Call("POST", "/fences",
                  R"({"mapId":)" + std::to_string(map_id) + R"(,"name":")" +
                      name + R"(","enable":true,"bounds":)" + kRing + "}");
    EXPECT_EQ(r["code"], 0) << r.dump();
    return r["data"].value("id", 0u);
  }
};

TEST_F(FenceRoutesTest, ChecksPagingAndUpdates) {
  // In order: map id 0, no ring at all, a ring of two points, a point with one coordinate, and a
  // coordinate that is finite as a double but beyond the range of a float.
  const struct {
    const char* body;
    int code;
  } refused[] = {
      {R"({"mapId":0,"bounds":[[[0,0],[1,0],[1,1]]]})", 53},
      {R"({"mapId":1,"bounds":[]})", 53},
      {R"({"mapId":1,"bounds":[[[0,0],[1,0]]]})", 53},
      {R"({"mapId":1,"bounds":[[[0,0],[1,0],[1]]]})", 53},
      {R"({"mapId":1,"bounds":[[[0,0],[1,0],[1,1e300]]]})", 53},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto r = Call("POST", "/fences", c.body);
    EXPECT_EQ(r["code"], c.code);
    EXPECT_EQ(r["message"], "Invalid Parameter");
  }
  EXPECT_EQ(Call("GET", "/fences")["data"]["total"], 0) << "nothing stored";

  uint32_t first = 0;
  for (int i = 0; i < 25; ++i) {
    // f0 to f21 go to map 1 and f22 to f24 to map 2; the counts below rest on this split.
    const uint32_t id = AddFence(i < 22 ? 1 : 2, "f" + std::to_string(i));
    if (i == 0) first = id;
  }
  auto page = Call("GET", "/fences");
  // Without a pageSize a page holds 20 records, while the total still counts all 25.
  EXPECT_EQ(page["data"]["records"].size(), 20u);
  EXPECT_EQ(page["data"]["total"], 25);
  EXPECT_FALSE(page["data"].contains("nextToken"));
  auto big = Call("GET", "/fences?pageSize=101");
  EXPECT_EQ(big["code"], 51);
  EXPECT_EQ(big["message"], "分页数量最大100条");
  auto on2 = Call("GET", "/fences?mapId=2&query=f2");
  // f22, f23 and f24. The query also fits f2, f20 and f21, but those are on map 1 and the mapId
  // filter drops them.
  EXPECT_EQ(on2["data"]["total"], 3) << on2.dump();

  auto missing_map = Call("GET", "/maps/0/fences");
  EXPECT_EQ(missing_map["code"], 54);
  EXPECT_EQ(missing_map["message"], "Missing Parameter");
  // 22 is more than the default page of 20, so this shows that the route of one map does not cut
  // its list to that page.
  EXPECT_EQ(Call("GET", "/maps/1/fences")["data"]["records"].size(), 22u);
  // A map without fences gives an empty data object, not an empty "records" list.
  EXPECT_EQ(Call("GET", "/maps/7/fences")["data"], nlohmann::json::object());

  // Map 7 differs from the fence's map 1 on purpose, so that reading the fence back shows whether
  // the body's mapId was used.
  const std::string update =
      R"({"mapId":7,"name":"moved","enable":false,"bounds":)" +
      std::string(kRing) + "}";
  auto absent = Call("PUT", "/fences/99999", update);
  EXPECT_EQ(absent["code"], 65);
  EXPECT_EQ(absent["message"], "Not Found");
  const std::string path = "/fences/" + std::to_string(first);
  EXPECT_EQ(Call("PUT", path, update)["code"], 0);
  auto loaded = Call("GET", path)["data"]["record"];
  EXPECT_EQ(loaded["mapId"], 1) << "the body's mapId is ignored";
  EXPECT_EQ(loaded["name"], "moved");
  EXPECT_EQ(loaded["enable"], false);

  auto none = Call("GET", "/fences/99999");
  EXPECT_EQ(none["code"], 0);
  // Reading an unknown id succeeds without a record, whereas updating or deleting one answers 65.
  // Id 0 is refused as a parameter with 53.
  EXPECT_FALSE(none["data"].contains("record")) << none.dump();
  EXPECT_EQ(Call("GET", "/fences/0")["code"], 53);

  EXPECT_EQ(Call("DELETE", path)["code"], 0);
  // The first delete took the fence away, so the second finds nothing. The total below falls by
  // one, from 25 to 24.
  EXPECT_EQ(Call("DELETE", path)["code"], 65);
  EXPECT_EQ(Call("DELETE", "/fences/0")["code"], 53);
  EXPECT_EQ(Call("GET", "/fences")["data"]["total"], 24);
}

// A fence of 10,000 points with a leave buffer (one that used to take the
// buffer computation minutes and gigabytes) is refused on the console's and
// the open API's route alike; the same fence stored by an earlier version is
// left out at the next start, which serves the others.
TEST_F(FenceRoutesTest, AnOutlineBeyondTheBudgetsNeitherStoresNorStopsAStart) {
  // The one valid fence: the target of the refused update, and the proof after the restart that a
  // bad neighbour does not keep it from being served.
  const uint32_t kept = AddFence(1, "kept");
  const nlohmann::json zigzag = {
      {"mapId", 1},
      {"name", "zigzag"},
      {"enable", true},
      {"leaveBuffer", 5},
      {"bounds",
       nlohmann::json::array({nlohmann::json(geo::testing::Zigzag(10000))})}};
  // The edge from (0,0) to (4,4) meets the edge from (4,0) to (0,4) where x = y and x + y = 4,
  // which is the (2, 2) of the message.
  const nlohmann::json bow_tie = nlohmann::json::parse(
      R"({"mapId":1,"name":"bow-tie","enable":true,
          "bounds":[[[0,0],[4,4],[4,0],[0,4]]]})");
  const struct {
    const char* path;
    // A reference to one of the two outlines above, which must outlive the table.
    const nlohmann::json& body;
    const char* message;
  } refused[] = {
      {"/api/v1/fences", zigzag,
       "bounds has 10000 points, more than the 5000 a fence may have"},
      {"/openapi/v1/fences", zigzag,
       "bounds has 10000 points, more than the 5000 a fence may have"},
      {"/api/v1/fences", bow_tie, "bounds[0] crosses itself at (2, 2)"},
      {"/openapi/v1/fences", bow_tie, "bounds[0] crosses itself at (2, 2)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.path) + " " + c.message);
    // Http and not Call, since Call would put "/api/v1" before the open API's path as well.
    HttpResult r = Http("POST", port_, c.path, c.body.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body["code"], 53) << r.body.dump();
    EXPECT_EQ(r.body["message"], c.message);
  }
  auto update = Call("PUT", "/fences/" + std::to_string(kept), zigzag.dump());
  EXPECT_EQ(update["code"], 53);
  EXPECT_EQ(Call("GET", "/fences")["data"]["total"], 1) << "nothing stored";

  // As an earlier version stored it.
  EXPECT_EQ(Http("GET", port_, "/api/v1/system/close").body["code"], 0);
  // The row goes in after the process has ended, so that the program first meets it while loading
  // at the next start.
  ASSERT_TRUE(program_->WaitExit(kStopTimeout));
  {
    // The block ends the life of the test's connection before the program is started on the same
    // data directory.
    auto conn = OpenProgramDb(data_);
    ASSERT_TRUE(conn) << conn.error().ToString();
    nlohmann::json properties = zigzag;
    // The name and the map have columns of their own in the insert below; what stays in the
    // properties is the enable flag, the leave buffer and the bounds.
    properties.erase("mapId");
    properties.erase("name");
    ASSERT_TRUE((*conn)->Exec(
        Context(),
        "INSERT INTO \"fence\" (\"name\",\"map_id\",\"properties\","
        "\"user_data\") VALUES ('zigzag', 1, ?, 'null')",
        {db::Value(properties.dump())}));
  }
  StartProgram();
  auto listed = Call("GET", "/maps/1/fences")["data"]["records"];
  ASSERT_EQ(listed.size(), 2u) << "still stored, to be mended or deleted";
  // The refusals before the restart gave the same point count, but without the "is not loaded"
  // part, so they cannot add to this count.
  EXPECT_EQ(CountInLogs(data_,
                        "\"zigzag\" of map 1 is not loaded: bounds has "
                        "10000 points"),
            1);
  EXPECT_EQ(
      Call("GET", "/fences/" + std::to_string(kept))["data"]["record"]["name"],
      "kept");
}

}  // namespace
}  // namespace vek::e2e
