// The device routes through the real web server, with curl as the client and
// a recording fake of the device service: what each handler passes on, its
// checks, the binding rules and the route table.
#include "internal/iot/controller/iot/controller.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/cache/cache.h"
#include "common/testing/temp_dir.h"
#include "common/testing/test_support.h"
#include "common/web/envelope.h"
#include "common/web/server.h"
#include "internal/iot/controller/iot/testing_routes.h"
#include "internal/iot/logic/nodes/nodes.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_device.h"
#include "utility/device/uid.h"

namespace vek::iot::controller {
namespace {

using nlohmann::json;
using ::vek::testing::Curl;
using ::vek::testing::FakeDevice;

// GET and PUT on the same pattern, as for "/device_status", are two pairs and both belong to the
// 34, so the set is keyed by method and pattern together.
TEST_F(DeviceRoutesTest, RouteTableHasThe34PairsOnce) {
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& r : routes_) {
    // emplace gives false for a pair that is already in the set, so a route bound twice is
    // reported here by name. The size check at the end would show just a count that is one too
    // low.
    EXPECT_TRUE(pairs.emplace(r.method, r.pattern).second)
        << r.method << " " << r.pattern;
    // "||" binds tighter than "?:", so either prefix yields "Node" and the rest yields "Iot". A
    // new serial-node path outside these two prefixes would have to be added here.
    EXPECT_EQ(r.tags, r.pattern.starts_with("/serial_ports") ||
                              r.pattern.starts_with("/nodes/")
                          ? "Node"
                          : "Iot")
        << r.pattern;
  }
  // An exact count: adding or dropping a route in Bind fails here until the number is changed with
  // it.
  EXPECT_EQ(pairs.size(), 34u);
}

// Fixed segments reach their own handlers, never the "{uid}" ones: the
// fake would record a Load or an Update.
TEST_F(DeviceRoutesTest, FixedPathsBeatTheUidRoutes) {
  device_->OnStatistic([](const model::StatisticInput&) {
    model::StatisticDevicesOutput out;
    // The total of 3 deliberately differs from the 2 of the single kind below. A handler that
    // summed the kinds instead of copying the service's total would answer 2 and fail.
    out.TotalCount = 3;
    out.OnlineCount = 1;
    out.Statistics = {{DeviceType::kAnchor, 2, 1}};
    out.MustUpgrade = true;
    return Result<model::StatisticDevicesOutput>(out);
  });
  json stat = Call("GET", "/devices/statistic");
  EXPECT_EQ(stat["code"], 0) << stat.dump();
  // The kind goes out as its number: DeviceType::kAnchor becomes "type": 4. The whole "data"
  // object is compared, so an extra or missing member fails as well.
  EXPECT_EQ(stat["data"], json::parse(R"({"totalCount": 3, "onlineCount": 1,
      "statistics": [{"type": 4, "totalCount": 2, "onlineCount": 1}],
      "mustUpgrade": true})"));
  // The node service without a recorder and without a record directory.
  ::vek::testing::TempDir tmp;
  nodes::NodesDeps deps{cache::New(), DefaultClock()};
  // The callback names a path inside the temporary directory that is never created, so
  // download_record finds no recording and answers 60. The path is captured by value, so the
  // callback holds no reference to "tmp".
  deps.record_dir = [dir = tmp.File("none")](const Context&) { return dir; };
  // Declared after "tmp" and therefore destroyed before it: the override ends while the temporary
  // directory still exists.
  service::ScopedOverride<INodes> nodes(
      std::make_shared<nodes::sNodes>(std::move(deps)));
  // While idle, asking for the status and stopping both succeed with 0, so neither treats "nothing
  // is recording" as an error. The three encryption routes answer 58 whatever the node service is.
  const struct {
    const char* method;
    const char* path;
    int code;
  } fixed[] = {
      {"GET", "/devices/record_status", 0},
      {"GET", "/devices/download_record", 60},
      {"PUT", "/devices/stop_record", 0},
      {"GET", "/devices/encrypt_status", 58},
      {"PUT", "/devices/start_encrypt", 58},
      {"PUT", "/devices/stop_encrypt", 58},
  };
  for (const auto& f : fixed) {
    SCOPED_TRACE(std::string(f.method) + " " + f.path);
    EXPECT_EQ(Call(f.method, f.path)["code"], f.code);
  }
  // Comparing the whole call log, not just its length, also shows that the recording and
  // encryption routes left the device service alone: the one entry stems from the first request.
  EXPECT_EQ(device_->Calls(), std::vector<std::string>{"Statistic"});
}

// Serial nodes: the request is checked first (53), then the node service
// answers that they are not supported (59).
TEST_F(DeviceRoutesTest, SerialNodeRoutesCheckThenAnswerNotSupported) {
  // Built without dependencies, unlike the recording test above: the serial calls are refused
  // before a cache, clock or record directory matters.
  service::ScopedOverride<INodes> nodes(std::make_shared<nodes::sNodes>());
  // A bare JSON member, not a document. The rows below put it between an opening part and a
  // closing brace, giving {"type": "SerialPort", "config": {...}}.
  const char* config = R"("config": {"port": "COM25", "baudRate": 115200})";
  // The rows with 59 passed the handler's check and reached the node service. Those with 53 break
  // one condition at a time: the type in lower case (the comparison is exact), a config without
  // members, no config, and no body at all.
  const struct {
    const char* method;
    const char* path;
    std::string body;
    int code;
  } cases[] = {
      {"GET", "/serial_ports", "", 59},
      {"PUT", "/nodes/open",
       std::string(R"({"type": "SerialPort", )") + config + "}", 59},
      {"PUT", "/nodes/close",
       std::string(R"({"type": "SerialPort", )") + config + "}", 59},
      {"PUT", "/nodes/open",
       std::string(R"({"type": "serialport", )") + config + "}", 53},
      {"PUT", "/nodes/close", R"({"type": "SerialPort", "config": {}})", 53},
      {"PUT", "/nodes/open", R"({"type": "SerialPort"})", 53},
      {"PUT", "/nodes/open", "", 53},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    json env = Call(c.method, c.path, c.body);
    EXPECT_EQ(env["code"], c.code);
    // Holds for a null "data" and for an absent one alike, because operator[] on a non-const json
    // object inserts null for a missing key.
    EXPECT_TRUE(env["data"].is_null());
  }
  EXPECT_TRUE(device_->Calls().empty());
}

// Code 51 comes from binding the request to its record, before the handler's own checks, which
// answer 53. A rule moved from the one place to the other changes the code that clients see.
TEST_F(DeviceRoutesTest, BindingRulesAnswer51WithTheirMessage) {
  // Each row breaks one rule and is otherwise acceptable. 101 is the first page size above the
  // limit of 100; the status row names a source and the firmware row has kind, series and version,
  // so "page" and "count" are what is refused. The last row fails while its text is converted to a
  // boolean.
  const struct {
    const char* method;
    const char* path;
    const char* body;
    const char* message;
  } cases[] = {
      {"GET", "/devices?pageSize=101", "", "分页数量最大100条"},
      {"GET", "/devices?page=0", "", "分页号码错误"},
      {"GET", "/device_logs?pageSize=500", "", "分页数量最大100条"},
      {"PUT", "/device_status", R"({"sources": ["a"], "page": -1})",
       "分页号码错误"},
      {"PUT", "/firmwares", R"({"deviceType": 4, "series": "S",
          "version": "1", "count": 0})",
       "次数无效"},
      {"GET", "/devices?online=maybe", "", "online must be true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    json env = Call(c.method, c.path, c.body);
    EXPECT_EQ(env["code"], 51);
    // The code is the same in all rows, so the message is what tells which rule refused the
    // request.
    EXPECT_EQ(env["message"], c.message);
  }
  EXPECT_TRUE(device_->Calls().empty());
}

