/*
 * Checks the JSON forms of the fence records against literal texts parsed back to JSON, so key
 * order and spacing do not matter, and reads one fence back to show that nothing written is lost.
 */
#include "internal/fence/model/fence.h"

#include <gtest/gtest.h>

namespace vek::fence {
namespace {

TEST(FenceRecordTest, KeysAndOptionalMembers) {
  // The empty last list, excludes, must leave no key in the expected object.
  Fence f{3,
          7,
          {"lab",
           {true, {{{0, 0}, {4, 0}, {4, 4}}}, 2.5, {"a"}, {}},
           Json{{"k", 1}}}};
  EXPECT_EQ(Json(f), Json::parse(R"({"id":3,"mapId":7,"name":"lab",
      "enable":true,"bounds":[[[0,0],[4,0],[4,4]]],"leaveBuffer":2.5,
      "includes":["a"],"userData":{"k":1}})"));
  EXPECT_EQ(Json(Fence{}), Json::parse(R"({"id":0,"mapId":0,"name":"",
      "enable":false,"bounds":[],"leaveBuffer":0.0})"));
  EXPECT_EQ(Json(f).get<Fence>().param.properties.includes,
            std::vector<std::string>{"a"});
  // Compares JSON because the records define no equality of their own.
  EXPECT_EQ(Json(Json(f).get<Fence>()), Json(f));

  // The stored "properties" text holds the parameters without name and
  // user data.
  EXPECT_EQ(Json(f.param.properties), Json::parse(R"({"enable":true,
      "bounds":[[[0,0],[4,0],[4,4]]],"leaveBuffer":2.5,"includes":["a"]})"));

  // An empty object counts as empty user data, just as null does.
  EXPECT_EQ(Json(InFence{5, "", Json::object()}), Json::parse(R"({"id":5})"));
  EXPECT_EQ(Json(QueryInFencesOutput{}), Json::parse(R"({"fences":[]})"));
  EXPECT_EQ(Json(QueryInFencesOutput{std::make_shared<std::vector<InFence>>(
                std::vector<InFence>{{5, "n", Json{{"x", true}}}})}),
            Json::parse(R"({"fences":[{"id":5,"name":"n",
                "userData":{"x":true}}]})"));
  SearchFenceOutput page{{f}, {1, ""}};
  EXPECT_EQ(Json(page)["total"], 1);
  EXPECT_EQ(Json(page)["records"][0]["id"], 3);
}

}  // namespace
}  // namespace vek::fence
