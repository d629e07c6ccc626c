/*
 * Pins the JSON forms of the device records in both directions: what empty records write, what
 * filled ones read back as, and how badly typed input is read. The tests share no state; they
 * compare with literal documents, with a second way of reading, or with the record they started
 * from.
 */
#include "internal/iot/model/device.h"

#include <gtest/gtest.h>

namespace vek::iot::model {
namespace {

// Whole documents are compared, so an extra key fails as surely as a lost one. For the empty
// Device, "type", "protocol" and "userData" are among the keys left out.
TEST(DeviceRecordTest, EmptyRecordsLeaveOutOnlyTheOmittedKeys) {
  EXPECT_EQ(Json(Device{}), Json::parse(R"({
    "uid":"","decimalUid":"","name":"","online":false,"onlineTime":0,
    "sid":0,"sidGroup":"","manufactureDate":"","number":0,"numberGroup":"",
    "series":"","version":"","power":null,"product":"","extentProduct":"",
    "Shadows":null,"Status":null,"Params":null,"needRestart":false})"));
  EXPECT_EQ(Json(DeviceShadow{}), Json::parse(R"({"name":"","desired":null})"));
  EXPECT_EQ(Json(DeviceParam{"", "p", Json::object()}),
            Json::parse(R"({"name":"p"})"));
  EXPECT_EQ(Json(DeviceStatus{}),
            Json::parse(R"({"source":"","reported":null,"reportedTime":0})"));
  EXPECT_EQ(Json(Link{}), Json::parse(R"({"oneUid":"","twoUid":""})"));
  EXPECT_EQ(Json(DeviceNameAndUserData{"n", Json::object()}),
            Json::parse(R"({"name":"n"})"));
}

// The moving read of the cached name record gives what the copying one does,
// whatever the store holds.
TEST(DeviceRecordTest, TakingTheNameRecordReadsAsFromJson) {
  // One complete document, then wrong member types, nulls, missing members, and roots that are not
  // objects.
  const char* docs[] = {
      R"({"name":"A1","userData":{"k":[1,2]}})",
      R"({"name":7,"userData":"x"})",
      R"({"name":null,"userData":null})",
      R"({})",
      R"("text")",
      R"(null)",
      R"([{"name":"A1"}])",
  };
  for (const char* text : docs) {
    SCOPED_TRACE(text);
    const Json doc = Json::parse(text);
    EXPECT_EQ(TakeDeviceNameAndUserData(Json(doc)),
              doc.get<DeviceNameAndUserData>());
  }
  // Agreement alone would also hold if both reads lost the data, so this checks that userData
  // really arrives.
  EXPECT_EQ(TakeDeviceNameAndUserData(Json::parse(docs[0])).UserData,
            Json::parse(R"({"k":[1,2]})"));
}

TEST(DeviceRecordTest, FilledRecordsRoundTrip) {
  Device d;
  d.Uid = "f6e5d4c3b2a1";
  d.DecimalUid = "177789580707574";
  d.Name = "A1";
  d.Model = {DeviceType::kAnchor, "kx"};
  d.Online = true;
  d.OnlineTime = 1700000000;
  d.Power = 0;  // known, and zero
  d.Shadows = std::vector<DeviceShadow>{
      {"", "NetParam", Json{{"a", 1}}, Json{{"a", 2}}, 5}};
  // A list that is present but empty must be written as [], while the absent list of an empty
  // Device is written as null.
  d.Status = std::vector<DeviceStatus>{};
  d.Params = std::vector<DeviceParam>{{"", "p", Json{{"x", true}}}};
  d.NeedRestart = true;
  d.UserData = Json{{"k", "v"}};
  Json j = d;
  // The model is written flat: its kind as the number 4 and its "kx" as a separate "protocol" key.
  EXPECT_EQ(j["type"], 4);
  EXPECT_EQ(j["protocol"], "kx");
  EXPECT_EQ(j["power"], 0);
  EXPECT_EQ(j["Status"], Json::array());
  EXPECT_FALSE(j.contains("detectData"));
  EXPECT_EQ(j.get<Device>(), d);

  AddDeviceLogInput log;
  log.DeviceType = 5;
  log.Uid = "u";
  log.LogType = "online";
  log.Time = 7;
  log.Content = "c";
  EXPECT_EQ(Json(log).get<AddDeviceLogInput>(), log);
  Link link;
  link.OneUid = "a";
  link.TwoUid = "b";
  link.Param = Json{{"rssi", -70}};
  EXPECT_EQ(Json(link)["param"]["rssi"], -70);
  EXPECT_EQ(Json(link).get<Link>(), link);
}

TEST(DeviceRecordTest, ReadingIsLenient) {
  // Scalars are converted where possible (5 becomes "5", "12" becomes 12), while a text in place
  // of a list leaves the optional unset.
  Device d = Json::parse(R"({"uid":5,"number":"12","online":"x",
                             "power":null,"Shadows":"no list"})")
                 .get<Device>();
  EXPECT_EQ(d.Uid, "5");
  EXPECT_EQ(d.Number, 12);
  EXPECT_FALSE(d.Power.has_value());
  EXPECT_FALSE(d.Shadows.has_value());
  // A root that is no object gives a default record instead of an exception.
  EXPECT_EQ(Json("not an object").get<Device>(), Device{});
}

TEST(DeviceRecordTest, SearchOutputsCarryRecordsAndTotal) {
  SearchDeviceSomeStatusOutput out;
  out.total = 3;
  out.Records.push_back({"u", "s", Json{{"a", 1}}, 9});
  EXPECT_EQ(Json(out), Json::parse(R"({"total":3,"records":[
      {"uid":"u","source":"s","reported":{"a":1},"reportedTime":9}]})"));
}

}  // namespace
}  // namespace vek::iot::model