// These requests bind without error and are refused by the handlers. No reply is set on the fake
// in this test, so the refusals must come before the service is called.
TEST_F(DeviceRoutesTest, HandlerChecksAnswer53AndCallNothing) {
  // The rows cover an empty or missing selection (no sources, an empty uid list, "emptyAsAll"
  // without a kind), a missing or mistyped edit ("fields" as a number, no body) and missing
  // firmware data. "deviceType": 0 counts as no kind, so it cannot select the whole installation.
  // The last row has nothing after "ProxyWriteParam-", hence no parameter to merge into.
  const struct {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"GET", "/device_status", ""},
      {"PUT", "/services/Find/batch", R"({"uids": []})"},
      {"PUT", "/devices/a1/params/AnchorParam",
       R"({"param": {}, "fields": 3})"},
      {"PUT", "/devices/a1/shadows/NetParam", ""},
      {"PUT", "/params/AnchorParam/batch",
       R"({"emptyAsAll": true, "fields": {"a": 1}})"},
      {"PUT", "/params/AnchorParam/batch", R"({"uids": ["a1"]})"},
      {"PUT", "/shadows/NetParam/batch",
       R"({"emptyAsAll": true, "deviceType": 0, "fields": {"a": 1}})"},
      {"POST", "/shadows/NetParam/sync_progress", R"({"emptyAsAll": true})"},
      {"GET", "/firmwares", ""},
      {"PUT", "/firmwares", R"({"deviceType": 4, "series": "TDOA"})"},
      {"PUT", "/firmwares", R"({"series": "TDOA", "version": "1"})"},
      {"PUT", "/devices/a1/services/ProxyWriteParam-", R"({"data": {}})"},
  };
  for (const auto& c : cases) {
    // Code and message are identical for all rows, so the trace is what identifies a failing one.
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    json env = Call(c.method, c.path, c.body);
    EXPECT_EQ(env["code"], 53);
    EXPECT_EQ(env["message"], "Invalid Parameter");
  }
  EXPECT_TRUE(device_->Calls().empty());
}

