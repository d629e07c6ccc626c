/*
 * Checks the shadow operations of the device service against a temporary database, a cache and a
 * clock the tests move by hand. Most tests follow one path: a report or desired write queues a
 * member, WaitReports lets the worker store reports, Advance passes the due time, and a sweep
 * sends the document and queues it again or drops it. Due times are exclusive, so a wait is one
 * millisecond longer than the delay. Other tests make the cache, the database, the settings or the
 * sends fail to pin down the order of steps, or pass 40,000 uids at once.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/cache/adapter_memory.h"
#include "common/testing/log_capture.h"
#include "internal/iot/logic/device/sync_testing.h"
#include "internal/iot/logic/device/testing_store.h"

namespace vek::iot::device {
namespace {

using testing::SyncTest;

// The default for products that start with "M4". Its keys are those the simulated tag reports, so
// the merge in the sweep leaves the document as it is.
const Json kM4Default = {{"quietSleepDelay", 7},
                         {"revOpenInterval", 10},
                         {"wakeupSendCount", 0},
                         {"wakeupSendIntervalMs", 0}};
// Differs from the other default in its keys and its value, so a test can tell which setting was
// read.
const Json kM6ZDefault = {{"quietSleepDelay", 9}};

// Adds the two tag defaults to the shared fixture, and short forms for sweeping, reading the queue
// and reporting.
class ShadowSyncTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    config_->values[kTagDefaultDeviceParamKey] = kM4Default;
    config_->values[kM6ZTagDefaultDeviceParamKey] = kM6ZDefault;
  }
  Status Sweep() { return device_->CheckShadowSync(ctx_, {}); }
  // Maps each queued member to its due time in milliseconds, ordered by member, so whole queues
  // can be compared.
  std::map<std::string, int64_t> ShadowQueue() { return Queue(kShadowSyncKey); }
  Status Report(const std::string& uid, DeviceType kind,
                const std::string& name, const Json& reported) {
    return device_->UpdateReported(ctx_, {uid, {kind, ""}, name, reported});
  }
  // The data of the one message of the one send, "" name when not so.
  std::pair<std::string, Json> OneSend() {
    // Taking the sends also clears them, so each call covers only what was sent since the last
    // one.
    auto sent = TakeSent();
    if (sent.size() != 1 || sent[0].messages.size() != 1) return {"", Json()};
    return {sent[0].messages[0].Name, sent[0].messages[0].Data};
  }
};

// Runs the merge without a service. The first two cases share their documents and differ only in
// when the report came: after the start the unreported "a" goes, before it "a" stays. Both are
// changed, because "c" is adopted either way.
TEST(CompatiblePropsTest, ReportedKeysWithDesiredValues) {
  const struct {
    const char* desired;
    const char* reported;
    bool after_start;
    const char* merged;
    bool changed;
  } cases[] = {
      {R"({"a":1,"b":2})", R"({"b":3,"c":4})", true, R"({"b":2,"c":4})", true},
      {R"({"a":1,"b":2})", R"({"b":3,"c":4})", false, R"({"a":1,"b":2,"c":4})",
       true},
      {R"({"a":1})", R"({"a":2})", true, R"({"a":1})", false},
      {R"({"a":1})", R"({"a":2})", false, R"({"a":1})", false},
      {R"({"a":1,"b":1})", R"({"a":2})", false, R"({"a":1,"b":1})", false},
      {"null", R"({"a":2})", true, R"({"a":2})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.desired) + " " + c.reported);
    CompatibleResult r = CompatibleProps(
        Json::parse(c.desired), Json::parse(c.reported), c.after_start);
    EXPECT_EQ(r.merged, Json::parse(c.merged));
    EXPECT_EQ(r.changed, c.changed);
  }
}

// Follows a tag from its first report, with quietSleepDelay 3 where the default wants 7, through
// repeated writes until it reports the default itself.
TEST_F(ShadowSyncTest, TagDeviceParamIsWrittenUntilTheTagReportsIt) {
  AddDevice("t1", 5, "", "M4-01");
  SetOnline("t1");
  const Json first = {{"quietSleepDelay", 3},
                      {"revOpenInterval", 10},
                      {"wakeupSendCount", 0},
                      {"wakeupSendIntervalMs", 0}};
  ASSERT_TRUE(Report("t1", DeviceType::kTag, "TagDeviceParam", first));
  EXPECT_EQ(
      ShadowQueue(),
      (std::map<std::string, int64_t>{{"t1_TagDeviceParam", Now() + 1000}}));
  WaitReports();
  // The report carried no desired document; this one comes from the setting for "M4" products and
  // was stored along with the report.
  EXPECT_EQ(
      ShadowText("desired", "t1", "TagDeviceParam"),
      R"({"quietSleepDelay":7,"revOpenInterval":10,"wakeupSendCount":0,"wakeupSendIntervalMs":0})");
  EXPECT_EQ(Json::parse(ShadowText("reported", "t1", "TagDeviceParam")), first);

  Advance(1001);
  ASSERT_TRUE(Sweep());
  EXPECT_EQ(OneSend(),
            (std::pair<std::string, Json>{"WriteTagDeviceParam", kM4Default}));
  // A direct tag: again every 5 s.
  EXPECT_EQ(ShadowQueue()["t1_TagDeviceParam"], Now() + 5000);
  // 4998 ms after the send the member is still 2 ms short of its due time, so this sweep has
  // nothing to do.
  Advance(4998);
  ASSERT_TRUE(Sweep());
  EXPECT_TRUE(TakeSent().empty());

  // A second report keeps the stored desired, whatever the setting says now.
  config_->values[kTagDefaultDeviceParamKey] = Json{{"quietSleepDelay", 8}};
  Json second = first;
  second["quietSleepDelay"] = 4;
  // The member is already queued, so this report leaves its due time alone; a fresh one would be
  // due only 1000 ms from here, and the sweep 3 ms later would send nothing.
  ASSERT_TRUE(Report("t1", DeviceType::kTag, "TagDeviceParam", second));
  WaitReports();
  EXPECT_EQ(Json::parse(ShadowText("desired", "t1", "TagDeviceParam")),
            kM4Default);
  EXPECT_EQ(Json::parse(ShadowText("reported", "t1", "TagDeviceParam")),
            second);
  // 4998 + 3 makes 5001 ms since the last send, one past the 5000 ms delay.
  Advance(3);  // due times are exclusive
  ASSERT_TRUE(Sweep());
  EXPECT_EQ(OneSend().first, "WriteTagDeviceParam");

  // The report that matches ends the writing.
  ASSERT_TRUE(Report("t1", DeviceType::kTag, "TagDeviceParam", kM4Default));
  WaitReports();
  // The member is still queued from the last send. The sweep now finds the shadow in step, so it
  // sends nothing and removes the member.
  Advance(5001);
  ASSERT_TRUE(Sweep());
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_TRUE(ShadowQueue().empty());
}

// "X" starts with neither known prefix and gets the same default as "M6Z", which shows that only
// "M4" is tested for.
TEST_F(ShadowSyncTest, DefaultDesiredByProduct) {
  const struct {
    const char* product;
    Json want;
  } cases[] = {{"M4-01", kM4Default}, {"M6Z", kM6ZDefault}, {"X", kM6ZDefault}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    const std::string uid = "t" + std::to_string(i++);
    AddDevice(uid, 5, "", c.product);
    ASSERT_TRUE(Report(uid, DeviceType::kTag, "TagDeviceParam", {{"a", 1}}));
    WaitReports();
    EXPECT_EQ(Json::parse(ShadowText("desired", uid, "TagDeviceParam")),
              c.want);
  }
  // Other kinds and names have no default.
  AddDevice("a1", 4);
  ASSERT_TRUE(Report("a1", DeviceType::kAnchor, "TagDeviceParam", {{"a", 1}}));
  // t0 is the "M4-01" tag from the loop, so only the shadow's name keeps the default away here.
  ASSERT_TRUE(Report("t0", DeviceType::kTag, "NetParam", {{"a", 1}}));
  WaitReports();
  EXPECT_EQ(ShadowText("desired", "a1", "TagDeviceParam"), "");
  EXPECT_EQ(ShadowText("desired", "t0", "NetParam"), "");
}

// The default is looked up before anything else, so an error there must leave the queue, the
// worker and the table untouched.
TEST_F(ShadowSyncTest, TagWithoutProductCannotReport) {
  AddDevice("t1", 5);
  Status s = Report("t1", DeviceType::kTag, "TagDeviceParam", {{"a", 1}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kOperationFailed);
  EXPECT_EQ(s.error().message, "device t1 has no product");
  // Nothing waits in the worker either, so the empty table below is not just a matter of timing.
  EXPECT_EQ(device_->report_writer().Pending(), 0u);
  WaitReports();
  EXPECT_TRUE(ShadowQueue().empty());
  EXPECT_EQ(Scalar("SELECT count(*) FROM iot_device_shadow"), 0);

  // A settings failure is returned the same way.
  Exec("UPDATE iot_device SET product = 'M4' WHERE uid = 't1'");
  // The tag has a product by now, so the call gets past that check and fails at reading the
  // setting.
  config_->fail_reads = true;
  s = Report("t1", DeviceType::kTag, "TagDeviceParam", {{"a", 1}});
  config_->fail_reads = false;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kInternalError);
  EXPECT_TRUE(ShadowQueue().empty());
}

// Covers the conditions in UpdateReported: a member is added only when absent, an empty report is
// queued but not stored, and "GatewayAddress" is stored but not queued.
TEST_F(ShadowSyncTest, ReportsQueueOnlyWhenAbsentAndStoreOnlyMembers) {
  AddDevice("a1", 4);
  const int64_t t0 = Now();
  ASSERT_TRUE(Report("a1", DeviceType::kAnchor, "NetParam", {{"ip", 1}}));
  // The second report comes at t0 + 500; had it reset the due time, the member would be due at t0
  // + 1500.
  Advance(500);
  ASSERT_TRUE(Report("a1", DeviceType::kAnchor, "NetParam", {{"ip", 2}}));
  EXPECT_EQ(ShadowQueue()["a1_NetParam"], t0 + 1000) << "keeps its due time";
  // No members: queued, nothing stored.
  ASSERT_TRUE(Report("a1", DeviceType::kAnchor, "Empty", Json::object()));
  EXPECT_EQ(ShadowQueue().count("a1_Empty"), 1u);
  // "GatewayAddress" is stored but never queued by a report.
  ASSERT_TRUE(Report("a1", DeviceType::kAnchor, "GatewayAddress", {{"h", 1}}));
  EXPECT_EQ(ShadowQueue().count("a1_GatewayAddress"), 0u);
  WaitReports();
  EXPECT_EQ(ShadowText("reported", "a1", "NetParam"), R"({"ip":2})");
  // The row carries the time of the second report, in whole seconds.
  EXPECT_EQ(Scalar("SELECT reported_time FROM iot_device_shadow WHERE name = "
                   "'NetParam'"),
            (t0 + 500) / 1000);
  EXPECT_EQ(ShadowText("reported", "a1", "Empty"), "<none>");
  EXPECT_EQ(ShadowText("reported", "a1", "GatewayAddress"), R"({"h":1})");
}

// The counterpart to reports of this name: an explicit desired write does queue it, and the sweep
// sends it like any other shadow.
TEST_F(ShadowSyncTest, DesiredGatewayAddressIsQueuedAndSent) {
  AddDevice("a1", 4);
  SetOnline("a1");
  ASSERT_TRUE(
      device_->UpdateDesired(ctx_, {"a1", "GatewayAddress", {{"h", 2}}}));
  EXPECT_EQ(ShadowQueue().count("a1_GatewayAddress"), 1u);
  Advance(1001);
  ASSERT_TRUE(Sweep());
  EXPECT_EQ(OneSend(),
            (std::pair<std::string, Json>{"WriteGatewayAddress", {{"h", 2}}}));
}

// One device for each result of NextDue after a successful send: direct anchor, direct tag, a
// device reached indirectly, and one of kind 0 whose node type asks for no repeat.
TEST_F(ShadowSyncTest, RequeueDelayByHowTheDeviceIsReached) {
  const struct {
    const char* uid;
    int kind;
    int64_t delay;  // 0: not queued again
  } cases[] = {
      {"a1", 4, 3000}, {"t1", 5, 5000}, {"b1", 2, 10'000}, {"n1", 0, 0}};
  for (const auto& c : cases) {
    AddDevice(c.uid, c.kind);
    SetOnline(c.uid);
    ASSERT_TRUE(device_->UpdateDesired(ctx_, {c.uid, "NetParam", {{"ip", 1}}}));
  }
  Advance(1001);
  ASSERT_TRUE(Sweep());
  // All four are sent, n1 included; a delay of 0 only stops the repeat.
  EXPECT_EQ(TakeSent().size(), 4u);
  auto q = ShadowQueue();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    const std::string member = std::string(c.uid) + "_NetParam";
    if (c.delay == 0) {
      EXPECT_EQ(q.count(member), 0u);
    } else {
      EXPECT_EQ(q[member], Now() + c.delay);
    }
  }
}

// Two of three sends fail. The one between them must still go out, both failures must appear in
// the error, and the queue must be updated although the sweep returns an error.
TEST_F(ShadowSyncTest, FailedSendsAreRetriedAfterOneSecondAndReported) {
  for (const char* uid : {"b1", "b2", "b3"}) {
    AddDevice(uid, 2);
    SetOnline(uid);
    ASSERT_TRUE(device_->UpdateDesired(ctx_, {uid, "NetParam", {{"ip", 1}}}));
  }
  send_fail_ = {"b1", "b3"};
  Advance(1001);
  Status s = Sweep();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kInternalError);
  EXPECT_EQ(
      s.error().message,
      "uid b1, name NetParam, err = boom|uid b3, name NetParam, err = boom");
  auto q = ShadowQueue();
  // The failed sends come back after one second, not after the 10 seconds these devices otherwise
  // get.
  EXPECT_EQ(q["b1_NetParam"], Now() + 1000);
  EXPECT_EQ(q["b2_NetParam"], Now() + 10'000);
  EXPECT_EQ(q["b3_NetParam"], Now() + 1000);
  // Throws away the first sweep's sends, so the count below belongs to the second alone.
  TakeSent();

  send_fail_.clear();
  Advance(1001);
  ASSERT_TRUE(Sweep());
  // Only b1 and b3 are due again; b2 still has almost nine seconds to wait.
  EXPECT_EQ(TakeSent().size(), 2u);
  EXPECT_EQ(ShadowQueue()["b1_NetParam"], Now() + 10'000);
}

// Both members are due but for different reasons neither is sent: a1 is offline, and a2 already
// reports what is desired.
TEST_F(ShadowSyncTest, OfflineOrCleanShadowsAreDropped) {
  AddDevice("a1", 4);  // offline
  AddDevice("a2", 4);
  SetOnline("a2");
  ASSERT_TRUE(device_->UpdateDesired(ctx_, {"a1", "NetParam", {{"ip", 1}}}));
  // Written straight to the database, which stores the report without queuing a member or waiting
  // for the worker.
  ASSERT_TRUE(rdbms_->UpdateDeviceReported(
      ctx_, {{"a2", "NetParam", {{"ip", 1}}, Json(), 5}}));
  // The writers queue without comparing, so this member is in the queue although desired equals
  // the report; it is left to the sweep to notice.
  ASSERT_TRUE(device_->UpdateDesired(ctx_, {"a2", "NetParam", {{"ip", 1}}}));
  Advance(1001);
  ASSERT_TRUE(Sweep());
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_TRUE(ShadowQueue().empty());
}

// Runs the merge through the sweep and checks that the document sent is also the one stored.
TEST_F(ShadowSyncTest, SweepMergesTheReportIntoDesired) {
  // The start time lies between 500 and 2000, so these two values put a report before or after it.
  // The "null report" case would end as an empty document if the sweep merged it. "same keys"
  // differs only in values, so the desired document goes out unchanged.
  const struct {
    const char* name;
    const char* reported;   // stored text
    int64_t reported_time;  // the server started at start_
    const char* want;       // sent and stored
  } cases[] = {
      {"after the start", R"({"b":3,"c":4})", 2000, R"({"b":2,"c":4})"},
      {"before the start", R"({"b":3,"c":4})", 500, R"({"a":1,"b":2,"c":4})"},
      {"null report", "null", 2000, R"({"a":1,"b":2})"},
      {"same keys", R"({"a":5,"b":5})", 2000, R"({"a":1,"b":2})"},
  };
  AddDevice("a1", 4);
  SetOnline("a1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty table and queue: the row is inserted anew, and the previous sweep
    // left the member queued for a later time.
    Exec("DELETE FROM iot_device_shadow");
    (void)(*cache_)->Remove(ctx_, {kShadowSyncKey});
    // Plain SQL puts in the exact stored text, "null" included, and a chosen report time.
    Exec(
        "INSERT INTO iot_device_shadow (uid, name, reported, desired, "
        "reported_time) VALUES ('a1', 'NetParam', ?, '{\"a\":1,\"b\":2}', ?)",
        {std::string(c.reported), c.reported_time});
    ASSERT_TRUE(device_->FireShadowSync(ctx_, {"a1"}));
    // FireShadowSync makes the member due at the present millisecond, and due times are exclusive,
    // so the clock has to move by one.
    Advance(1);
    ASSERT_TRUE(Sweep());
    auto [name, data] = OneSend();
    EXPECT_EQ(name, "WriteNetParam");
    EXPECT_EQ(data, Json::parse(c.want));
    // Compares text, not parsed documents, so the expected strings list their keys in sorted order
    // and without spaces.
    EXPECT_EQ(ShadowText("desired", "a1", "NetParam"), c.want);
  }
}

// Only the dirty "NetParam" may be queued: "GatewayAddress" is dirty but left out by name, and
// "Clean" has no desired document to differ from. No device row is added, as the call reads
// shadows alone.
TEST_F(ShadowSyncTest, FireShadowSyncMakesDirtyShadowsDueNow) {
  ASSERT_TRUE(rdbms_->UpdateDeviceDesired(ctx_, "a1", "NetParam", {{"ip", 1}}));
  ASSERT_TRUE(
      rdbms_->UpdateDeviceDesired(ctx_, "a1", "GatewayAddress", {{"h", 1}}));
  ASSERT_TRUE(rdbms_->UpdateDeviceReported(
      ctx_, {{"a1", "Clean", {{"x", 1}}, Json(), 5}}));
  ASSERT_TRUE(device_->FireShadowSync(ctx_, {"a1"}));
  EXPECT_EQ(ShadowQueue(),
            (std::map<std::string, int64_t>{{"a1_NetParam", Now()}}));
}

// Checks for each desired writer that it queues before it writes: when queuing fails the table
// must stay empty, and when it works the members are due in 1000 ms and the rows are stored.
TEST_F(ShadowSyncTest, DesiredWritersQueueFirst) {
  auto store = std::make_shared<testing::RecordingStore>(
      cache::AdapterMemory::Create(clock_, false));
  // The service is started again on the recording store, so that its cache calls can be made to
  // fail.
  Restart(store);
  AddDevice("a1", 4);
  AddDevice("a2", 4);
  const Json doc = {{"x", 1}};
  const struct {
    const char* name;
    std::function<Status()> write;
    std::vector<std::string> members;
  } writes[] = {
      {"UpdateDesired",
       [&] {
         return device_->UpdateDesired(ctx_, {"a1", "N", doc});
       },
       {"a1_N"}},
      {"UpdateDesiredFields",
       [&] {
         return device_->UpdateDesiredFields(ctx_, {"a1", "N", doc});
       },
       {"a1_N"}},
      {"BatchUpdateDesiredFields",
       [&] {
         return device_->BatchUpdateDesiredFields(
             ctx_, {"N", {{"a1", doc}, {"a2", doc}}});
       },
       {"a1_N", "a2_N"}},
      {"BatchUpdateSameDesiredFields",
       [&] {
         // With no uids the type alone selects the devices, here both anchors.
         return device_->BatchUpdateSameDesiredFields(
             ctx_, {DeviceType::kAnchor, {}, "N", doc});
       },
       {"a1_N", "a2_N"}},
      {"BatchUpdateSameDesired",
       [&] {
         return device_->BatchUpdateSameDesired(ctx_, {{"a1", "a2"}, "N", doc});
       },
       {"a1_N", "a2_N"}},
      {"BatchUpdateDesires",
       [&] {
         // This writer takes whole records, so one call can carry different names for different
         // devices.
         return device_->BatchUpdateDesires(
             ctx_, {{{"a1", "N", Json(), doc, 0}, {"a2", "M", Json(), doc, 0}},
                    true});
       },
       {"a1_N", "a2_M"}},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    Exec("DELETE FROM iot_device_shadow");
    (void)(*cache_)->Remove(ctx_, {kShadowSyncKey});
    // Only adding to the sorted set fails, which is the call that queues the members; the database
    // itself would accept the write.
    store->Fail({"ZAdd"});
    Status s = w.write();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "store down");
    EXPECT_EQ(Scalar("SELECT count(*) FROM iot_device_shadow"), 0);

    store->Fail({});
    // The same call now succeeds, so the failure above came from the queue and not from the input.
    ASSERT_TRUE(w.write());
    auto q = ShadowQueue();
    std::vector<std::string> members;
    for (const auto& [m, score] : q) {
      members.push_back(m);
      EXPECT_EQ(score, Now() + 1000);
    }
    // The queue is read in member order, so the expected lists must be sorted as well.
    EXPECT_EQ(members, w.members);
    EXPECT_EQ(Scalar("SELECT count(*) FROM iot_device_shadow WHERE desired = "
                     "'{\"x\":1}'"),
              static_cast<int64_t>(w.members.size()));
  }
  // Nothing to write: nothing queued or stored.
  EXPECT_TRUE(RunsNoStatement([&] {
    // Each of these four returns before it touches the queue or the database, the last because it
    // has neither uids nor a type.
    EXPECT_TRUE(device_->BatchUpdateDesires(ctx_, {{}, false}));
    EXPECT_TRUE(device_->BatchUpdateSameDesired(ctx_, {{}, "N", doc}));
    EXPECT_TRUE(device_->BatchUpdateDesiredFields(ctx_, {"N", {}}));
    EXPECT_TRUE(device_->BatchUpdateSameDesiredFields(
        ctx_, {DeviceType::kNone, {}, "N", doc}));
  }));
}

// Deletes by uid and name together: the other shadow of the same device has to remain.
TEST_F(ShadowSyncTest, DeleteSomeShadows) {
  ASSERT_TRUE(rdbms_->UpdateDeviceDesired(ctx_, "a1", "N", {{"ip", 1}}));
  ASSERT_TRUE(rdbms_->UpdateDeviceDesired(ctx_, "a1", "M", {{"ip", 1}}));
  ASSERT_TRUE(device_->DeleteSomeShadows(ctx_, {{"a1"}, {"N"}}));
  EXPECT_EQ(ShadowText("desired", "a1", "N"), "<none>");
  EXPECT_NE(ShadowText("desired", "a1", "M"), "<none>");
}

// Ten anchors, of which a0 to a2 have a desired "NetParam" they have not reported. The total
// counts the devices found, not the shadow rows.
TEST_F(ShadowSyncTest, QuerySyncProgressCountsDevicesFound) {
  for (int i = 0; i < 10; ++i) {
    const std::string uid = "a" + std::to_string(i);
    AddDevice(uid, 4);
    if (i < 3) {
      ASSERT_TRUE(
          rdbms_->UpdateDeviceDesired(ctx_, uid, "NetParam", {{"ip", i}}));
    }
  }
  // Dirty under another name, so a5 counts only in the query without a name, which gives 4 instead
  // of 3.
  ASSERT_TRUE(rdbms_->UpdateDeviceDesired(ctx_, "a5", "Other", {{"ip", 1}}));
  AddDevice("t1", 5);
  // The tag is dirty under the right name but has the wrong type, so neither figure may include
  // it.
  ASSERT_TRUE(rdbms_->UpdateDeviceDesired(ctx_, "t1", "NetParam", {{"ip", 1}}));

  auto r =
      device_->QuerySyncProgress(ctx_, {DeviceType::kAnchor, {}, "NetParam"});
  ASSERT_TRUE(r);
  std::set<std::string> uids(r->UnSyncedUids.begin(), r->UnSyncedUids.end());
  EXPECT_EQ(uids, (std::set<std::string>{"a0", "a1", "a2"}));
  // The set above would hide a uid listed twice; the size of the list does not.
  EXPECT_EQ(r->UnSyncedUids.size(), 3u);
  EXPECT_EQ(r->TotalCount, 10);

  // Every name, distinct uids.
  r = device_->QuerySyncProgress(ctx_, {DeviceType::kAnchor, {}, ""});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->UnSyncedUids.size(), 4u);
  // Nobody found.
  r = device_->QuerySyncProgress(ctx_, {DeviceType::kBeacon, {}, "NetParam"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->UnSyncedUids.empty());
  EXPECT_EQ(r->TotalCount, 0);
}

// When a sent shadow cannot be queued again, the sweep must stop before it removes the due
// members, or the device would not be written to any more.
TEST_F(ShadowSyncTest, RequeueFailureEndsTheSweep) {
  auto store = std::make_shared<testing::RecordingStore>(
      cache::AdapterMemory::Create(clock_, false));
  Restart(store);
  AddDevice("a1", 4);
  SetOnline("a1");
  ASSERT_TRUE(device_->UpdateDesired(ctx_, {"a1", "NetParam", {{"ip", 1}}}));
  Advance(1001);
  // Set only now, because UpdateDesired above needs the same call to queue the member.
  store->Fail({"ZAdd"});
  Status s = Sweep();
  store->Fail({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "store down");
  // The removal was not reached, so the old entry is still there and due; the next sweep sends the
  // document once more.
  EXPECT_EQ(store->Calls("ZRemRangeByScore"), 0);
  EXPECT_EQ(ShadowQueue().count("a1_NetParam"), 1u) << "due for the next sweep";
}

// A refused import queued its members before its write failed (the order
// the writers keep): the sweep drops what names nothing stored, with one
// WARN line, and goes on writing the shadow of a real device.
TEST_F(ShadowSyncTest, ARefusedImportLeavesSyncWorkingForAnotherDevice) {
  AddDevice("a1", 4);
  SetOnline("a1");
  ASSERT_TRUE(device_->UpdateDesired(ctx_, {"a1", "NetParam", {{"ip", 1}}}));
  std::map<std::string, Json> fields;
  for (int i = 0; i < 40000; ++i) {
    // Twelve hex digits padded with zeros, from 000000b00000 upwards, so their sorted order is
    // their numeric order and the log line below can name the first five.
    fields[fmt::format("{:012x}", 0xb00000 + i)] = Json{{"ip", "10.0.0.1"}};
  }
  // The fault hits the insert, which comes after the members were queued. That leaves the 40,000
  // of the import plus the one of a1, 40,001 in all.
  conn_->InjectFault({1, "INSERT INTO", Code::kDbOperationError});
  Status refused =
      device_->BatchUpdateDesiredFields(ctx_, {"NetParam", fields});
  conn_->InjectFault({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::kDbOperationError);
  ASSERT_EQ(ShadowQueue().size(), 40001u);

  Advance(1001);
  ::vek::testing::ScopedLogCapture log(spdlog::level::warn);
  // Orphans are only logged, so the sweep still succeeds.
  ASSERT_TRUE(Sweep());
  EXPECT_EQ(OneSend(),
            (std::pair<std::string, Json>{"WriteNetParam", {{"ip", 1}}}));
  EXPECT_EQ(ShadowQueue(),
            (std::map<std::string, int64_t>{{"a1_NetParam", Now() + 3000}}));
  // The line gives the full count but lists only the first five members, which keeps it short for
  // an import of any size.
  EXPECT_TRUE(log.HasLine(
      "warning CheckShadowSync drops 40000 queued members whose device or "
      "shadow is not stored: [000000b00000_NetParam 000000b00001_NetParam "
      "000000b00002_NetParam 000000b00003_NetParam 000000b00004_NetParam "
      "...]"))
      << log.Text();
}

// What the sweep drops without a word (offline devices, clean shadows) and
// what it names (devices or shadows that are not stored).
TEST_F(ShadowSyncTest, QueuedMembersOfNothingStoredAreNamed) {
  AddDevice("a1", 4);  // offline
  AddDevice("a2", 4);
  SetOnline("a2");
  ASSERT_TRUE(rdbms_->UpdateDeviceReported(
      ctx_, {{"a2", "Clean", {{"ip", 1}}, Json(), 5}}));
  // The desired document equals the report stored above, so a2_Clean is a stored shadow in step.
  ASSERT_TRUE(device_->UpdateDesired(ctx_, {"a2", "Clean", {{"ip", 1}}}));
  const std::vector<std::string> queued = {"a1_NetParam", "a2_Clean",
                                           "a2_Missing", "zz_NetParam"};
  // Queued by hand, because the writers would also store a row and "a2_Missing" and "zz_NetParam"
  // must have none.
  ASSERT_TRUE(
      ZAddAll(ctx_, *cache_, kShadowSyncKey, nullptr, queued, Now() + 1000));
  Advance(1001);
  ::vek::testing::ScopedLogCapture log(spdlog::level::warn);
  ASSERT_TRUE(Sweep());
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_TRUE(ShadowQueue().empty());
  // a2_Missing has a device but no such shadow, and zz has no device. a1_NetParam has no shadow
  // row either but is not named, since for an offline device only the device row is checked.
  EXPECT_EQ(log.Text(),
            "warning CheckShadowSync drops 2 queued members whose device or "
            "shadow is not stored: [a2_Missing zz_NetParam]\n");
}

// Batches far beyond SQLite's variable limit: each writer and reader of
// shadows handles 40,000 uids of stored devices in one call.
TEST_F(ShadowSyncTest, BatchesOf40000Uids) {
  constexpr int kCount = 40000;
  std::vector<std::string> uids;
  std::vector<db::Fields> rows;
  for (int i = 0; i < kCount; ++i) {
    uids.push_back(fmt::format("{:012x}", 0xa00000 + i));
    rows.push_back({{"uid", uids.back()}, {"type", int64_t{4}}});
  }
  // The devices must be stored: the first writer works on the devices its search finds, and the
  // sweep would otherwise name all 40,000 as missing.
  ASSERT_TRUE(daos_->device.Ctx(ctx_).InsertIgnoreMany(rows));
  const Json fields = {{"ip", "10.0.0.2"}};
  const struct {
    const char* what;
    std::function<Status()> run;
  } writers[] = {
      {"BatchUpdateSameDesiredFields",
       [&] {
         // Without a type the uids alone select the devices, so the whole list goes through the
         // search and then the write.
         return device_->BatchUpdateSameDesiredFields(
             ctx_, {DeviceType::kNone, uids, "NetParam", fields});
       }},
      {"BatchUpdateDesiredFields",
       [&] {
         std::map<std::string, Json> by_uid;
         for (const auto& u : uids) by_uid[u] = fields;
         // The rows exist from the first writer, so this one updates them and the count stays at
         // 40,000.
         return device_->BatchUpdateDesiredFields(ctx_, {"NetParam", by_uid});
       }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.what);
    Status s = w.run();
    ASSERT_TRUE(s) << s.error().ToString();
    EXPECT_EQ(Scalar("SELECT count(*) FROM iot_device_shadow WHERE "
                     "name = 'NetParam' AND desired <> ''"),
              kCount);
  }
  auto progress =
      device_->QuerySyncProgress(ctx_, {DeviceType::kNone, uids, "NetParam"});
  ASSERT_TRUE(progress) << progress.error().ToString();
  EXPECT_EQ(progress->TotalCount, kCount);
  // None of the devices has reported, so every one of them is out of step.
  EXPECT_EQ(progress->UnSyncedUids.size(), static_cast<size_t>(kCount));
  auto shadows = device_->QuerySomeShadows(ctx_, {uids, {"NetParam"}});
  ASSERT_TRUE(shadows) << shadows.error().ToString();
  EXPECT_EQ(shadows->Records.size(), static_cast<size_t>(kCount));

  // Every one queued; none online, so the sweep drops them all quietly.
  EXPECT_EQ(ShadowQueue().size(), static_cast<size_t>(kCount));
  Advance(1001);
  ::vek::testing::ScopedLogCapture log(spdlog::level::warn);
  // With no device online, the sweep checks all 40,000 uids for a device row in one look-up; all
  // are stored, so there is nothing to warn about.
  ASSERT_TRUE(Sweep());
  EXPECT_TRUE(ShadowQueue().empty());
  EXPECT_EQ(log.Text(), "");

  ASSERT_TRUE(device_->DeleteSomeShadows(ctx_, {uids, {"NetParam"}}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM iot_device_shadow"), 0);
}

}  // namespace
}  // namespace vek::iot::device
