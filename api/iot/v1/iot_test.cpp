// Binding rules of the device requests and the shapes of their answers.
#include <gtest/gtest.h>

#include <functional>

#include "api/iot/v1/device.h"
#include "api/iot/v1/files.h"
#include "api/iot/v1/firmware.h"
#include "api/iot/v1/operate.h"
#include "api/iot/v1/recording.h"

namespace vek::api::iot::v1 {
namespace {

using nlohmann::json;

// Drops the bound request and keeps only the outcome. This gives the binds of different request
// types one signature, so the table below can hold them in a single std::function column.
template <typename Req>
Status BindStatus(const json& params) {
  Result<Req> r = Req::Bind(params);
  if (!r) return r.error();
  return OkStatus();
}

// The message is compared as well as the code, because these failures share kValidationFailed and
// the code alone would not show which rule answered. The rows with nullptr guard the opposite
// case: a delete without uid, an absent count and "false" as text must keep binding.
TEST(IotBindTest, RulesAnswerTheirMessages) {
  const struct {
    const char* what;
    std::function<Status(const json&)> bind;
    json params;
    const char* message;  // nullptr: binds
  } cases[] = {
      {"load without uid", BindStatus<LoadDeviceReq>, json::object(),
       kUidRequired},
      {"load with empty uid",
       BindStatus<LoadDeviceReq>,
       {{"uid", ""}},
       kUidRequired},
      {"update without uid",
       BindStatus<UpdateDeviceReq>,
       {{"name", "x"}},
       kUidRequired},
      {"delete without uid", BindStatus<DeleteDeviceReq>, json::object(),
       nullptr},
      {"invoke without name",
       BindStatus<InvokeServiceReq>,
       {{"uid", "a"}},
       kServiceRequired},
      {"invoke without uid",
       BindStatus<InvokeServiceReq>,
       {{"name", "Find"}},
       kUidRequired},
      {"batch invoke without name",
       BindStatus<BatchInvokeServiceReq>,
       {{"uids", {"a"}}},
       kServiceRequired},
      {"broadcast without name",
       BindStatus<BroadcastServiceReq>,
       {{"deviceType", 4}},
       kServiceRequired},
      {"param without name",
       BindStatus<UpdateDeviceParamReq>,
       {{"uid", "a"}},
       kParamRequired},
      {"batch param without name", BindStatus<BatchUpdateDeviceParamReq>,
       json::object(), kParamRequired},
      {"shadow without name",
       BindStatus<UpdateShadowDesiredReq>,
       {{"uid", "a"}},
       kShadowRequired},
      {"batch shadow without name", BindStatus<BatchUpdateShadowDesiredReq>,
       json::object(), kShadowRequired},
      {"progress without name", BindStatus<QuerySyncProgressReq>,
       json::object(), kShadowRequired},
      {"page size above 100",
       BindStatus<SearchDevicesReq>,
       {{"pageSize", 101}},
       "分页数量最大100条"},
      {"page 0", BindStatus<SearchDeviceLogReq>, {{"page", 0}}, "分页号码错误"},
      {"status page 0",
       BindStatus<SearchDeviceStatusReq>,
       {{"page", "0"}},
       "分页号码错误"},
      {"count 0",
       BindStatus<UpgradeDeviceFirmwareReq>,
       {{"count", 0}},
       kCountInvalid},
      {"count absent", BindStatus<UpgradeDeviceFirmwareReq>, json::object(),
       nullptr},
      {"online as text",
       BindStatus<SearchDevicesReq>,
       {{"online", "false"}},
       nullptr},
      {"online not a bool",
       BindStatus<SearchDevicesReq>,
       {{"online", "yes"}},
       "online must be true or false"},
      {"kind not a number",
       BindStatus<SearchDevicesReq>,
       {{"deviceType", "x"}},
       "deviceType must be an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = c.bind(c.params);
    if (c.message == nullptr) {
      EXPECT_TRUE(st) << st.error().message;
      // Skips the checks below, which read st.error() and so need a failed status.
      continue;
    }
    // Ends the whole test when a row binds unexpectedly, since there would be no error to read;
    // the rows after it are then not run.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, Code::kValidationFailed);
    EXPECT_EQ(st.error().message, c.message);
  }
}

TEST(IotBindTest, TriStateListsObjectsAndDefaults) {
  const struct {
    json online;  // the "online" value given; null: absent
    std::optional<bool> want;
  } online_cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt}, {true, true},
      {false, false},          {"true", true},     {"0", false},
  };
  for (const auto& c : online_cases) {
    SCOPED_TRACE(c.online.dump());
    json params = json::object();
    // A null row leaves the key out altogether, so params stays {} and the result must be no value
    // rather than false. The "" row does send the key and must end the same way, while "0" must
    // give false.
    if (!c.online.is_null()) params["online"] = c.online;
    auto r = SearchDevicesReq::Bind(params);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->online, c.want);
  }