TEST_F(DeviceRoutesTest, ServiceCallInTheInstallationsCase) {
  // ASSERT, not EXPECT: with the conversion off, the uid comparisons further down would fail for a
  // reason unrelated to the handler.
  ASSERT_TRUE(utility::EnableUidUpperCase());
  device_->OnAsyncInvokeService(
      [](const model::AsyncInvokeDeviceServiceInput& in,
         model::AsyncInvokeDeviceServiceOutput& out) -> Status {
        // The request id is filled in so that the test can show it is not handed to the client:
        // the answer below must still have null "data".
        out.ReqId = in.Name + "Ack";
        return OkStatus();
      });
  json env = Call("PUT", "/devices/a1b2c3d4e5f6/services/Find",
                  R"({"data": {"on": 1}})");
  EXPECT_EQ(env, json::parse(R"({"code": 0, "message": "OK", "data": null})"));
  auto calls = device_->AsyncInvokeServiceCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Uid, "A1B2C3D4E5F6");
  EXPECT_EQ(calls[0].Name, "Find");
  EXPECT_EQ(calls[0].Data, json({{"on", 1}}));
  // The path carries a single service name, so the handler has no further names to pass on.
  EXPECT_TRUE(calls[0].OtherNames.empty());

  // Replaces the reply set above; the next request gets this error.
  device_->OnAsyncInvokeService([](const auto&, auto&) -> Status {
    return Error(Code::kInvalidOperation, "device offline");
  });
  // Sent without a body and still passed to the service, as 55 is the service's own code. "data"
  // is thus optional here, while an edit of parameters without a body answers 53.
  env = Call("PUT", "/devices/a1b2c3d4e5f6/services/Find");
  EXPECT_EQ(env["code"], 55);
  EXPECT_EQ(env["message"], "device offline");
}

TEST_F(DeviceRoutesTest, ProxyWriteParamMergesValidatedFieldsAndSendsNothing) {
  // Just the merge has a reply set. The handler must turn the service call into this edit rather
  // than send a message to the device.
  device_->OnUpdateParamFields(
      [](const model::UpdateDeviceParamFieldsInput&) { return OkStatus(); });
  json env = Call("PUT", "/devices/a1/services/ProxyWriteParam-GatewayUwbParam",
                  R"({"data": {"chan": "9", "dataRate": 1}})");
  EXPECT_EQ(env["code"], 0) << env.dump();
  auto merged = device_->UpdateParamFieldsCalls();
  // The name in the path is split at the prefix: "ProxyWriteParam-GatewayUwbParam" yields the
  // parameter "GatewayUwbParam". The uid stays "a1" because this test does not switch on upper
  // case.
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].Uid, "a1");
  EXPECT_EQ(merged[0].Name, "GatewayUwbParam");
  // Normalised by the validator: the text "9" became the number.
  EXPECT_EQ(merged[0].Fields, json({{"chan", 9}, {"dataRate", 1}}));

  // 7 is not an allowed channel. The validator's error passes through with its own code 50, not
  // the handler's 53, and the merge is not attempted.
  env = Call("PUT", "/devices/a1/services/ProxyWriteParam-GatewayUwbParam",
             R"({"data": {"chan": 7}})");
  EXPECT_EQ(env["code"], 50);
  // Compares just the start of the message, so the list of allowed channels after it may change
  // without breaking the test.
  EXPECT_TRUE(env["message"].get<std::string>().starts_with("chan require in"))
      << env.dump();
  // One entry for two requests: the accepted one merged, the refused one left no trace, and
  // neither was sent as a service call.
  EXPECT_EQ(device_->Calls(), std::vector<std::string>{"UpdateParamFields"});
}

TEST_F(DeviceRoutesTest, BatchCallConvertsUidsAndDropsRequestIds) {
  ASSERT_TRUE(utility::EnableUidUpperCase());
  device_->OnAsyncBatchInvokeService(
      [](const model::AsyncBatchInvokeDeviceServiceInput& in,
         model::AsyncBatchInvokeDeviceServiceOutput& out) -> Status {
        // Partial success: the fake stores an id for the first uid and then fails. The handler has
        // to answer the error alone, without the ids gathered up to then.
        out.ReqIds[in.Uids[0]] = "FindAck";
        return Error(Code::kOperationFailed, "1 of 2 failed");
      });
  // The request is put together from three places: the name from the path, the uids from the
  // repeated query key and the data from the body. "emptyAsAll" and the kind do not widen the
  // selection when uids are given: two uids go in and the same two come out.
  json env = Call("PUT", "/services/Find/batch?uids=a1&uids=B2",
                  R"({"data": {"x": 1}, "emptyAsAll": true, "deviceType": 4})");
  EXPECT_EQ(env["message"], "1 of 2 failed");
  EXPECT_TRUE(env["data"].is_null());
  auto calls = device_->AsyncBatchInvokeServiceCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Uids, (std::vector<std::string>{"A1", "B2"}));
  EXPECT_EQ(calls[0].Name, "Find");
  EXPECT_EQ(calls[0].Data, json({{"x", 1}}));
}

