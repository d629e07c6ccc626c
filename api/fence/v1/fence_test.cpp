/*
 * Binds parsed JSON text and compares the outcome, either as an error code or as the JSON that a
 * response writes back. A table covers the outlines, ids and types that must pass or fail, and one
 * accepted row is bound again to follow it through Fence::ToJson. Default-constructed responses
 * show which keys disappear when there is nothing to send.
 */
#include "api/fence/v1/fence.h"

#include <gtest/gtest.h>

namespace vek::api::fence::v1 {
namespace {

// The failing rows sit at the edges: 4294967296 is one past the largest 32-bit id, and 1e300 is a
// finite double, so the magnitude limit is what refuses it.
TEST(FenceApiTest, AddBindsAndRefusesBadBounds) {
  const struct {
    const char* body;
    Code want;
  } cases[] = {
      {R"({"mapId":2,"name":"a","enable":true,"leaveBuffer":1.5,
          "bounds":[[[0,0],[1,0],[1,1,7]]],"includes":["A"],
          "userData":{"k":1}})",
       Code::kOk},
      {R"({"mapId":"2","bounds":[[[0,0],[1,0],[1,1]],[[0,0],[1,0],[1,1]]]})",
       Code::kOk},
      {R"({"mapId":2})", Code::kInvalidParameter},
      {R"({"mapId":2,"bounds":[]})", Code::kInvalidParameter},
      {R"({"mapId":2,"bounds":[[]]})", Code::kInvalidParameter},
      {R"({"mapId":2,"bounds":[[[0,0],[1,1]]]})", Code::kInvalidParameter},
      {R"({"mapId":2,"bounds":[[[0,0],[1,0],[1]]]})", Code::kInvalidParameter},
      {R"({"mapId":2,"bounds":[[[0,0],[1,0],[1,"1"]]]})",
       Code::kInvalidParameter},
      {R"({"mapId":2,"bounds":[[[0,0],[1,0],[1,1e300]]]})",
       Code::kInvalidParameter},
      {R"({"mapId":2,"bounds":[[[0,0],[1,0],[1,1]]],"leaveBuffer":1e8})",
       Code::kInvalidParameter},
      {R"({"mapId":-1,"bounds":[[[0,0],[1,0],[1,1]]]})",
       Code::kInvalidParameter},
      {R"({"mapId":4294967296,"bounds":[[[0,0],[1,0],[1,1]]]})",
       Code::kInvalidParameter},
      {R"({"mapId":"x","bounds":[[[0,0],[1,0],[1,1]]]})",
       Code::kValidationFailed},
      {R"({"mapId":2,"bounds":[[[0,0],[1,0],[1,1]]],"includes":[{}]})",
       Code::kValidationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = AddFenceReq::Bind(nlohmann::json::parse(c.body));
    EXPECT_EQ(r ? Code::kOk : r.error().code, c.want);
  }
  // Depends on the first row staying first, since the JSON expected below repeats its values. The
  // third number of [1,1,7] must survive the round trip.
  auto ok = AddFenceReq::Bind(nlohmann::json::parse(cases[0].body));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->map_id, 2u);
  EXPECT_EQ(Fence({9, ok->map_id, ok->param}).ToJson(),
            nlohmann::json::parse(R"({"id":9,"mapId":2,"name":"a",
                "enable":true,"leaveBuffer":1.5,
                "bounds":[[[0,0],[1,0],[1,1,7]]],"includes":["A"],
                "userData":{"k":1}})"));
  // An empty "bounds" is still written, unlike empty includes, excludes and userData.
  EXPECT_EQ(
      Fence{}.ToJson(),
      nlohmann::json::parse(
          R"({"id":0,"mapId":0,"name":"","enable":false,"bounds":[],"leaveBuffer":0.0})"));
}

TEST(FenceApiTest, SearchAndResponses) {
  auto r = SearchFencesReq::Bind(
      nlohmann::json::parse(R"({"mapId":"3","ids":["1",2],"query":"la"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->map_id, 3u);
  EXPECT_EQ(r->ids, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(r->page.page_size, 20);
  // mapId is absent here too, yet the error must be the one for the page size.
  auto big =
      SearchFencesReq::Bind(nlohmann::json::parse(R"({"pageSize":101})"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, Code::kValidationFailed);
  EXPECT_EQ(big.error().message, db::kPageSizeMessage);

  EXPECT_EQ(LoadFenceRes{}.ToJson(), nlohmann::json::object());
  EXPECT_EQ(QueryFencesByMapIdRes{}.ToJson(), nlohmann::json::object());
  EXPECT_EQ(SearchFencesRes{}.ToJson(),
            nlohmann::json::parse(R"({"total":0})"));
  // The page output is filled by position; "t" has to come out as "nextToken".
  SearchFencesRes page{{Fence{}}, {7, "t"}};
  EXPECT_EQ(page.ToJson()["records"].size(), 1u);
  EXPECT_EQ(page.ToJson()["nextToken"], "t");
}

}  // namespace
}  // namespace vek::api::fence::v1
