/*
 * Runs the parameter writers and the sweep of sDevice on a clock moved by hand, and checks the
 * three places where a write shows: the due times in the queue, the stored documents and the
 * messages sent. A typical case adds a device, sets it online, writes a parameter, advances the
 * clock past the one-second delay, sweeps and takes what was sent. The clock has to move before
 * the sweep, or nothing is due. Other cases make the settings, the database or the store fail, to
 * fix the order of queueing, storing and removing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cache/adapter_memory.h"
#include "common/testing/log_capture.h"
#include "internal/iot/logic/device/sync_testing.h"
#include "internal/iot/logic/device/testing_store.h"

namespace vek::iot::device {
namespace {

using testing::SyncTest;

// The default that a loaded TagParam is completed from: a missing key takes its value here, and a
// stored key not listed here is dropped.
const Json kTagDefault = {{"txPower", 66}, {"rate", 1}};

class ParamSyncTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    config_->values[kTagDefaultParamKey] = kTagDefault;
  }
  Status Sweep() { return device_->CheckParamSync(ctx_, {}); }
  // Maps each queued member to its due time in milliseconds. It is a fresh copy on each call, so
  // indexing it with a missing member gives 0 and leaves the queue alone.
  std::map<std::string, int64_t> ParamQueue() { return Queue(kParamSyncKey); }
};

// The device is online on purpose: it is the name, which NamesToLoad does not know, that keeps the
// message from being sent.
TEST_F(ParamSyncTest, UnsyncedNameIsStoredQueuedAndDroppedUnsent) {
  AddDevice("a1", 4);
  SetOnline("a1");
  // The clock stands still between calls, so the due time can be compared exactly with t0 + 1000.
  const int64_t t0 = Now();
  ASSERT_TRUE(
      device_->UpdateParam(ctx_, {"a1", "AnchorParam", {{"txPower", 3}}}));
  EXPECT_EQ(StoredParam("a1", "AnchorParam"), (Json{{"txPower", 3}}));
  EXPECT_EQ(ParamQueue(),
            (std::map<std::string, int64_t>{{"a1_AnchorParam", t0 + 1000}}));
  Advance(1001);
  ASSERT_TRUE(Sweep());
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_TRUE(ParamQueue().empty());
}

TEST_F(ParamSyncTest, TagParamOfAnOnlineTagIsSentOnceAfterOneSecond) {
  const struct {
    const char* name;
    Json stored_uwb;  // null: none stored
    Json want_uwb;
  } cases[] = {
      {"default radio", Json(), DefaultUwbParam()},
      {"stored radio", Json{{"chan", 2}},
       [] {
         // The stored {"chan": 2} is expected back as the full default with that one key changed.
         Json j = DefaultUwbParam();
         j["chan"] = 2;
         return j;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM iot_device");
    Exec("DELETE FROM iot_device_param");
    Restart();
    AddDevice("t1", 5, "Tag A");
    SetOnline("t1");
    if (!c.stored_uwb.is_null()) {
      // Written straight to the database and so not queued. Only "t1_TagParam" falls due, which
      // shows that one due half brings in the other.
      ASSERT_TRUE(
          rdbms_->UpdateDeviceParam(ctx_, "t1", "TagUwbParam", c.stored_uwb));
    }
    ASSERT_TRUE(device_->UpdateParam(
        ctx_, {"t1", "TagParam", {{"txPower", 20}, {"rate", 2}}}));
    // 999 ms and then 2 more put one sweep on each side of the 1000 ms delay.
    Advance(999);
    ASSERT_TRUE(Sweep());
    EXPECT_TRUE(TakeSent().empty()) << "not due yet";
    Advance(2);
    ASSERT_TRUE(Sweep());
    auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].uid, "t1");
    EXPECT_EQ(sent[0].node_type, NodeType::kNone);
    ASSERT_EQ(sent[0].messages.size(), 1u);
    EXPECT_EQ(sent[0].messages[0].Name, "WriteTagParam");
    // "name" comes from the device row and "uwbParam" from the other parameter; neither is part of
    // the document written above.
    EXPECT_EQ(sent[0].messages[0].Data, (Json{{"txPower", 20},
                                              {"rate", 2},
                                              {"name", "Tag A"},
                                              {"uwbParam", c.want_uwb}}));
    Advance(5000);
    ASSERT_TRUE(Sweep());
    EXPECT_TRUE(TakeSent().empty()) << "sent once, no retry";
  }
}

// Writes at t0, t0 + 150 and t0 + 300 share one member, whose due time moves from t0 + 1000 to t0
// + 1150 and then t0 + 1300.
TEST_F(ParamSyncTest, FieldUpdatesWithinOneSecondAreSentOnceAfterTheLast) {
  AddDevice("t1", 5, "Tag A");
  SetOnline("t1");
  const int64_t t0 = Now();
  ASSERT_TRUE(
      device_->UpdateParamFields(ctx_, {"t1", "TagParam", {{"txPower", 1}}}));
  Advance(150);
  ASSERT_TRUE(
      device_->UpdateParamFields(ctx_, {"t1", "TagParam", {{"rate", 5}}}));
  Advance(150);
  ASSERT_TRUE(
      device_->UpdateParamFields(ctx_, {"t1", "TagParam", {{"txPower", 9}}}));
  EXPECT_EQ(ParamQueue()["t1_TagParam"], t0 + 1300);
  Advance(701);  // t0 + 1001: the first write's due time has passed
  ASSERT_TRUE(Sweep());
  EXPECT_TRUE(TakeSent().empty());
  // Now at t0 + 1301, just past the due time set by the last write.
  Advance(300);
  ASSERT_TRUE(Sweep());
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].messages.size(), 1u);
  // Each write merges into the document left by the one before: txPower and rate go from the
  // default 66 and 1 to 1 and 1, then 1 and 5, then 9 and 5.
  EXPECT_EQ(sent[0].messages[0].Data["txPower"], 9);
  EXPECT_EQ(sent[0].messages[0].Data["rate"], 5);
}

TEST_F(ParamSyncTest, OfflineTagSendsNothingUntilSyncParamQueuesItAgain) {
  AddDevice("t1", 5, "Tag A");
  // The device was never set online, so the search of the sweep does not return it, yet its member
  // is removed.
  ASSERT_TRUE(
      device_->UpdateParam(ctx_, {"t1", "TagParam", {{"txPower", 20}}}));
  Advance(1001);
  ASSERT_TRUE(Sweep());
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_TRUE(ParamQueue().empty());

  SetOnline("t1");
  ASSERT_TRUE(device_->SyncParam(ctx_, {"t1", {"TagParam"}}));
  EXPECT_EQ(ParamQueue(),
            (std::map<std::string, int64_t>{{"t1_TagParam", Now() + 1000}}));
  EXPECT_EQ(StoredParam("t1", "TagParam"), (Json{{"txPower", 20}}))
      << "unchanged";
  Advance(1001);
  ASSERT_TRUE(Sweep());
  EXPECT_EQ(SentNames(),
            (std::vector<std::vector<std::string>>{{"WriteTagParam"}}));

  // Without options: a later due time moves earlier too.
  ASSERT_TRUE(device_->UpdateParam(ctx_, {"t1", "TagParam", {{"txPower", 1}}}));
  // With the clock at T the write queued T + 1000. Back at T - 500, SyncParam sets T + 500; under
  // the rule of the writers, T + 1000 would have stayed.
  clock_.SetNowMs(Now() - 500);
  ASSERT_TRUE(device_->SyncParam(ctx_, {"t1", {"TagParam"}}));
  EXPECT_EQ(ParamQueue()["t1_TagParam"], Now() + 1000);
}

TEST_F(ParamSyncTest, GatewayParametersAndMessageOrder) {
  AddDevice("g1", 1);
  AddDevice("gateway", 6);
  AddDevice("g6", 6);
  for (const char* uid : {"g1", "gateway", "g6"}) SetOnline(uid);
  const Json groups = {{"groups", Json::array({1, 2})}};
  ASSERT_TRUE(
      device_->UpdateParam(ctx_, {"g1", "GatewayGroupTagParam", groups}));
  // Only this half is stored; the "uwb" part checked below comes from the default.
  ASSERT_TRUE(device_->UpdateParam(
      ctx_, {"gateway", "GatewayParam", {{"msBlinkDelay", 7}}}));
  // Every kind of message for one device, stored in another order.
  ASSERT_TRUE(device_->BatchUpdateParams(
      ctx_, {{{"g6", "GatewayParam", {{"msCcpDelay", 4}}},
              {"g6", "TagUwbParam", {{"chan", 1}}},
              {"g6", "GatewayGroupTagParam", groups},
              {"g6", "TagParam", {{"txPower", 3}}}}}));
  Advance(1001);
  ASSERT_TRUE(Sweep());
  // Grouped by uid, so the checks do not depend on the order in which the devices were served.
  std::map<std::string, std::vector<sender::Message>> by_uid;
  for (auto& c : TakeSent()) by_uid[c.uid] = std::move(c.messages);
  ASSERT_EQ(by_uid.size(), 3u);

  ASSERT_EQ(by_uid["g1"].size(), 1u);
  EXPECT_EQ(by_uid["g1"][0].Name, "WriteGatewayGroupTagParam");
  EXPECT_EQ(by_uid["g1"][0].Data, groups);

  ASSERT_EQ(by_uid["gateway"].size(), 1u);
  EXPECT_EQ(by_uid["gateway"][0].Name, "WriteGatewayParam");
  const Json& data = by_uid["gateway"][0].Data;
  EXPECT_EQ(data["uwb"], DefaultUwbParam());
  EXPECT_EQ(data["system"]["msBlinkDelay"], 7);
  EXPECT_EQ(data["system"]["anchorHeartbeatTimeout"], 10);  // completed
  // Exactly "system" and "uwb": unlike the tag message, this one does not carry the device name.
  EXPECT_EQ(data.size(), 2u);

  std::vector<std::string> names;
  // The group message comes first because it is added while the records are walked; the two pair
  // messages follow after the loop, whatever order the records were stored in. GatewayUwbParam was
  // not written and is completed by the load.
  for (const auto& m : by_uid["g6"]) names.push_back(m.Name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"WriteGatewayGroupTagParam",
                                      "WriteTagParam", "WriteGatewayParam"}));
}

TEST_F(ParamSyncTest, OneFailingLoadIsLoggedAndTheOthersAreSent) {
  // The tag's load reads the failing settings; the gateway's does not. The
  // search returns the devices by uid, and the sweep answers the last
  // device's load.
  const struct {
    const char* tag;
    bool want_ok;
  } cases[] = {{"e1", true}, {"x1", false}};
  // By uid, "e1" sorts before "g1" and "x1" after it. With "e1" the failure comes first and the
  // good load of "g1" clears it; with "x1" the failure is last and becomes the answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    Exec("DELETE FROM iot_device");
    Restart();
    AddDevice(c.tag, 5);
    AddDevice("g1", 1);
    SetOnline(c.tag);
    SetOnline("g1");
    // The second case starts with the flag still set by the first.
    config_->fail_reads = false;
    ASSERT_TRUE(device_->UpdateParam(ctx_, {c.tag, "TagParam", {{"a", 1}}}));
    ASSERT_TRUE(
        device_->UpdateParam(ctx_, {"g1", "GatewayGroupTagParam", {{"b", 1}}}));
    config_->fail_reads = true;
    Advance(1001);
    ::vek::testing::ScopedLogCapture log;
    Status s = Sweep();
    EXPECT_EQ(s.has_value(), c.want_ok);
    if (!s) {
      EXPECT_EQ(s.error().code, Code::kInternalError);
    }
    // Both names appear although only TagParam was written, because the sweep loads the pair.
    EXPECT_NE(log.Text().find(std::string("warning LoadSomeParams for uid ") +
                              c.tag + " names [TagParam TagUwbParam] err "),
              std::string::npos)
        << log.Text();
    auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].uid, "g1");
    // The member of the failed load is gone too, not just that of "g1".
    EXPECT_TRUE(ParamQueue().empty());
  }
  config_->fail_reads = false;
}

TEST_F(ParamSyncTest, SearchErrorLeavesTheQueueUntouched) {
  AddDevice("t1", 5);
  ASSERT_TRUE(device_->UpdateParam(ctx_, {"t1", "TagParam", {{"a", 1}}}));
  Advance(1001);
  // Makes the device search of the sweep fail. The fault is cleared before the assertions, since a
  // failing ASSERT leaves the test at once.
  conn_->InjectFault({1, "iot_device", Code::kDbOperationError});
  Status s = Sweep();
  conn_->InjectFault({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kDbOperationError);
  // The search error returned before the removal, so the member can be swept again.
  EXPECT_EQ(ParamQueue().size(), 1u);
}

TEST_F(ParamSyncTest, WritesQueueBeforeTheDatabase) {
  auto store = std::make_shared<testing::RecordingStore>(
      cache::AdapterMemory::Create(clock_, false));
  Restart(store);
  AddDevice("a1", 4);
  AddDevice("t1", 5);
  // From here each attempt to queue a member fails, while the database still works.
  store->Fail({"ZAdd"});
  const struct {
    const char* name;
    std::function<Status()> write;
  } writes[] = {
      {"UpdateParam",
       [&] {
         return device_->UpdateParam(ctx_, {"a1", "AnchorParam", {{"x", 1}}});
       }},
      {"BatchUpdateParams",
       [&] {
         return device_->BatchUpdateParams(
             ctx_, {{{"a1", "AnchorParam", {{"x", 1}}}}});
       }},
      {"BatchUpdateSameParam",
       [&] {
         return device_->BatchUpdateSameParam(
             ctx_, {{"a1", "t1"}, "AnchorParam", {{"x", 1}}});
       }},
      {"UpdateParamFields",
       [&] {
         return device_->UpdateParamFields(ctx_,
                                           {"a1", "AnchorParam", {{"x", 1}}});
       }},
      {"BatchUpdateParamFields",
       [&] {
         return device_->BatchUpdateParamFields(
             ctx_, {"AnchorParam", {{"a1", {{"x", 1}}}}});
       }},
      {"BatchUpdateSameParamFields",
       [&] {
         return device_->BatchUpdateSameParamFields(
             ctx_, {DeviceType::kAnchor, {}, "AnchorParam", {{"x", 1}}});
       }},
      {"SyncParam",
       [&] {
         return device_->SyncParam(ctx_, {"a1", {"TagParam"}});
       }},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    Status s = w.write();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "store down");
    // No row in the table proves that the failed queueing stopped the call before its database
    // write.
    EXPECT_EQ(Scalar("SELECT count(*) FROM iot_device_param"), 0);
  }
  // A database failure after the queueing leaves the member queued.
  store->Fail({});
  // The opposite failure: the store accepts members again and the parameter table fails.
  conn_->InjectFault({1, "iot_device_param", Code::kDbOperationError});
  Status s = device_->UpdateParam(ctx_, {"a1", "AnchorParam", {{"x", 1}}});
  conn_->InjectFault({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kDbOperationError);
  EXPECT_EQ(ParamQueue().count("a1_AnchorParam"), 1u);
}

TEST_F(ParamSyncTest, FieldWritesStoreTheCompletedDocument) {
  AddDevice("t1", 5);
  // Written past the service, so that "old", which the default lacks, is really stored. The load
  // drops it and adds rate 1; the fields then set rate to 3 and add "new", which stays because it
  // is set after the load.
  ASSERT_TRUE(rdbms_->UpdateDeviceParam(ctx_, "t1", "TagParam",
                                        {{"txPower", 20}, {"old", 1}}));
  ASSERT_TRUE(device_->UpdateParamFields(
      ctx_, {"t1", "TagParam", {{"rate", 3}, {"new", {{"deep", 1}}}}}));
  // Keys outside the default are dropped by the load; the fields are set.
  EXPECT_EQ(StoredParam("t1", "TagParam"),
            (Json{{"txPower", 20}, {"rate", 3}, {"new", {{"deep", 1}}}}));

  // No record and no default: the fields are the document.
  AddDevice("b1", 2);
  ASSERT_TRUE(device_->UpdateParamFields(ctx_, {"b1", "Other", {{"k", 1}}}));
  EXPECT_EQ(StoredParam("b1", "Other"), (Json{{"k", 1}}));
  // Top level only: a nested object is replaced, not merged.
  ASSERT_TRUE(
      device_->UpdateParamFields(ctx_, {"b1", "Other", {{"k", {{"x", 1}}}}}));
  // A deep merge would have left both "x" and "y" under "k".
  ASSERT_TRUE(
      device_->UpdateParamFields(ctx_, {"b1", "Other", {{"k", {{"y", 2}}}}}));
  EXPECT_EQ(StoredParam("b1", "Other"), (Json{{"k", {{"y", 2}}}}));

  // The load needs the settings for the tag default, so the field write fails there, before it
  // queues or stores anything.
  config_->fail_reads = true;
  Status s =
      device_->UpdateParamFields(ctx_, {"t1", "TagParam", {{"rate", 1}}});
  config_->fail_reads = false;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kInternalError);
  EXPECT_NE(s.error().cause.find("settings table read failed"),
            std::string::npos);

  // An array is refused by the check of the fields, ahead of any load.
  s = device_->UpdateParamFields(ctx_, {"b1", "Other", Json::array({1})});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kInvalidParameter);
}

TEST_F(ParamSyncTest, BatchFieldDefaultsFollowTheFirstDeviceLookedUp) {
  AddDevice("a1", 4);
  AddDevice("t1", 5);
  // "a1" sorts first: anchor defaults for the tag too.
  ASSERT_TRUE(device_->BatchUpdateParamFields(
      ctx_,
      {"AnchorParam", {{"a1", {{"txPower", 5}}}, {"t1", {{"txPower", 6}}}}}));
  // Each device keeps its own txPower, while the other keys come from one shared set of defaults;
  // "t1" gets all five keys although it was added with another type.
  for (const auto& [uid, power] : {std::pair{"a1", 5}, std::pair{"t1", 6}}) {
    SCOPED_TRACE(uid);
    Json p = StoredParam(uid, "AnchorParam");
    EXPECT_EQ(p["txPower"], power);
    EXPECT_EQ(p["enable"], true);
    EXPECT_EQ(p.size(), 5u);
  }
  EXPECT_EQ(ParamQueue().size(), 2u);
}

TEST_F(ParamSyncTest, SameFieldsForTheDevicesFound) {
  AddDevice("a1", 4);
  AddDevice("a2", 4);
  AddDevice("t1", 5);
  // Gives "a2" a document of its own, to show that the fields are merged into it: txPower changes
  // from 9 to 1 and "csr" survives.
  ASSERT_TRUE(rdbms_->UpdateDeviceParam(ctx_, "a2", "AnchorParam",
                                        {{"txPower", 9}, {"csr", "x"}}));
  ASSERT_TRUE(device_->BatchUpdateSameParamFields(
      ctx_, {DeviceType::kAnchor, {}, "AnchorParam", {{"txPower", 1}}}));
  EXPECT_EQ(StoredParam("a1", "AnchorParam")["txPower"], 1);
  EXPECT_EQ(StoredParam("a2", "AnchorParam")["txPower"], 1);
  EXPECT_EQ(StoredParam("a2", "AnchorParam")["csr"], "x");
  // The search by type did not return "t1", so it gets neither a row nor a queue member.
  EXPECT_EQ(ParamText("t1", "AnchorParam"), "<none>");
  EXPECT_EQ(ParamQueue().size(), 2u);

  // Uids that match no device: nothing.
  ASSERT_TRUE(device_->BatchUpdateSameParamFields(
      ctx_, {DeviceType::kNone, {"zz"}, "AnchorParam", {{"txPower", 1}}}));
  EXPECT_EQ(ParamText("zz", "AnchorParam"), "<none>");
}

TEST_F(ParamSyncTest, EmptyListsSucceedAndChangeNothing) {
  AddDevice("a1", 4);
  // Checks both that the calls succeed and that they run no SQL. The batch writers return on their
  // empty lists, and the sweep returns once it finds nothing due, before its device search.
  EXPECT_TRUE(RunsNoStatement([&] {
    EXPECT_TRUE(device_->BatchUpdateParams(ctx_, {}));
    EXPECT_TRUE(
        device_->BatchUpdateSameParam(ctx_, {{}, "AnchorParam", {{"x", 1}}}));
    EXPECT_TRUE(device_->BatchUpdateParamFields(ctx_, {"AnchorParam", {}}));
    EXPECT_TRUE(device_->BatchUpdateSameParamFields(
        ctx_, {DeviceType::kNone, {}, "AnchorParam", {{"x", 1}}}));
    EXPECT_TRUE(device_->SyncParam(ctx_, {"a1", {}}));
    EXPECT_TRUE(device_->CheckParamSync(ctx_, {}));
  }));
  EXPECT_TRUE(ParamQueue().empty());
}

TEST_F(ParamSyncTest, DeleteSomeParams) {
  // No device is added first: this writer stores parameters without looking the uids up.
  ASSERT_TRUE(device_->BatchUpdateParams(ctx_, {{{"a1", "X", {{"k", 1}}},
                                                 {"a1", "Y", {{"k", 1}}},
                                                 {"a2", "X", {{"k", 1}}}}}));
  // Both uid and name must match, so one of the three rows goes. The type given has no effect,
  // because sDevice passes on only the uids and names.
  ASSERT_TRUE(
      device_->DeleteSomeParams(ctx_, {DeviceType::kTag, {"a1"}, {"X"}}));
  EXPECT_EQ(ParamText("a1", "X"), "<none>");
  EXPECT_NE(ParamText("a1", "Y"), "<none>");
  EXPECT_NE(ParamText("a2", "X"), "<none>");
  // An empty list deletes nothing.
  ASSERT_TRUE(device_->DeleteSomeParams(ctx_, {DeviceType::kNone, {"a1"}, {}}));
  // Still the two rows left by the first deletion; an empty name list does not stand for all
  // names.
  EXPECT_EQ(Scalar("SELECT count(*) FROM iot_device_param"), 2);
}

}  // namespace
}  // namespace vek::iot::device