TEST_F(DeviceRoutesTest, BroadcastByKind) {
  // Captured by reference in the search reply, so the test can bring devices online between
  // requests without setting a new reply.
  std::vector<model::Device> online;
  device_->OnSearch([&](const model::SearchDevicesInput&) {
    model::SearchDevicesOutput out;
    out.Records = online;
    out.total = static_cast<int64_t>(online.size());
    return Result<model::SearchDevicesOutput>(out);
  });
  device_->OnAsyncBatchInvokeService(
      [](const auto&, model::AsyncBatchInvokeDeviceServiceOutput&) {
        return OkStatus();
      });
  device_->OnMulticastDeviceService(
      [](const model::MulticastDeviceServiceInput& in) -> Status {
        // Refuses beacons alone, so one reply serves the successful group messages and the refused
        // one.
        if (in.GroupType == DeviceType::kBeacon)
          return Error(Code::kInvalidOperation, "gateway not exist");
        return OkStatus();
      });

  // Beacon tags and tags: one group message through their carriers.
  EXPECT_EQ(Call("PUT", "/broadcast/services/Find",
                 R"({"deviceType": 3, "data": {"a": 1}})")["code"],
            0);
  EXPECT_EQ(
      Call("PUT", "/broadcast/services/Find", R"({"deviceType": 5})")["code"],
      0);
  // A copy taken before the beacon request, so the refused call further down is not among these
  // two.
  auto multicast = device_->MulticastDeviceServiceCalls();
  ASSERT_EQ(multicast.size(), 2u);
  // The carrier depends on the kind: kind 3 (beacon tags) goes through gateways, kind 5 (tags)
  // through anchors. Gateway uids and group id stay empty, so the message is addressed by the two
  // kinds alone.
  EXPECT_EQ(multicast[0].GatewayDeviceType, DeviceType::kGateway);
  EXPECT_TRUE(multicast[0].GatewayUids.empty());
  EXPECT_EQ(multicast[0].GroupType, DeviceType::kBeaconTag);
  EXPECT_EQ(multicast[0].GroupId, "");
  EXPECT_EQ(multicast[0].Name, "Find");
  EXPECT_EQ(multicast[0].Data, json({{"a", 1}}));
  EXPECT_EQ(multicast[1].GatewayDeviceType, DeviceType::kAnchor);
  EXPECT_EQ(multicast[1].GroupType, DeviceType::kTag);
  // Beacons without an online gateway: the service's refusal.
  json env = Call("PUT", "/broadcast/services/Find", R"({"deviceType": 2})");
  EXPECT_EQ(env["code"], 55);
  EXPECT_EQ(env["message"], "gateway not exist");

  // Anchors: one message per online anchor; nothing when none is online.
  EXPECT_EQ(
      Call("PUT", "/broadcast/services/Find", R"({"deviceType": 4})")["code"],
      0);
  // The search found no device, and the request still succeeded. The batch call is skipped rather
  // than made with an empty uid list.
  EXPECT_TRUE(device_->AsyncBatchInvokeServiceCalls().empty());
  // From here on the same search reply returns two anchors, so the following broadcasts have
  // receivers.
  online = {MakeDevice("a1", "A1", DeviceType::kAnchor),
            MakeDevice("a2", "A2", DeviceType::kAnchor)};
  EXPECT_EQ(
      Call("PUT", "/broadcast/services/Find", R"({"deviceType": 4})")["code"],
      0);
  EXPECT_EQ(Call("PUT", "/broadcast/services/Find")["code"], 0);  // kind 0
  // One search for each of the three non-group requests: kind 4 with nobody online, kind 4 with
  // two anchors, then kind 0. The group messages make none.
  auto searches = device_->SearchCalls();
  ASSERT_EQ(searches.size(), 3u);
  for (const auto& s : searches) {
    EXPECT_EQ(s.Online, std::optional<bool>(true));
    // The search must not be limited to a page: with a page of one, "a2" would miss the broadcast
    // although it is online.
    EXPECT_EQ(s.page_size, 0);
    EXPECT_TRUE(s.Uids.empty());
  }
  EXPECT_EQ(searches[0].Kind, DeviceType::kAnchor);
  EXPECT_EQ(searches[2].Kind, DeviceType::kNone);
  auto batches = device_->AsyncBatchInvokeServiceCalls();
  // Three searches but two batches, because the first search came back empty.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].Uids, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(batches[0].Name, "Find");
}

