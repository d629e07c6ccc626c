/*
 * Drives the registry operations of the device service from outside and checks what they leave in
 * the tables and the cache. A test puts rows in place with Register or plain SQL, calls the
 * service, then reads the result back through SQL or by cache key; Number and Key give -1 when the
 * row or the key is absent. Expiry depends on the fixture's clock, so tests step over it with
 * Advance instead of waiting. Injected faults make a chosen statement fail, and RunsNoStatement
 * shows that an answer came from a cache.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/testing/log_capture.h"
#include "internal/iot/logic/device/testing_device.h"

namespace vek::iot::device {
namespace {

using namespace std::chrono_literals;
using testing::DeviceServiceTest;

constexpr char kA[] = "a1b2c3d4e5f6";
constexpr char kB[] = "b1b2c3d4e5f6";
constexpr char kC[] = "c1b2c3d4e5f6";

// Replaces the status service through ScopedOverride to reach the paths without a start time: Load
// then fails, while UpdateOnline goes on with the time it was given.
class FailingStatus : public IStatus {
 public:
  Result<system::LoadStartTimeOutput> LoadStartTime(const Context&) override {
    return Error(Code::kOperationFailed, "", "start time unknown");
  }
};

// Spells out the key format of the service, so a prefix changed there must be changed here too.
std::string RegKey(const std::string& uid) {
  return "iot_device_register_" + uid;
}

// Every operation sDevice does not build yet answers 58.
TEST_F(DeviceServiceTest, OperationsNotBuiltAnswerNotImplemented) {
  // An operation that gains an implementation must be added here, or the walk below still expects
  // kNotImplemented from it.
  const std::set<std::string> built = {
      "AddLog", "AddTask", "AssignNumber", "AsyncBatchInvokeService",
      "AsyncInvokeService", "BatchInvokeService", "BatchRegisterDevice",
      "CheckOnline", "CheckTasks", "DeleteAndAddLinks", "DeleteDevice",
      "DeleteDeviceByOldSid", "DeleteExpiredLog", "DeleteLinks", "Heartbeat",
      "Init", "InvokeService", "Load", "LoadCacheData", "LoadCacheSid",
      "LoadCacheUidBySid", "LoadHeartbeat", "LoadOrAssignDeviceSid",
      "LoadSidGroup", "QueryBySid", "QueryCacheUidBySid", "LoadCacheSomeStatus",
      "LoadDeviceModel", "LoadDeviceNameAndUserData", "LoadDeviceNodeType",
      "LoadDeviceProduct", "LoadGatewayStatus", "LoadSomeParams",
      "LoadSomeShadows", "LoadSomeStatus", "MulticastDeviceService", "Query",
      "QueryLinks", "QueryProduct", "QuerySomeParams", "QuerySomeShadows",
      "RegisterDevice", "Search", "SearchLog", "SearchSomeStatus", "Statistic",
      "Update", "UpdateGatewayStatus", "UpdateLinksForDevice", "UpdateOnline",
      "UpdateStatus", "UpsetLinks",
      // parameter and shadow sync
      "BatchUpdateDesiredFields", "BatchUpdateDesires",
      "BatchUpdateParamFields", "BatchUpdateParams", "BatchUpdateSameDesired",
      "BatchUpdateSameDesiredFields", "BatchUpdateSameParam",
      "BatchUpdateSameParamFields", "CheckParamSync", "CheckShadowSync",
      "DeleteSomeParams", "DeleteSomeShadows", "FireShadowSync",
      "QuerySyncProgress", "SyncParam", "UpdateDesired", "UpdateDesiredFields",
      "UpdateParam", "UpdateParamFields", "UpdateReported"};

  IDevice& device = *device_;
  // Counts the operations really called. Together with built it must reach 84: a misspelt name in
  // built leaves the real operation in the walk, which makes the sum 85.
  size_t walked = 0;
#define VEK_WALK(Op, In, Out)                         \
  if (!built.contains(#Op)) {                         \
    SCOPED_TRACE(#Op);                                \
    ++walked;                                         \
    auto r = device.Op(ctx_, model::In{});            \
    ASSERT_FALSE(r.has_value());                      \
    EXPECT_EQ(r.error().code, Code::kNotImplemented); \
  }
  VEK_IDEVICE_OPERATIONS(VEK_WALK)
#undef VEK_WALK
#define VEK_WALK_OUT(Op, In, Out)                     \
  if (!built.contains(#Op)) {                         \
    SCOPED_TRACE(#Op);                                \
    ++walked;                                         \
    model::Out out;                                   \
    Status r = device.Op(ctx_, model::In{}, out);     \
    ASSERT_FALSE(r);                                  \
    EXPECT_EQ(r.error().code, Code::kNotImplemented); \
  }
  VEK_IDEVICE_OUT_OPERATIONS(VEK_WALK_OUT)
#undef VEK_WALK_OUT
  EXPECT_EQ(walked + built.size(), 84u);
}

// ---- registration ----

TEST_F(DeviceServiceTest, FirstPacketWritesTheRowAndNumbersTheAnchor) {
  // One call leaves a row of kind 4, a key at 2 and number 1. The name joins the kind's letter and
  // the number, so it reads A1.
  ASSERT_TRUE(Register(kA, DeviceType::kAnchor));
  EXPECT_EQ(Scalar("SELECT type FROM iot_device WHERE uid = ?", {kA}), 4);
  EXPECT_EQ(Key(RegKey(kA)), 2);
  EXPECT_EQ(Number(kA), 1);
  auto name = device_->LoadDeviceNameAndUserData(ctx_, {kA});
  ASSERT_TRUE(name);
  EXPECT_EQ(name->Name, "A1");

  // Registered: a later packet reads the store only.
  clock_.Advance(10ms);
  EXPECT_TRUE(
      RunsNoStatement([&] { EXPECT_TRUE(Register(kA, DeviceType::kAnchor)); }));
}

TEST_F(DeviceServiceTest, RegistrationUnderWayGivesGetLockFailed) {
  // Sets the key to 1 by hand, as a caller that is still writing would have left it.
  ASSERT_TRUE((*cache_)->Set(ctx_, RegKey(kA), 1, 1s));
  Status r = Register(kA, DeviceType::kAnchor);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kGetLockFailed);
  EXPECT_EQ(r.error().code, Code::kInternalError);
  // No row (-1): the refused caller must not have reached the insert.
  EXPECT_EQ(Number(kA), -1);
}

TEST_F(DeviceServiceTest, FailedWriteLeavesTheKeyToExpire) {
  // Fails one INSERT. The fault is not cleared, yet the registration after the expiry succeeds, so
  // it fires once.
  conn_->InjectFault({1, "INSERT", Code::kDbOperationError});
  Status r = Register(kA, DeviceType::kAnchor);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kDbOperationError);
  // Within the second the key still says "under way".
  r = Register(kA, DeviceType::kAnchor);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kGetLockFailed);

  // One millisecond past the one-second lock, after which the key is gone and can be taken again.
  clock_.Advance(1001ms);
  ASSERT_TRUE(Register(kA, DeviceType::kAnchor));
  EXPECT_EQ(Key(RegKey(kA)), 2);
  // Still 1: numbering comes after the row write, so the failed attempt used no number.
  EXPECT_EQ(Number(kA), 1);
}

TEST_F(DeviceServiceTest, SoftwareGatewayIsRegisteredWithoutNumber) {
  ASSERT_TRUE(Register("gateway", DeviceType::kSoftGateway));
  EXPECT_EQ(Key(RegKey("gateway")), 2);
  // Here 0 is a stored row without a number, as opposed to -1 for no row.
  EXPECT_EQ(Number("gateway"), 0);
}

TEST_F(DeviceServiceTest, BatchRegistersAndNumbersEveryAnchor) {
  ASSERT_TRUE(
      device_->BatchRegisterDevice(ctx_, {{{kA, DeviceType::kAnchor},
                                           {kB, DeviceType::kAnchor},
                                           {kC, DeviceType::kAnchor}}}));
  std::vector<int64_t> numbers;
  for (const char* uid : {kA, kB, kC}) {
    SCOPED_TRACE(uid);
    EXPECT_EQ(Key(RegKey(uid)), 2);
    numbers.push_back(Number(uid));
  }
  // Sorted because the test requires 1, 2 and 3 without a gap, not a certain order among the
  // anchors.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(
      RunsNoStatement([&] { EXPECT_TRUE(Register(kB, DeviceType::kAnchor)); }));
}

TEST_F(DeviceServiceTest, BatchWithOneKeyTakenWritesNothing) {
  // With this key taken the batch must stop, yet it still returns OK; the empty table is what
  // shows that nothing was written.
  ASSERT_TRUE((*cache_)->Set(ctx_, RegKey(kC), 1, 1s));
  ASSERT_TRUE(
      device_->BatchRegisterDevice(ctx_, {{{kA, DeviceType::kAnchor},
                                           {kB, DeviceType::kAnchor},
                                           {kC, DeviceType::kAnchor}}}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM iot_device"), 0);
  // The keys taken before the stop expire after a second.
  EXPECT_EQ(Key(RegKey(kA)), 1);
  clock_.Advance(1001ms);
  EXPECT_EQ(Key(RegKey(kA)), -1);
}

// ---- numbering ----

TEST_F(DeviceServiceTest, NumbersContinueAboveTheStoredMaximumAfterRestart) {
  ASSERT_TRUE(Register(kA, DeviceType::kAnchor));
  ASSERT_TRUE(Register(kB, DeviceType::kAnchor));
  Exec("UPDATE iot_device SET number = 7 WHERE uid = ?", {kB});
  // The restart loses the counter, which then starts from the stored 7 and gives 8. A counter that
  // had survived would stand at 2 and give 3.
  Restart();
  ASSERT_TRUE(Register(kC, DeviceType::kAnchor));
  EXPECT_EQ(Number(kC), 8);
  // Each kind counts on its own.
  ASSERT_TRUE(Register("d1b2c3d4e5f6", DeviceType::kTag));
  EXPECT_EQ(Number("d1b2c3d4e5f6"), 1);
}

TEST_F(DeviceServiceTest, StoredNumberIsKeptAndUnknownDeviceGetsZero) {
  ASSERT_TRUE(Register(kA, DeviceType::kAnchor));
  auto again = device_->AssignNumber(ctx_, {DeviceType::kAnchor, kA, 0});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Number, 1);
  auto unknown = device_->AssignNumber(ctx_, {DeviceType::kAnchor, kB, 0});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Number, 0);
}

// ---- start-up migration ----

TEST_F(DeviceServiceTest, StartUpMigration) {
  // The first two links are the same pair in both directions, and the third joins a device to
  // itself. One row, from a to b, must be left.
  Exec(
      "INSERT INTO iot_device_link (from_uid, to_uid) VALUES ('b', 'a'), "
      "('a', 'b'), ('c', 'c')");
  // Kind 2: "x" moves 41 into its number; "y" asks for 5, which "z" holds:
  // it keeps 3. "w" moves 3, which "y" kept: taken too. Kind 3 may end with
  // the same number as kind 2.
  Exec(
      "INSERT INTO iot_device (uid, type, number, sid, product) VALUES "
      "('x', 2, 0, 41, 'Q51'), ('y', 2, 3, 5, ''), ('z', 2, 5, 0, 'Q53'), "
      "('w', 2, 0, 3, ''), ('v', 3, 0, 41, '')");
  ::vek::testing::ScopedLogCapture log;
  ASSERT_TRUE(device_->InitData(ctx_));

  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM iot_device_link WHERE from_uid = 'b'"),
            0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM iot_device_link WHERE from_uid = 'a'"),
            1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM iot_device_link"), 1);
  const struct {
    const char* uid;
    int64_t number;
  } cases[] = {{"x", 41}, {"y", 3}, {"z", 5}, {"w", 0}, {"v", 41}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(Number(c.uid), c.number);
  }
  // The old sid is cleared even where its number was refused, as for y and w.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM iot_device WHERE sid <> 0"), 0);
  // Q51 is rewritten to Q52; Q53 passes through unchanged.
  EXPECT_EQ(Text("SELECT product FROM iot_device WHERE uid = 'x'"), "Q52");
  EXPECT_EQ(Text("SELECT product FROM iot_device WHERE uid = 'z'"), "Q53");
  EXPECT_TRUE(log.HasLine(
      "warning device y keeps number 3: number 5 is taken in its kind"));
  EXPECT_TRUE(log.HasLine(
      "warning device w keeps number 0: number 3 is taken in its kind"));
}

TEST_F(DeviceServiceTest, MigrationMovesANumberFreedEarlierInThePass) {
  // "p" gives up 4 for 9; "q" may then take 4.
  Exec(
      "INSERT INTO iot_device (uid, type, number, sid) VALUES "
      "('p', 5, 4, 9), ('q', 5, 0, 4)");
  ASSERT_TRUE(device_->InitData(ctx_));
  // Needs the numbers as they stand at q's turn. Checked against those held before the pass, 4
  // would be taken and q would stay at 0.
  EXPECT_EQ(Number("p"), 9);
  EXPECT_EQ(Number("q"), 4);
}

// ---- reads ----

TEST_F(DeviceServiceTest, LoadGivesTheDetail) {
  ASSERT_TRUE(Register(kA, DeviceType::kAnchor));
  // The online flag is set with a time one second before the start: left over from an earlier run,
  // so Load must turn it off.
  Exec(
      "UPDATE iot_device SET online = 1, online_time = ?, power = 55 WHERE uid "
      "= ?",
      {start_ - 1, kA});
  ASSERT_TRUE(
      rdbms_->UpdateDeviceStatus(ctx_, kA, "Power", Json{{"power", 55}}));
  // Separates the two status rows in time; without the step their newest-first order would not be
  // fixed.
  clock_.Advance(2s);
  ASSERT_TRUE(
      rdbms_->UpdateDeviceStatus(ctx_, kA, "Heartbeat", Json{{"ttl", 3}}));
  ASSERT_TRUE(rdbms_->UpdateDeviceDesired(ctx_, kA, "NetParam",
                                          Json{{"ip", "10.0.0.2"}}));
  ASSERT_TRUE(rdbms_->UpdateDeviceParam(ctx_, kA, "AnchorParam",
                                        Json{{"txPower", 20}}));

  model::LoadOutput r;
  Status loaded = device_->Load(ctx_, {kA}, r);
  ASSERT_TRUE(loaded) << loaded.error().ToString();
  ASSERT_TRUE(r.Record);
  const model::Device& d = *r.Record;
  EXPECT_EQ(d.Name, "A1");
  EXPECT_FALSE(d.Online);
  // Not the stored start_ - 1: the offline time is moved to the start.
  EXPECT_EQ(d.OnlineTime, start_);
  EXPECT_EQ(d.Power, 55);
  ASSERT_TRUE(d.Status);
  ASSERT_EQ(d.Status->size(), 2u);
  EXPECT_EQ((*d.Status)[0].Source, "Heartbeat");  // newest first
  ASSERT_TRUE(d.Shadows);
  ASSERT_EQ(d.Shadows->size(), 1u);
  EXPECT_EQ((*d.Shadows)[0].Desired, (Json{{"ip", "10.0.0.2"}}));
  ASSERT_TRUE(d.Params);
  ASSERT_EQ(d.Params->size(), 1u);
  EXPECT_EQ((*d.Params)[0].Param["txPower"], 20);
  // enable was not written above, so the value true is filled in as a default.
  EXPECT_EQ((*d.Params)[0].Param["enable"], true);

  model::LoadOutput missing;
  ASSERT_TRUE(device_->Load(ctx_, {kB}, missing));
  EXPECT_FALSE(missing.Record);
}

// A part that cannot be read comes back as its error together with the
// record holding the parts read before it.
TEST_F(DeviceServiceTest, LoadGivesThePartialRecordWithTheError) {
  ASSERT_TRUE(Register(kA, DeviceType::kAnchor));
  Exec("UPDATE iot_device SET online = 1, online_time = ? WHERE uid = ?",
       {start_ - 1, kA});
  ASSERT_TRUE(
      rdbms_->UpdateDeviceStatus(ctx_, kA, "Heartbeat", Json{{"ttl", 3}}));
  ASSERT_TRUE(rdbms_->UpdateDeviceDesired(ctx_, kA, "NetParam",
                                          Json{{"ip", "10.0.0.2"}}));
  // One case for each table Load reads, in its order: a failing table leaves the parts before it
  // and none after. The first pattern closes the quote after iot_device, so it does not match the
  // longer table names.
  const struct {
    const char* failing;  // the table whose read fails
    Code code;
    bool record, status, shadows;
  } kCases[] = {
      {R"(FROM "iot_device" WHERE)", Code::kDbOperationError, false, false,
       false},
      {"iot_device_status", Code::kDbOperationError, true, false, false},
      {"iot_device_shadow", Code::kServerBusy, true, true, false},
      {"iot_device_param", Code::kDbOperationError, true, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.failing);
    conn_->InjectFault({1, c.failing, c.code});
    model::LoadOutput out;
    // Old content in out must be gone after the call, also when the first read fails.
    out.Record.emplace().Name = "left from before";
    Status r = device_->Load(ctx_, {kA}, out);
    conn_->InjectFault({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    ASSERT_EQ(out.Record.has_value(), c.record);
    if (!c.record) continue;
    const model::Device& d = *out.Record;
    EXPECT_EQ(d.Name, "A1");
    // The online rule runs before the parts are read, so a partial record already shows it.
    EXPECT_FALSE(d.Online);
    EXPECT_EQ(d.OnlineTime, start_);
    ASSERT_EQ(d.Status.has_value(), c.status);
    if (c.status) {
      EXPECT_EQ(d.Status->size(), 1u);
    }
    ASSERT_EQ(d.Shadows.has_value(), c.shadows);
    if (c.shadows) {
      EXPECT_EQ(d.Shadows->size(), 1u);
    }
    // Params are read last, so no failing case has them.
    EXPECT_FALSE(d.Params);
  }

  // The start time unread: no record, the status service's error.
  service::ScopedOverride<IStatus> failing(std::make_shared<FailingStatus>());
  model::LoadOutput out;
  Status r = device_->Load(ctx_, {kA}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kOperationFailed);
  EXPECT_FALSE(out.Record);
}

TEST_F(DeviceServiceTest, OnlineAfterTheStartStaysOnlineInLoad) {
  ASSERT_TRUE(Register(kA, DeviceType::kAnchor));
  // Five seconds after the start belongs to this run, so neither flag nor time may be changed.
  Exec("UPDATE iot_device SET online = 1, online_time = ? WHERE uid = ?",
       {start_ + 5, kA});
  model::LoadOutput r;
  ASSERT_TRUE(device_->Load(ctx_, {kA}, r));
  ASSERT_TRUE(r.Record);
  EXPECT_TRUE(r.Record->Online);
  EXPECT_EQ(r.Record->OnlineTime, start_ + 5);
}

TEST_F(DeviceServiceTest, NameOfNumberedDeviceIsCachedForGood) {
  Exec("INSERT INTO iot_device (uid, type, number) VALUES (?, 4, 3)", {kA});
  auto r = device_->LoadDeviceNameAndUserData(ctx_, {kA});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "A3");
  clock_.Advance(24h);
  // A day later there is still no statement: the name of a numbered device has no expiry.
  EXPECT_TRUE(RunsNoStatement([&] {
    auto again = device_->LoadDeviceNameAndUserData(ctx_, {kA});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Name, "A3");
  }));
  // A rename drops the cached name.
  ASSERT_TRUE(device_->Update(ctx_, {kA, "door", Json{{"floor", 2}}}));
  // Update must have removed the entry, since it would not have expired by itself. The stored name
  // now wins over A3.
  r = device_->LoadDeviceNameAndUserData(ctx_, {kA});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "door");
  EXPECT_EQ(r->UserData, (Json{{"floor", 2}}));
}

TEST_F(DeviceServiceTest, NameOfUnnumberedDeviceIsCachedBriefly) {
  // Number 0 leads to the short-lived entry, with an empty name.
  Exec("INSERT INTO iot_device (uid, type, number) VALUES (?, 2, 0)", {kA});
  auto r = device_->LoadDeviceNameAndUserData(ctx_, {kA});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "");
  // The expiry is drawn at random, so the test checks the range of 1 to 10 seconds and not a
  // value. The clock has not moved, so the full time is left.
  const auto expiry =
      (*cache_)->GetExpire(ctx_, "iot_device_name_" + std::string(kA));
  ASSERT_TRUE(expiry);
  EXPECT_GE(*expiry, 1s);
  EXPECT_LE(*expiry, 10s);
  EXPECT_TRUE(RunsNoStatement(
      [&] { EXPECT_TRUE(device_->LoadDeviceNameAndUserData(ctx_, {kA})); }));
  // Expired: the table is read again, and a failed read caches nothing.
  clock_.Advance(10001ms);
  conn_->InjectFault({1, "", Code::kDbOperationError});
  EXPECT_FALSE(device_->LoadDeviceNameAndUserData(ctx_, {kA}));
  conn_->InjectFault({});
  // A statement has to run again: had the failed read stored an entry, this call would be served
  // from it.
  EXPECT_FALSE(RunsNoStatement(
      [&] { EXPECT_FALSE(device_->LoadDeviceNameAndUserData(ctx_, {kA})); }));
}

TEST_F(DeviceServiceTest, NodeTypeByStatusThenKind) {
  // The digit in each uid is its kind. Kind 9 is not handled by the switch and ends as kNone.
  Exec(
      "INSERT INTO iot_device (uid, type) VALUES ('b2', 2), ('a4', 4), "
      "('t5', 5), ('g1', 1), ('x9', 9)");
  // Written for a beacon and for an anchor: it changes the answer for the beacon, which is
  // indirect by kind, and makes no difference for the anchor. The cached copy lives 15 s.
  ASSERT_TRUE(device_->UpdateStatus(
      ctx_,
      {"b2", "DirectNodeType", Json{{"directNodeType", true}}, 15s, 60s}));
  ASSERT_TRUE(device_->UpdateStatus(
      ctx_,
      {"a4", "DirectNodeType", Json{{"directNodeType", true}}, 15s, 60s}));
  const struct {
    const char* uid;
    NodeType want;
  } now[] = {{"b2", NodeType::kDirect}, {"a4", NodeType::kDirect},
             {"t5", NodeType::kDirect}, {"g1", NodeType::kDirect},
             {"x9", NodeType::kNone},   {"unknown", NodeType::kNone}};
  for (const auto& c : now) {
    SCOPED_TRACE(c.uid);
    auto r = device_->LoadDeviceNodeType(ctx_, {c.uid});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->NodeType, c.want);
  }
  // The status expired: by kind.
  clock_.Advance(16s);
  const struct {
    const char* uid;
    NodeType want;
  } later[] = {{"b2", NodeType::kIndirect}, {"a4", NodeType::kDirect}};
  for (const auto& c : later) {
    SCOPED_TRACE(c.uid);
    auto r = device_->LoadDeviceNodeType(ctx_, {c.uid});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->NodeType, c.want);
  }
}

TEST_F(DeviceServiceTest, ModelAndProductCaches) {
  Exec("INSERT INTO iot_device (uid, type, product) VALUES (?, 5, '')", {kA});
  auto m = device_->LoadDeviceModel(ctx_, {kA});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->DeviceModel.Type, DeviceType::kTag);
  auto none = device_->LoadDeviceModel(ctx_, {kB});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->DeviceModel.Type, DeviceType::kNone);
  // An empty product is not cached: the next call reads again.
  auto p = device_->LoadDeviceProduct(ctx_, {kA});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Product, "");
  // Both columns change, but only the product shows up below: the kind was cached by the first
  // load, while the empty product was not.
  Exec("UPDATE iot_device SET product = 'M4', type = 4 WHERE uid = ?", {kA});
  p = device_->LoadDeviceProduct(ctx_, {kA});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Product, "M4");
  EXPECT_TRUE(RunsNoStatement([&] {
    EXPECT_EQ(device_->LoadDeviceProduct(ctx_, {kA})->Product, "M4");
    EXPECT_EQ(device_->LoadDeviceModel(ctx_, {kA})->DeviceModel.Type,
              DeviceType::kTag);  // never refreshed
  }));
}

TEST_F(DeviceServiceTest, CachedRecordLivesTenSeconds) {
  // The online time of 1 lies before the start. Load would report this device as offline; the
  // cached record keeps the stored flag.
  Exec(
      "INSERT INTO iot_device (uid, type, number, online, online_time) VALUES "
      "(?, 5, 2, 1, 1)",
      {kA});
  auto r = device_->LoadCacheData(ctx_, {kA});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Record);
  EXPECT_EQ(r->Record->Name, "T2");
  EXPECT_TRUE(r->Record->Online);  // no online rule
  // Renamed by SQL, past Update, so the cached record is not told: T2 stays until the ten seconds
  // are over.
  Exec("UPDATE iot_device SET name = 'new' WHERE uid = ?", {kA});
  EXPECT_EQ(device_->LoadCacheData(ctx_, {kA})->Record->Name, "T2");
  clock_.Advance(10001ms);
  EXPECT_EQ(device_->LoadCacheData(ctx_, {kA})->Record->Name, "new");
  auto missing = device_->LoadCacheData(ctx_, {kB});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Record);
}

TEST_F(DeviceServiceTest, UpdateOnline) {
  Exec("INSERT INTO iot_device (uid, type, online_time) VALUES (?, 4, 100)",
       {kA});
  // No row for kB, so nothing changes, and for a device coming online that is an error.
  Status r = device_->UpdateOnline(ctx_, {kB, true, 200});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kUnknown);
  EXPECT_EQ(r.error().message, kUpdateOnlineFailed);
  EXPECT_TRUE(device_->UpdateOnline(ctx_, {kA, false, 100}));  // not older
  ASSERT_TRUE(device_->UpdateOnline(ctx_, {kA, true, 200}));
  // Only the flag is read: UpdateOnline may have raised the time 200 to the second after the
  // start.
  EXPECT_EQ(Scalar("SELECT online FROM iot_device WHERE uid = ?", {kA}), 1);
  conn_->InjectFault({1, "", Code::kDbOperationError});
  r = device_->UpdateOnline(ctx_, {kA, true, 300});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kInternalError);
}

// Rows count as online only when their online time is later than the start
// second: a device that comes online within that second is stamped with the
// next one, later times are stored as given, and going offline is not moved.
TEST_F(DeviceServiceTest, ComingOnlineInTheStartSecondCountsAsOnline) {
  ASSERT_TRUE(Register(kA, DeviceType::kAnchor));
  ASSERT_TRUE(device_->UpdateOnline(ctx_, {kA, true, start_}));
  // The later of start_ and start_ + 1 is stored. With start_ itself, Load below would turn the
  // flag off.
  EXPECT_EQ(Scalar("SELECT online_time FROM iot_device WHERE uid = ?", {kA}),
            start_ + 1);
  model::LoadOutput out;
  ASSERT_TRUE(device_->Load(ctx_, {kA}, out));
  ASSERT_TRUE(out.Record);
  EXPECT_TRUE(out.Record->Online);

  ASSERT_TRUE(device_->UpdateOnline(ctx_, {kA, false, start_ + 9}));
  EXPECT_EQ(Scalar("SELECT online_time FROM iot_device WHERE uid = ?", {kA}),
            start_ + 9);
  ASSERT_TRUE(device_->UpdateOnline(ctx_, {kA, true, start_ + 20}));
  EXPECT_EQ(Scalar("SELECT online_time FROM iot_device WHERE uid = ?", {kA}),
            start_ + 20);

  // An unknown start time keeps the time given; the update still succeeds.
  service::ScopedOverride<IStatus> failing(std::make_shared<FailingStatus>());
  ASSERT_TRUE(device_->UpdateOnline(ctx_, {kA, true, start_}));
  // The time goes back from start_ + 20 to start_, which shows that the given value was stored and
  // not corrected.
  EXPECT_EQ(Scalar("SELECT online_time FROM iot_device WHERE uid = ?", {kA}),
            start_);
}

TEST_F(DeviceServiceTest, DeleteDevice) {
  std::vector<std::string> deleted;  // what the deleted-device callbacks saw
  callbacks_.RegisterDeletedCallback(
      ctx_, "intake",
      [&](const Context&, const std::string& uid) { deleted.push_back(uid); });
  ASSERT_TRUE(Register(kA, DeviceType::kAnchor));
  // start_ + 1 is the first second that counts as online in this run, so the delete is refused.
  Exec("UPDATE iot_device SET online = 1, online_time = ? WHERE uid = ?",
       {start_ + 1, kA});
  Status r = device_->DeleteDevice(ctx_, {kA});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kInvalidOperation);
  EXPECT_EQ(r.error().message, kDeleteOnlineDevice);

  EXPECT_TRUE(device_->DeleteDevice(ctx_, {kB}));  // not stored
  EXPECT_TRUE(deleted.empty());

  // A failed delete keeps the row and tells no one.
  Exec("UPDATE iot_device SET online_time = ? WHERE uid = ?", {start_, kA});
  // The flag is still 1, but with the time at start_ it is stale, so the call gets past the online
  // check to the failing DELETE.
  conn_->InjectFault({1, "DELETE", Code::kDbOperationError});
  r = device_->DeleteDevice(ctx_, {kA});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kInternalError);
  EXPECT_EQ(Number(kA), 1);
  EXPECT_TRUE(deleted.empty());
  conn_->InjectFault({});

  // A status document waiting for the table is dropped with the device;
  // another device's still goes out.
  ASSERT_TRUE(device_->UpdateStatus(
      ctx_, {kA, "Statistic", Json{{"revCount", 2}}, 180s, 60s}));
  // kB has no device row here; its document shows later that the writer did run.
  ASSERT_TRUE(device_->UpdateStatus(
      ctx_, {kB, "Statistic", Json{{"revCount", 3}}, 180s, 60s}));
  ASSERT_TRUE(device_->DeleteDevice(ctx_, {kA}));
  EXPECT_EQ(Number(kA), -1);
  EXPECT_EQ(Key(RegKey(kA)), -1);
  EXPECT_EQ(deleted, std::vector<std::string>{kA});
  // The clock step and WaitIdle let the waiting round finish, so the counts below are final.
  clock_.Advance(1s);
  ASSERT_TRUE(status_->writer().WaitIdle(30s));
  EXPECT_EQ(
      Scalar("SELECT count(*) FROM iot_device_status WHERE uid = ?", {kA}), 0);
  // This 1 gives the 0 above its meaning: the round was written, just without kA.
  EXPECT_EQ(
      Scalar("SELECT count(*) FROM iot_device_status WHERE uid = ?", {kB}), 1);
  // The next packet registers it again.
  ASSERT_TRUE(Register(kA, DeviceType::kAnchor));
  // The counter outlives the device: it stood at 1 and gives 2, so the deleted number is not
  // handed out again.
  EXPECT_EQ(Number(kA), 2);
}

TEST_F(DeviceServiceTest, SearchAndQueryBuildNames) {
  // Row a has its flag set but a time of 1, before the start. Search applies the online rule and
  // shows it as offline; Query returns the flag as stored.
  Exec(
      "INSERT INTO iot_device (uid, type, number, name, online, online_time) "
      "VALUES ('a', 4, 1, '', 1, 1), ('b', 5, 2, 'mine', 0, 0)");
  model::SearchDevicesInput in;
  in.Uids = {"a", "b"};
  auto s = device_->Search(ctx_, in);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Records.size(), 2u);
  for (const model::Device& d : s->Records) {
    EXPECT_EQ(d.Name, d.Uid == "a" ? "A1" : "mine");
    EXPECT_FALSE(d.Online);  // the online rule
  }
  auto q = device_->Query(ctx_, {{"a"}});
  ASSERT_TRUE(q);
  ASSERT_EQ(q->Records.size(), 1u);
  EXPECT_EQ(q->Records[0].Name, "A1");
  EXPECT_TRUE(q->Records[0].Online);  // stored values
}

TEST_F(DeviceServiceTest, Statistic) {
  const int64_t on = start_ + 1;
  // The minimum for anchors is 1.3.5.2. In the first case a is below it while online; in the
  // second the old one, c, is offline. The third has no version, and the fourth is a tag, a kind
  // without a minimum.
  const struct {
    std::vector<std::tuple<std::string, int, int64_t, std::string>> rows;
    bool must_upgrade;
  } cases[] = {
      {{{"a", 4, on, "1.3.5.1"}, {"b", 4, on, "1.3.6.0"}, {"c", 4, 0, "1.0"}},
       true},
      {{{"b", 4, on, "1.3.6.0"}, {"c", 4, 0, "1.0"}}, false},
      {{{"e", 4, on, ""}}, false},
      {{{"t", 5, on, "1.0"}}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    Exec("DELETE FROM iot_device");
    for (const auto& [uid, type, online_time, version] : cases[i].rows) {
      Exec(
          "INSERT INTO iot_device (uid, type, online, online_time, version) "
          "VALUES (?, ?, ?, ?, ?)",
          {uid, int64_t{type}, int64_t{online_time > 0}, online_time, version});
    }
    auto r = device_->Statistic(ctx_, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->MustUpgrade, cases[i].must_upgrade);
  }

  Exec("DELETE FROM iot_device");
  // a1 is online at start_ itself, which does not count, so of four devices t1 and g are online.
  Exec(
      "INSERT INTO iot_device (uid, type, online, online_time) VALUES "
      "('t1', 5, 1, ?), ('a1', 4, 1, ?), ('t2', 5, 0, 0), ('g', 1, 1, ?)",
      {on, start_, on});
  auto r = device_->Statistic(ctx_, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TotalCount, 4);
  EXPECT_EQ(r->OnlineCount, 2);
  EXPECT_EQ(r->Statistics, (std::vector<model::DeviceTypeStatistic>{
                               {DeviceType::kGateway, 1, 1},
                               {DeviceType::kAnchor, 1, 0},
                               {DeviceType::kTag, 2, 1}}));
  // Fixes the JSON names and layout as exact text, so a renamed field fails here.
  EXPECT_EQ(Json(*r).dump(),
            R"({"mustUpgrade":false,"onlineCount":2,"statistics":[)"
            R"({"onlineCount":1,"totalCount":1,"type":1},)"
            R"({"onlineCount":0,"totalCount":1,"type":4},)"
            R"({"onlineCount":1,"totalCount":2,"type":5}],"totalCount":4})");

  conn_->InjectFault({1, "", Code::kDbOperationError});
  auto failed = device_->Statistic(ctx_, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, Code::kInternalError);
}

}  // namespace
}  // namespace vek::iot::device
