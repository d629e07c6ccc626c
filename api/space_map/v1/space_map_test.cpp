/*
 * Checks how the map, building and tile requests turn loose JSON parameters into typed records or
 * refuse them. One test binds a well-formed add and a sparse update and reads the results field by
 * field; the other feeds in broken values and expects the validation code for each. Bind is called
 * directly on JSON and in-memory uploads, so no server or route is needed.
 */
#include "api/space_map/v1/space_map.h"

#include <gtest/gtest.h>

namespace vek::api::space_map::v1 {
namespace {

using nlohmann::json;

web::UploadedFile Upload(std::string field, std::string name) {
  return {std::move(field), std::move(name), "image/png", "data of " + name};
}

TEST(SpaceMapBindTest, MapSavesTakeTheirSourcesAndFiles) {
  // Multipart fields arrive as texts; the files of other fields are not the
  // map's.
  auto add = AddSpaceMapReq::Bind(
      json{
          {"name", "F1"},
          {"areaId", "7"},
          {"buildingId", 3},
          {"properties", R"({"height":2.5})"},
          {"userData", R"({"a":1})"},
          {"sources",
           R"([{"fileIndex":2,"properties":{"coordinates":[]}},{"fileIndex":"1"}])"}},
      {Upload("files", "a.png"), Upload("logo", "x.png"),
       Upload("files", "b.png")});
  ASSERT_TRUE(add) << add.error().ToString();
  // areaId was sent as the text "7" and buildingId as the number 3; both must end up as unsigned
  // integers.
  EXPECT_EQ(add->param.name, "F1");
  EXPECT_EQ(add->param.area_id, 7u);
  EXPECT_EQ(add->building_id, 3u);
  EXPECT_EQ(add->param.properties, json::parse(R"({"height":2.5})"));
  EXPECT_EQ(add->param.user_data, json::parse(R"({"a":1})"));
  ASSERT_EQ(add->sources.size(), 2u);
  // fileIndex counts from 1 over the kept files only, so 2 means files[1], b.png; the skipped logo
  // takes no number.
  EXPECT_EQ(add->sources[0].file_index, 2);
  EXPECT_EQ(add->sources[0].properties, json::parse(R"({"coordinates":[]})"));
  EXPECT_EQ(add->sources[1].file_index, 1);
  // Properties that were not sent stay null instead of becoming an empty object.
  EXPECT_TRUE(add->sources[1].properties.is_null());
  ASSERT_EQ(add->files.size(), 2u);
  EXPECT_EQ(add->files[0].filename, "a.png");
  EXPECT_EQ(add->files[1].filename, "b.png");

  // An update may leave out the map fields and the files. Its source has no fileIndex, which must
  // read as 0, meaning no new file.
  auto update = UpdateSpaceMapReq::Bind(
      json{{"id", "4"}, {"sources", json::array({{{"uid", "s1"}}})}}, {});
  ASSERT_TRUE(update);
  EXPECT_EQ(update->id, 4u);
  ASSERT_EQ(update->sources.size(), 1u);
  EXPECT_EQ(update->sources[0].uid, "s1");
  EXPECT_EQ(update->sources[0].file_index, 0);
}

// 0 for a bound record, else the error's code.
template <typename T>
int CodeOf(const Result<T>& r) {
  // A bind that wrongly succeeds yields 0, so its row fails the comparison with 51.
  return r ? 0 : r.error().code_number();
}

// All binds run while the table is built and only their codes are kept, which lets different
// request types share one table. The area id 4294967296 is 2^32, one more than 32 bits can hold.
TEST(SpaceMapBindTest, BrokenRulesAreValidationFailures) {
  const struct {
    const char* what;
    int code;
  } cases[] = {
      {"sources not a list", CodeOf(AddSpaceMapReq::Bind(
                                 json{{"sources", R"({"fileIndex":1})"}}, {}))},
      {"sources not JSON",
       CodeOf(AddSpaceMapReq::Bind(json{{"sources", "[{"}}, {}))},
      {"a source not an object",
       CodeOf(AddSpaceMapReq::Bind(json{{"sources", "[1]"}}, {}))},
      {"a fileIndex not a number",
       CodeOf(AddSpaceMapReq::Bind(
           json{{"sources", R"([{"fileIndex":"one"}])"}}, {}))},
      {"source properties not an object",
       CodeOf(UpdateSpaceMapReq::Bind(
           json{{"sources", R"([{"properties":[1]}])"}}, {}))},
      {"map properties not an object",
       CodeOf(AddSpaceMapReq::Bind(json{{"properties", "5"}}, {}))},
      {"area id above 32 bits",
       CodeOf(AddSpaceMapReq::Bind(json{{"areaId", 4294967296}}, {}))},
      {"negative map id", CodeOf(LoadSpaceMapReq::Bind(json{{"id", "-1"}}))},
      {"building id not a number",
       CodeOf(LoadSpaceBuildingReq::Bind(json{{"id", "abc"}}))},
      {"zoom not a number",
       CodeOf(LoadSpaceMapTileReq::Bind(json{{"z", "a"}, {"x", "1"}}))},
      {"page size above 100",
       CodeOf(SearchSpaceBuildingReq::Bind(json{{"pageSize", 101}}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.code, 51);
  }
}

}  // namespace
}  // namespace vek::api::space_map::v1