// Four service calls cover whole or partial edits of parameters or desired shadows. The counts at
// the end show that each request took exactly one of these ways.
TEST_F(DeviceRoutesTest, ParameterAndShadowEdits) {
  device_->OnUpdateParam([](const auto&) { return OkStatus(); });
  device_->OnUpdateParamFields([](const auto&) { return OkStatus(); });
  device_->OnUpdateDesired([](const auto&) { return OkStatus(); });
  device_->OnUpdateDesiredFields([](const auto&) { return OkStatus(); });
  ASSERT_TRUE(utility::EnableUidUpperCase());

  // "fields" wins over the whole document.
  EXPECT_EQ(Call("PUT", "/devices/a1/params/Other",
                 R"({"param": {"p": 1}, "fields": {"f": 2}})")["code"],
            0);
  // A whole document through its validator.
  EXPECT_EQ(Call("PUT", "/devices/a1/params/TagParam",
                 R"({"param": {"txPower": "60"}})")["code"],
            0);
  // 70 lies outside 0~66 and is refused with the validator's code 50. The request before it sent
  // the text "60", which is in range and is stored as the number 60.
  json refused = Call("PUT", "/devices/a1/params/TagParam",
                      R"({"param": {"txPower": 70}})");
  EXPECT_EQ(refused["code"], 50);
  EXPECT_EQ(refused["message"], "txPower require 0~66");
  EXPECT_EQ(Call("PUT", "/devices/a1/shadows/Other",
                 R"({"desired": {"d": 1}})")["code"],
            0);
  EXPECT_EQ(Call("PUT", "/devices/a1/shadows/Other",
                 R"({"desired": {"d": 1}, "fields": {"f": 1}})")["code"],
            0);

  // "Other" has no validator, so its fields arrive unchanged. Their "f" without "p" shows that the
  // whole document in the same request was ignored, not merged in.
  auto fields = device_->UpdateParamFieldsCalls();
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].Uid, "A1");
  EXPECT_EQ(fields[0].Name, "Other");
  EXPECT_EQ(fields[0].Fields, json({{"f", 2}}));
  auto whole = device_->UpdateParamCalls();
  // One of three parameter requests ends here: the first went to the fields call and the refused
  // one went nowhere.
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].Name, "TagParam");
  EXPECT_EQ(whole[0].Param, json({{"txPower", 60}}));
  auto desired = device_->UpdateDesiredCalls();
  // The second shadow request also carried a whole document, but its "fields" sent it to the other
  // call, so a single entry is left.
  ASSERT_EQ(desired.size(), 1u);
  EXPECT_EQ(desired[0].Uid, "A1");
  EXPECT_EQ(desired[0].Desired, json({{"d", 1}}));
  auto desired_fields = device_->UpdateDesiredFieldsCalls();
  ASSERT_EQ(desired_fields.size(), 1u);
  EXPECT_EQ(desired_fields[0].Fields, json({{"f", 1}}));
}

TEST_F(DeviceRoutesTest, BatchEditsSelectByUidsOrWholeKind) {
  device_->OnBatchUpdateSameParamFields([](const auto&) { return OkStatus(); });
  device_->OnBatchUpdateSameDesiredFields(
      [](const auto&) { return OkStatus(); });
  ASSERT_TRUE(utility::EnableUidUpperCase());
  // No uids, but "emptyAsAll" together with a kind: this selects every anchor. The same request
  // without the kind is refused with 53.
  EXPECT_EQ(Call("PUT", "/params/AnchorParam/batch",
                 R"({"emptyAsAll": true, "deviceType": 4,
                     "fields": {"x": 1}})")["code"],
            0);
  EXPECT_EQ(Call("PUT", "/shadows/Other/batch",
                 R"({"uids": ["a1", "b2"], "deviceType": 4,
                     "fields": {"y": 2}})")["code"],
            0);
  auto params = device_->BatchUpdateSameParamFieldsCalls();
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].DeviceType, DeviceType::kAnchor);
  // The handler does not look up the devices of the kind. It passes the empty list on with the
  // kind, and both must arrive for the service to know what is selected.
  EXPECT_TRUE(params[0].Uids.empty());
  EXPECT_EQ(params[0].Name, "AnchorParam");
  EXPECT_EQ(params[0].Fields, json({{"x", 1}}));
  auto shadows = device_->BatchUpdateSameDesiredFieldsCalls();
  ASSERT_EQ(shadows.size(), 1u);
  // Named uids are converted one by one and keep their order.
  EXPECT_EQ(shadows[0].Uids, (std::vector<std::string>{"A1", "B2"}));
  EXPECT_EQ(shadows[0].Fields, json({{"y", 2}}));
}

