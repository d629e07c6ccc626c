/*
 * Checks that a default device encodes without its optional members and that each one appears once
 * it is set.
 */
#include "internal/open_api/model/open_api.h"

#include <gtest/gtest.h>

namespace vek::open_api {
namespace {

TEST(OpenApiRecordTest, DeviceKeysAndOptionalMembers) {
  Device d;
  d.uid = "a1";
  d.type = DeviceType::kAnchor;
  EXPECT_EQ(Json(d), Json::parse(R"({"uid":"a1","name":"","type":4,
      "online":false,"onlineTime":0,"sid":0,"sidGroup":"","series":"",
      "version":"","product":""})"));
  d.power = 80;
  // The empty csr must leave no key behind, so the expected object below has "coords" alone.
  d.coordinate = DeviceCoordinate{{1, 2, 3}, ""};
  d.user_data = {{"k", "v"}};
  Json j = d;
  EXPECT_EQ(j["power"], 80);
  EXPECT_EQ(j["coordinate"], Json::parse(R"({"coords":[1.0,2.0,3.0]})"));
  EXPECT_EQ(j["userData"], Json::parse(R"({"k":"v"})"));
  EXPECT_EQ(Json(DeviceCoordinate{{120, 30, 1}, "WGS84"})["csr"], "WGS84");
}

}  // namespace
}  // namespace vek::open_api