  // A lone string is taken as a list of one, so "a1" binds as {"a1"}. The text "[1]" is valid JSON
  // but holds an array.
  auto one = BatchInvokeServiceReq::Bind(
      {{"name", "Find"}, {"uids", "a1"}, {"data", "[1]"}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->devices.uids, std::vector<std::string>{"a1"});
  EXPECT_TRUE(one->data.is_null());  // not an object: empty

  // An object may also arrive as text, as it would in a query string: the string {"on":1} must
  // bind like the object itself.
  auto text = InvokeServiceReq::Bind(
      {{"uid", "a"}, {"name", "Find"}, {"data", R"({"on":1})"}});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->data, json({{"on", 1}}));

  // Binding {} shows the defaults a client gets by sending nothing: page 1 with 20 records, and
  // below it an upgrade count of 3 and a recording duration of 60.
  auto search = SearchDevicesReq::Bind(json::object());
  ASSERT_TRUE(search);
  EXPECT_EQ(search->page.page_size, 20);
  EXPECT_EQ(search->page.page, 1);
  auto up = UpgradeDeviceFirmwareReq::Bind(json::object());
  ASSERT_TRUE(up);
  EXPECT_EQ(up->count, 3);
  auto rec = StartDeviceRecordReq::Bind(json::object());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->duration, 60);
}

// Builds a device with few fields set, then fills the optional ones on the same object, so those
// keys are seen both absent and present.
TEST(IotRecordTest, EmptyOptionalFieldsAreLeftOut) {
  Device d;
  d.name = "A1";
  d.type = 4;
  d.uid = "a1";
  // The null value and the zero time must both vanish, leaving {"source": "Heartbeat"}; the empty
  // object in params likewise leaves only its name. The device's own onlineTime and sid are still
  // written as 0.
  d.status = {{"Heartbeat", nullptr, 0}};
  d.params = {{"AnchorParam", json::object()}};
  EXPECT_EQ(d.ToJson(), json::parse(R"({
      "name": "A1", "type": 4, "online": false, "onlineTime": 0, "uid": "a1",
      "series": "", "version": "", "sid": 0, "product": "",
      "status": [{"source": "Heartbeat"}], "params": [{"name": "AnchorParam"}],
      "needRestart": false})"));
  d.power = 80;
  d.decimal_uid = "161";
  // The empty object must be left out, while {"x": 1} comes back as "desired" and 5 as
  // "reportedTime". The initializer goes by position, so reordering the shadow's fields would
  // change what this checks.
  d.shadows = {{"NetParam", json::object(), {{"x", 1}}, 5}};
  d.user_data = {{"k", "v"}};
  json j = d.ToJson();
  EXPECT_EQ(j["power"], 80);
  EXPECT_EQ(j["decimalUid"], "161");
  EXPECT_EQ(j["shadows"], json::parse(
                              R"([{"name": "NetParam", "desired": {"x": 1},
                                   "reportedTime": 5}])"));
  EXPECT_EQ(j["userData"], json({{"k", "v"}}));

  // Only uid and source are set, yet name, type, version and product are expected too, as "" or 0.
  // Clients can rely on those keys being there.
  DeviceStatusRecord s;
  s.uid = "a1";
  s.source = "Heartbeat";
  EXPECT_EQ(s.ToJson(), json::parse(R"({"uid": "a1", "name": "", "type": 0,
      "version": "", "product": "", "source": "Heartbeat"})"));

  // No records must give an explicit null, neither [] nor a missing key. The total is independent
  // of the list: it stays 3 with no records and with one.
  EXPECT_EQ((QuerySyncProgressRes{{}, 3}.ToJson()),
            json::parse(R"({"records": null, "totalCount": 3})"));
  EXPECT_EQ((QuerySyncProgressRes{{{"a1", "A1"}}, 3}.ToJson()),
            json::parse(R"({"records": [{"uid": "a1", "name": "A1"}],
                            "totalCount": 3})"));
}

}  // namespace
}  // namespace vek::api::iot::v1