TEST_F(DeviceRoutesTest, SyncProgress) {
  // Captured by reference: empty for the first request and filled before the second, so one reply
  // covers both the finished and the unfinished state.
  std::vector<std::string> unsynced;
  device_->OnQuerySyncProgress([&](const model::QuerySyncProgressInput&) {
    return Result<model::QuerySyncProgressOutput>(
        model::QuerySyncProgressOutput{unsynced, 4});
  });
  device_->OnSearch([](const model::SearchDevicesInput&) {
    model::SearchDevicesOutput out;
    // Deliberately in the opposite order to the unsynced uids, to show which of the two lists the
    // answer follows.
    out.Records = {MakeDevice("b2", "B2", DeviceType::kAnchor),
                   MakeDevice("a1", "A1", DeviceType::kAnchor)};
    return Result<model::SearchDevicesOutput>(out);
  });
  ASSERT_TRUE(utility::EnableUidUpperCase());
  json env = Call("POST", "/shadows/NetParam/sync_progress",
                  R"({"uids": ["a1", "b2"]})");
  // With nothing left to synchronise, "records" is null, not an empty array, and no device search
  // is made. The total of 4 is the service's number, not a count of the records.
  EXPECT_EQ(env["data"], json::parse(R"({"records": null, "totalCount": 4})"));
  EXPECT_TRUE(device_->SearchCalls().empty());

  unsynced = {"a1", "b2"};
  env = Call("POST", "/shadows/NetParam/sync_progress",
             R"({"emptyAsAll": true, "deviceType": 4})");
  // The records follow the order of the search result (b2, a1), not that of the unsynced list (a1,
  // b2). The search supplies the names, which the progress reply lacks.
  EXPECT_EQ(env["data"], json::parse(R"({"records": [
      {"uid": "b2", "name": "B2"}, {"uid": "a1", "name": "A1"}],
      "totalCount": 4})"));
  auto progress = device_->QuerySyncProgressCalls();
  ASSERT_EQ(progress.size(), 2u);
  // As given: this route does not convert the case.
  EXPECT_EQ(progress[0].Uids, (std::vector<std::string>{"a1", "b2"}));
  EXPECT_EQ(progress[0].Name, "NetParam");
  EXPECT_EQ(progress[1].DeviceType, DeviceType::kAnchor);
  auto searches = device_->SearchCalls();
  ASSERT_EQ(searches.size(), 1u);
  // The names are looked up for the uids that the service reported. The request named none, so its
  // own list could not have been used.
  EXPECT_EQ(searches[0].Uids, unsynced);
  EXPECT_EQ(searches[0].page_size, 0);
}

TEST_F(DeviceRoutesTest, FirmwareUpgradePaths) {
  device_->OnUpdateExpectFirmware([](const auto&) { return OkStatus(); });
  // Fails on purpose: the first request below must answer success all the same, since a failed
  // start of the automatic upgrade is not reported.
  device_->OnCheckFirmware([](const auto&) -> Status {
    return Error(Code::kOperationFailed, "no image");
  });
  device_->OnUpgradeFirmware([](const auto&) -> Status {
    return Error(Code::kPreconditionFailed, "an upgrade is running");
  });
  EXPECT_EQ(Call("PUT", "/firmwares",
                 R"({"deviceType": 4, "series": "TDOA", "version": "2.0"})"),
            json::parse(R"({"code": 0, "message": "OK", "data": null})"));
  auto expected = device_->UpdateExpectFirmwareCalls();
  ASSERT_EQ(expected.size(), 1u);
  EXPECT_EQ(expected[0].DeviceType, DeviceType::kAnchor);
  EXPECT_EQ(expected[0].Series, "TDOA");
  EXPECT_EQ(expected[0].Version, "2.0");
  // The start was attempted although its error does not show in the answer. Without this check, a
  // handler that just stored the version would pass too.
  ASSERT_EQ(device_->CheckFirmwareCalls().size(), 1u);

  // Same kind as before but another series, so this goes to a manual run. Here the service's error
  // does reach the client, as code 1003.
  json env = Call("PUT", "/firmwares",
                  R"({"nodeType": 2, "deviceType": 4, "series": "OTHER",
                      "version": "2.0", "intervalMs": 30})");
  EXPECT_EQ(env["code"], 1003);
  EXPECT_EQ(env["message"], "an upgrade is running");
  auto runs = device_->UpgradeFirmwareCalls();
  // Read after both requests: the "TDOA" one must not have started a manual run besides the
  // automatic upgrade.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].NodeType, NodeType::kIndirect);
  EXPECT_EQ(runs[0].Series, "OTHER");
  // The request leaves "count" out, so 3 is the default, whereas an explicit 0 is refused while
  // binding. The interval of 30 is the value that was sent.
  EXPECT_EQ(runs[0].Count, 3);
  EXPECT_EQ(runs[0].IntervalMs, 30);
  EXPECT_FALSE(runs[0].Auto);

  // The four numbers differ from one another, so swapping two of them in the answer, say
  // "progress" and "writeProgress", would fail the comparison.
  device_->OnLoadProgress([](const auto&) {
    model::LoadDeviceFirmwareProgressOutput out;
    out.Upgrading = true;
    out.Series = "TDOA";
    out.Version = "2.0";
    out.Progress = 40;
    out.WriteProgress = 10;
    out.TotalCount = 5;
    out.SucceedCount = 2;
    return Result<model::LoadDeviceFirmwareProgressOutput>(out);
  });
  env = Call("GET", "/firmwares/progress?deviceType=4&series=TDOA");
  EXPECT_EQ(env["data"], json::parse(R"({"upgrading": true, "series": "TDOA",
      "version": "2.0", "progress": 40, "writeProgress": 10,
      "totalCount": 5, "succeedCount": 2, "auto": false})"));
}

