/*
 * Checks the binding of location requests and the JSON of their responses. The first test feeds
 * malformed parameters to several Bind methods and then well-formed ones; the second serializes
 * records with default and with filled members and compares whole documents, so an extra key fails
 * it just as a missing one does.
 */
#include "api/location/v1/location.h"

#include <gtest/gtest.h>

namespace vek::api::location::v1 {
namespace {

// The expected codes keep two failures apart: a value of the wrong type is kValidationFailed,
// while a whole number outside uint32_t is kInvalidParameter. 4294967296 is one above the largest
// uint32_t, and -1 is one below the smallest.
TEST(LocationRecordsTest, BindingRefusesWrongTypes) {
  const struct {
    Json params;
    Code code;
  } cases[] = {
      {{{"links", "x"}}, Code::kValidationFailed},
      {{{"links", {1}}}, Code::kValidationFailed},
      {{{"links", {{{"oneUid", {{"a", 1}}}}}}}, Code::kValidationFailed},
      {{{"mapId", -1}}, Code::kInvalidParameter},
      {{{"mapId", 4294967296}}, Code::kInvalidParameter},
      {{{"mapId", "abc"}}, Code::kValidationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto r = DeleteMapDeviceLinksReq::Bind(c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
  }
  // The id is given as the text "3" and must still bind as the number 3.
  auto links =
      UpsetMapDeviceLinksReq::Bind({{"mapId", "3"},
                                    {"links",
                                     {{{"oneUid", "a"},
                                       {"twoUid", "b"},
                                       {"param", {{"asLocation", true}}}}}}});
  ASSERT_TRUE(links);
  EXPECT_EQ(links->map_id, 3u);
  ASSERT_EQ(links->links.size(), 1u);
  EXPECT_EQ(links->links[0].param, (Json{{"asLocation", true}}));

  std::vector<web::UploadedFile> files;
  EXPECT_FALSE(UpdateMapDeviceCoordinateReq::Bind(
      {{"devices", {{"a", {{"coords", {1, "x", 3}}}}}}}, files));
  EXPECT_FALSE(AutoDeployDeviceReq::Bind(
      {{"optimize", {{"coorsOption", {{{"x", "?"}}}}}}}));
  // With no parameters at all, the record's own default of 60 must survive binding.
  auto start = StartDeviceRecordReq::Bind(Json::object());
  ASSERT_TRUE(start);
  EXPECT_EQ(start->duration, 60);
}

TEST(LocationRecordsTest, ResponsesLeaveOutEmptyMembers) {
  MapDeviceDetail d;
  d.uid = "a1";
  EXPECT_EQ(
      d.ToJson(),
      (Json{{"uid", "a1"}, {"name", ""}, {"type", 0}, {"online", false}}));
  d.coordinate = DeviceCoordinate{{1, 2, 3}, ""};
  d.properties = {{"k", 1}};
  d.un_synced = true;
  // A known power of 0 must be written; only an unset power is left out.
  d.power = 0;
  EXPECT_EQ(d.ToJson(), (Json{{"uid", "a1"},
                              {"name", ""},
                              {"type", 0},
                              {"online", false},
                              {"power", 0},
                              {"coordinate", {{"coords", {1, 2, 3}}}},
                              {"properties", {{"k", 1}}},
                              {"unSynced", true}}));
  EXPECT_EQ(SearchBackupRes{}.ToJson(), (Json{{"total", 0}}));
  EXPECT_EQ(SearchFeaturesRes{}.ToJson(), Json::object());
  EXPECT_EQ(LoadFeatureRes{}.ToJson(), Json::object());
  // The device list stays as an empty array, while the zero and false members vanish.
  EXPECT_EQ(RecordDeviceStatusRes{}.ToJson(),
            (Json{{"deviceUids", Json::array()}}));
}

}  // namespace
}  // namespace vek::api::location::v1