TEST_F(DeviceRoutesTest, StatusSearchAddsDeviceFieldsWithOneSearch) {
  ASSERT_TRUE(utility::EnableUidUpperCase());
  device_->OnSearchSomeStatus([](const model::SearchSomeStatusInput&) {
    model::SearchSomeStatusOutput out;
    out.total = 7;
    // Three reports of two devices: "A1" appears twice, and "GONE" stands for a device that has
    // been deleted since. Its report has no content, to show how null is written.
    out.Records = {{"A1", "Heartbeat", {{"v", 1}}, 100},
                   {"GONE", "Heartbeat", nullptr, 90},
                   {"A1", "Power", {{"p", 2}}, 80}};
    return Result<model::SearchSomeStatusOutput>(out);
  });
  device_->OnSearch([](const model::SearchDevicesInput&) {
    model::SearchDevicesOutput out;
    // Returns "A1" alone, so the handler has to cope with a reported uid for which the search has
    // no record.
    out.Records = {MakeDevice("A1", "A001", DeviceType::kAnchor)};
    return Result<model::SearchDevicesOutput>(out);
  });
  json env = Call("GET",
                  "/device_status?sources=Heartbeat&sources=Power&uids=a1"
                  "&startTime=5&endTime=500&pageSize=3");
  // The order of the reports is kept and both "A1" rows get the device's fields. The "GONE" row
  // keeps its report but has empty texts and type 0, while "sid" and the null "reported" are left
  // out. The total of 7 is the service's count across pages, not the 3 rows here.
  EXPECT_EQ(env["data"], json::parse(R"({"total": 7, "records": [
      {"uid": "A1", "name": "A001", "type": 4, "version": "1.2",
       "product": "P1", "sid": 33, "source": "Heartbeat",
       "reported": {"v": 1}, "reportedTime": 100},
      {"uid": "GONE", "name": "", "type": 0, "version": "", "product": "",
       "source": "Heartbeat", "reportedTime": 90},
      {"uid": "A1", "name": "A001", "type": 4, "version": "1.2",
       "product": "P1", "sid": 33, "source": "Power",
       "reported": {"p": 2}, "reportedTime": 80}]})"))
      << env.dump();
  auto status = device_->SearchSomeStatusCalls();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].Uids, std::vector<std::string>{"A1"});
  EXPECT_EQ(status[0].Sources,
            (std::vector<std::string>{"Heartbeat", "Power"}));
  EXPECT_EQ(status[0].StartTime, 5);
  EXPECT_EQ(status[0].EndTime, 500);
  EXPECT_EQ(status[0].page_size, 3);
  auto searches = device_->SearchCalls();
  ASSERT_EQ(searches.size(), 1u);
  // Each uid is searched once although "A1" has two reports, in the order of first appearance.
  EXPECT_EQ(searches[0].Uids, (std::vector<std::string>{"A1", "GONE"}));
  EXPECT_EQ(searches[0].page_size, 0);

  // PUT reads the same request from the body.
  env = Call("PUT", "/device_status", R"({"sources": ["Heartbeat"]})");
  // Uids, times and page settings are all left out here, so "sources" is the one thing this
  // request needs.
  EXPECT_EQ(env["code"], 0);
  EXPECT_EQ(device_->SearchSomeStatusCalls().size(), 2u);
}

TEST_F(DeviceRoutesTest, ListReadEditAndDelete) {
  ASSERT_TRUE(utility::EnableUidUpperCase());
  // Ignores the filters. The request asks for "online=false" and gets an online device, which
  // separates what is passed to the service from what is copied out of its reply.
  device_->OnSearch([](const model::SearchDevicesInput&) {
    model::SearchDevicesOutput out;
    model::Device d = MakeDevice("A1", "A001", DeviceType::kAnchor);
    d.Online = true;
    d.OnlineTime = 1700;
    d.Power = 80;
    d.NeedRestart = true;
    out.Records = {d};
    out.total = 11;
    out.next_token = "n";
    return Result<model::SearchDevicesOutput>(out);
  });
  json env = Call("GET",
                  "/devices?deviceType=4&query=A0&sid=5&online=false"
                  "&notVersion=1.3&needRestart=true&page=2&pageSize=5");
  EXPECT_EQ(env["data"], json::parse(R"({"total": 11, "nextToken": "n",
      "records": [{"name": "A001", "type": 4, "online": true,
       "onlineTime": 1700, "uid": "A1", "series": "", "version": "1.2",
       "power": 80, "sid": 33, "product": "P1", "needRestart": true}]})"))
      << env.dump();
  auto search = device_->SearchCalls();
  ASSERT_EQ(search.size(), 1u);
  EXPECT_EQ(search[0].Kind, DeviceType::kAnchor);
  EXPECT_EQ(search[0].Query, "A0");
  // The filter has three states. An explicit false must arrive as a set value, since an unset one
  // would mean that the client did not filter by it.
  EXPECT_EQ(search[0].Online, std::optional<bool>(false));
  EXPECT_EQ(search[0].NotVersion, "1.3");
  EXPECT_TRUE(search[0].NeedRestart);
  EXPECT_EQ(search[0].page, 2);
  EXPECT_EQ(search[0].page_size, 5);

  device_->OnLoad([](const model::LoadInput& in, model::LoadOutput& out) {
    // Success without a record is how this reply says "not stored"; the handler has to turn it
    // into kNotFound, seen below as 65 for "b2".
    if (in.Uid != "A1") return OkStatus();
    model::Device d = MakeDevice("A1", "A001", DeviceType::kAnchor);
    // Status and shadows are both set to empty lists but are written differently: "status" appears
    // as [], "shadows" is left out.
    d.Status = std::vector<model::DeviceStatus>{};
    d.Params = std::vector<model::DeviceParam>{{"", "AnchorParam", {{"a", 1}}}};
    d.Shadows = std::vector<model::DeviceShadow>{};
    d.UserData = {{"floor", 2}};
    out.Record = d;
    return OkStatus();
  });
  // Sent in lower case. Had the uid not been converted, the reply above would find no "A1" and the
  // answer would be 65.
  env = Call("GET", "/devices/a1");
  EXPECT_EQ(env["data"], json::parse(R"({"name": "A001", "type": 4,
      "online": false, "onlineTime": 0, "uid": "A1", "series": "",
      "version": "1.2", "sid": 33, "product": "P1", "status": [],
      "params": [{"name": "AnchorParam", "param": {"a": 1}}],
      "userData": {"floor": 2}, "needRestart": false})"))
      << env.dump();
  EXPECT_EQ(Call("GET", "/devices/b2")["code"], 65);

  device_->OnUpdate([](const auto&) { return OkStatus(); });
  EXPECT_EQ(Call("PUT", "/devices/a1",
                 R"({"name": "Lobby", "userData": {"k": "v"}})")["code"],
            0);
  auto updates = device_->UpdateCalls();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].Uid, "A1");
  EXPECT_EQ(updates[0].Name, "Lobby");
  EXPECT_EQ(updates[0].UserData, json({{"k", "v"}}));

  device_->OnDeleteDevice([](const model::DeleteDeviceInput&) -> Status {
    return Error(Code::kInvalidOperation, "device is online");
  });
  env = Call("DELETE", "/devices/a1");
  EXPECT_EQ(env["code"], 55);
  // at(0) throws when no call was recorded, so a handler that never reached the service fails the
  // test instead of reading past the end.
  EXPECT_EQ(device_->DeleteDeviceCalls().at(0).Uid, "A1");

  device_->OnSearchLog([](const model::SearchDeviceLogInput&) {
    model::SearchDeviceLogOutput out;
    out.total = 1;
    out.Records = {{"A1", "online", 1700, "A001 上线"}};
    return Result<model::SearchDeviceLogOutput>(out);
  });
  env = Call("GET", "/device_logs?uid=a1&deviceType=4&logType=online");
  EXPECT_EQ(env["data"], json::parse(R"({"total": 1, "records": [
      {"uid": "A1", "logType": "online", "time": 1700,
       "content": "A001 上线"}]})"));
  EXPECT_EQ(device_->SearchLogCalls().at(0).Uid, "A1");
  // Compared with a plain number, unlike the kinds in the other inputs, which are compared with
  // DeviceType values.
  EXPECT_EQ(device_->SearchLogCalls().at(0).DeviceType, 4);
}

TEST_F(DeviceRoutesTest, UnregisteredDeviceServiceAnswers68) {
  // Hides the fixture's fake until the test ends. The web server is already running, so this works
  // because the service is looked up on each call and not kept from an earlier one.
  service::ScopedOverride<IDevice> none(nullptr);
  json env = Call("GET", "/devices/statistic");
  EXPECT_EQ(env["code"], 68);
  EXPECT_EQ(env["message"],
            "implement not found for interface IDevice, forgot register?");
}

}  // namespace
}  // namespace vek::iot::controller
