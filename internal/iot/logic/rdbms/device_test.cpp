/*
 * Runs the device queries against a test database and compares both the returned values and the
 * rows left in the tables. Fixtures insert rows by plain SQL, so each test controls exactly what
 * is stored before the code under test runs. Planted faults serve two ends: they show how errors
 * are passed on, and, while still pending, they prove that a call issued no statement. The uid
 * case mode and the known map outlive a single call, so tests that depend on them reset them or
 * fill them through InitRegisterDevice first.
 */
#include <set>

#include "internal/iot/logic/rdbms/testing_env.h"
#include "internal/service/services.h"

namespace vek::iot::rdbms {
namespace {

using testing::RdbmsTest;
using LogCapture = ::vek::testing::ScopedLogCapture;

class DeviceRdbmsTest : public RdbmsTest {
 protected:
  // Goes round RegisterDevice on purpose: the row exists in the table, but the known map learns of
  // it only when InitRegisterDevice runs.
  void AddDevice(const std::string& uid, int kind,
                 const std::string& protocol = "kx",
                 const std::string& decimal_uid = "") {
    Exec(
        "INSERT INTO iot_device (uid, type, protocol, decimal_uid) VALUES "
        "(?, ?, ?, ?)",
        {uid, int64_t{kind}, protocol, decimal_uid});
  }
  // A status, shadow and parameter row of `uid` and a link to `other`.
  void AddDocuments(const std::string& uid, const std::string& other) {
    Exec("INSERT INTO iot_device_status (uid, source) VALUES (?, 's')", {uid});
    Exec("INSERT INTO iot_device_shadow (uid, name) VALUES (?, 'n')", {uid});
    Exec("INSERT INTO iot_device_param (uid, name) VALUES (?, 'p')", {uid});
    // The smaller uid is stored as the from side, so a device may stand on either side of its
    // links.
    Exec("INSERT INTO iot_device_link (from_uid, to_uid) VALUES (?, ?)",
         {std::min(uid, other), std::max(uid, other)});
  }
  // Adds up the rows in five tables, with links counted on both sides. A device that has had one
  // AddDocuments call and no other link counts 1 + 1 + 1 + 1 + 1 = 5.
  int64_t RowsOf(const std::string& uid) {
    return Scalar(
        "SELECT (SELECT count(*) FROM iot_device WHERE uid = ?1) + "
        "(SELECT count(*) FROM iot_device_status WHERE uid = ?1) + "
        "(SELECT count(*) FROM iot_device_shadow WHERE uid = ?1) + "
        "(SELECT count(*) FROM iot_device_param WHERE uid = ?1) + "
        "(SELECT count(*) FROM iot_device_link WHERE from_uid = ?1 OR "
        "to_uid = ?1)",
        {uid});
  }
  // A set, so that comparisons do not depend on the order in which the database returns rows.
  std::set<std::string> Uids(const std::vector<model::Device>& ds) {
    std::set<std::string> out;
    for (const auto& d : ds) out.insert(d.Uid);
    return out;
  }
};

// One upper-case and one lower-case anchor make a mixture, so lower case wins and the upper-case
// one is deleted with its documents. The shared link shows that a deletion also takes rows that
// the surviving device was part of.
TEST_F(DeviceRdbmsTest, MixedCaseDeletesTheUpperCaseDevices) {
  AddDevice("A1B2C3D4E5F6", 4);
  AddDevice("0a1b2c3d4e5f", 4);
  AddDocuments("A1B2C3D4E5F6", "0a1b2c3d4e5f");
  AddDocuments("0a1b2c3d4e5f", "112233445566");
  LogCapture log;
  ASSERT_TRUE(rdbms_->InitRegisterDevice(ctx_));
  EXPECT_FALSE(utility::UidUpperCase());
  EXPECT_EQ(RowsOf("A1B2C3D4E5F6"), 0);
  // Its own documents stay, less the link shared with the deleted device.
  EXPECT_EQ(RowsOf("0a1b2c3d4e5f"), 5);
  EXPECT_TRUE(log.HasLine(
      "warning delete device A1B2C3D4E5F6: upper-case uid in a lower-case "
      "installation"))
      << log.Text();
  EXPECT_TRUE(log.HasLine("warning deleting 1 devices with upper-case uids"));
  // The deleted device was put into the known map while the rows were read, so this checks that
  // the deletion took it out again.
  EXPECT_FALSE(rdbms_->Known("A1B2C3D4E5F6"));
  EXPECT_EQ(rdbms_->Known("0a1b2c3d4e5f"),
            (KnownDevice{"0a1b2c3d4e5f", 4, "kx", ""}));
}

// The mode is decided by anchors and tags here, while kinds 6 and 7 are ignored: "gateway" does
// not block upper case and "GATEWAY" does not cause it. Uids of digits alone leave the mode off.
TEST_F(DeviceRdbmsTest, CaseModeFollowsTheStoredUids) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, int>> rows;
    bool want_upper;
  } cases[] = {
      {"empty", {}, false},
      {"upper with gateway and digits",
       {{"A1B2C3D4E5F6", 4},
        {"gateway", 6},
        {"location", 7},
        {"112233445566", 5}},
       true},
      {"lower", {{"a1b2c3d4e5f6", 4}, {"GATEWAY", 6}}, false},
      {"digits only", {{"112233445566", 5}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode belongs to the process, so without the reset the upper-case result of one case
    // would carry over into the next.
    utility::testing::ResetUidCaseMode();
    Exec("DELETE FROM iot_device");
    for (const auto& [uid, kind] : c.rows) AddDevice(uid, kind);
    NewRdbms();
    ASSERT_TRUE(rdbms_->InitRegisterDevice(ctx_));
    EXPECT_EQ(utility::UidUpperCase(), c.want_upper);
    // Every stored device must be known, including the kinds that have no say in the case mode.
    for (const auto& [uid, kind] : c.rows) {
      auto known = rdbms_->Known(uid);
      ASSERT_TRUE(known) << uid;
      EXPECT_EQ(known->type, kind);
    }
  }
}

// A failed read stops the start-up step and keeps its code, in contrast to a failed delete, which
// InitRegisterDevice only logs.
TEST_F(DeviceRdbmsTest, InitReturnsTheReadError) {
  conn_->InjectFault({1, "iot_device", Code::kDbOperationError});
  Status s = rdbms_->InitRegisterDevice(ctx_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kDbOperationError);
}

TEST_F(DeviceRdbmsTest, RegistrationWritesOnlyWhatIsMissing) {
  AddDevice("aa0000000001", 1, "kx");
  AddDevice("aa0000000002", 4, "kx", "");  // anchor without decimal uid
  // Values that registration does not own; they are checked again after the conflicting write
  // below.
  Exec("UPDATE iot_device SET name = 'keep', number = 7");
  ASSERT_TRUE(rdbms_->InitRegisterDevice(ctx_));

  // Known with the same kind and protocol: not a single statement.
  conn_->InjectFault({1, "iot_device", Code::kDbOperationError});
  ASSERT_TRUE(
      rdbms_->RegisterDevice(ctx_, DeviceType::kGateway, "kx", "aa0000000001"));
  // The anchor without a decimal uid is written although it matches.
  Status s =
      rdbms_->RegisterDevice(ctx_, DeviceType::kAnchor, "kx", "aa0000000002");
  // Meeting the fault here proves two things: the anchor was written, and the gateway registration
  // before it ran no statement that would have used the fault up.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kDbOperationError);
  conn_->InjectFault({});
  ASSERT_TRUE(
      rdbms_->RegisterDevice(ctx_, DeviceType::kAnchor, "kx", "aa0000000002"));
  EXPECT_EQ(Text("SELECT decimal_uid FROM iot_device WHERE uid = ?",
                 {std::string("aa0000000002")}),
            std::to_string(utility::ParseUid("aa0000000002")));

  // A conflict updates type, protocol and decimal uid only.
  ASSERT_TRUE(
      rdbms_->RegisterDevice(ctx_, DeviceType::kTag, "other", "aa0000000001"));
  // The device was known as a gateway with "kx", so both the new kind and the new protocol call
  // for a write.
  auto d = rdbms_->LoadDevice(ctx_, "aa0000000001");
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->Model, (DeviceModel{DeviceType::kTag, "other"}));
  EXPECT_EQ((*d)->DecimalUid,
            std::to_string(utility::ParseUid("aa0000000001")));
  EXPECT_EQ((*d)->Name, "keep");
  EXPECT_EQ((*d)->Number, 7);

  // A new row starts online with online time 0.
  ASSERT_TRUE(
      rdbms_->RegisterDevice(ctx_, DeviceType::kGateway, "kx", "bb0000000001"));
  d = rdbms_->LoadDevice(ctx_, "bb0000000001");
  ASSERT_TRUE(d && *d);
  // RegisterDevice sets neither the flag nor the time, so these values come from the defaults of
  // the table.
  EXPECT_TRUE((*d)->Online);
  EXPECT_EQ((*d)->OnlineTime, 0);
  EXPECT_EQ((*d)->DecimalUid, "");
  // knownDevices is filled only at start.
  EXPECT_FALSE(rdbms_->Known("bb0000000001"));
}

// The first uid is already stored with another kind and a protocol, the other two are new: a tag,
// which needs a decimal uid, and a gateway, which does not.
TEST_F(DeviceRdbmsTest, BatchRegistrationSkipsStoredUids) {
  AddDevice("aa0000000001", 1, "kx");
  ASSERT_TRUE(rdbms_->BatchRegisterDevice(
      ctx_, {{"aa0000000001", DeviceType::kAnchor},
             {"aa0000000002", DeviceType::kTag},
             {"aa0000000003", DeviceType::kGateway}}));
  auto all = rdbms_->QueryDevice(ctx_, {});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // Keyed by uid because QueryDevice promises no order.
  std::map<std::string, model::Device> by_uid;
  for (const auto& d : *all) by_uid[d.Uid] = d;
  // The stored kind and protocol survive, although the batch called this device an anchor.
  EXPECT_EQ(by_uid["aa0000000001"].Model,
            (DeviceModel{DeviceType::kGateway, "kx"}));
  EXPECT_EQ(by_uid["aa0000000002"].Model, (DeviceModel{DeviceType::kTag, ""}));
  EXPECT_EQ(by_uid["aa0000000002"].DecimalUid,
            std::to_string(utility::ParseUid("aa0000000002")));
  EXPECT_EQ(by_uid["aa0000000003"].DecimalUid, "");
  // An empty batch is a success.
  ASSERT_TRUE(rdbms_->BatchRegisterDevice(ctx_, {}));
}

// The steps build on each other, since all but the last act on the same row. They start with
// online at 2000 and then try an older, an equal and a newer offline report.
TEST_F(DeviceRdbmsTest, OnlineUpdates) {
  AddDevice("aa0000000001", 4);
  const struct {
    const char* name;
    std::string uid;
    bool online;
    int64_t time;
    bool want_changed;
    int64_t want_time;
  } steps[] = {
      {"online", "aa0000000001", true, 2000, true, 2000},
      {"older offline", "aa0000000001", false, 1500, false, 2000},
      {"same-time offline", "aa0000000001", false, 2000, false, 2000},
      {"newer offline", "aa0000000001", false, 2500, true, 2500},
      {"unknown uid", "ffffffffffff", true, 3000, false, 2500},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto changed = rdbms_->UpdateDeviceOnline(ctx_, s.uid, s.online, s.time);
    ASSERT_TRUE(changed) << changed.error().ToString();
    EXPECT_EQ(*changed, s.want_changed);
    // The table holds a single row, so the query needs no uid. The step for the unknown uid must
    // leave its time at 2500.
    EXPECT_EQ(Scalar("SELECT online_time FROM iot_device"), s.want_time);
  }
  EXPECT_EQ(Scalar("SELECT online FROM iot_device"), 0);
}

TEST_F(DeviceRdbmsTest, PartialUpdateSetsExactlyThePresentFields) {
  AddDevice("aa0000000001", 4);
  Exec("UPDATE iot_device SET name = 'n', version = 'v1', power = 50");
  DeviceUpdate u;
  // An empty name and a power of zero are present values and have to replace "n" and 50; the
  // version is not set and has to stay "v1".
  u.Name = "";
  u.Power = 0;
  u.NeedRestart = true;
  // User data is handed over as text and comes back from LoadDevice as parsed JSON.
  u.UserData = R"({"k":1})";
  ASSERT_TRUE(rdbms_->UpdateDevice(ctx_, "aa0000000001", u));
  auto d = rdbms_->LoadDevice(ctx_, "aa0000000001");
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->Name, "");
  EXPECT_EQ((*d)->Version, "v1");
  EXPECT_EQ((*d)->Power, 0);
  EXPECT_TRUE((*d)->NeedRestart);
  EXPECT_EQ((*d)->UserData, Json({{"k", 1}}));
  // A missing device is a successful read with an empty optional, not an error.
  auto none = rdbms_->LoadDevice(ctx_, "ffffffffffff");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// One fixture of ten devices; S = 1000.
class SearchTest : public DeviceRdbmsTest {
 protected:
  // The rows sit on the edges of the rules. One anchor has an online time equal to the start,
  // another has a new time but its flag off. "50% off" and "500" tell a literal percent sign from
  // a wildcard, and number 12 occurs both with and without a group.
  void SetUp() override {
    DeviceRdbmsTest::SetUp();
    const struct {
      const char* uid;
      int kind;
      const char* name;
      int number;
      const char* group;
      int online;
      int online_time;
      const char* version;
      int need_restart;
    } rows[] = {
        {"a10000000001", 4, "", 12, "", 1, 2000, "v1", 0},
        {"a10000000002", 4, "A12 lobby", 3, "", 1, 1000, "v2", 0},
        {"a10000000003", 4, "", 12, "g1", 0, 2000, "v1", 1},
        {"b20000000004", 5, "", 0, "", 1, 2000, "v1", 0},
        {"b20000000005", 5, "Tom", 4, "", 1, 0, "v2", 0},
        {"c30000000006", 1, "12 gate", 0, "", 1, 2000, "v1", 0},
        {"c30000000007", 1, "1234 gate", 0, "", 1, 900, "v1", 0},
        {"d40000000008", 5, "50% off", 0, "", 0, 0, "v1", 0},
        {"d40000000009", 5, "500", 0, "", 0, 0, "v1", 0},
        {"123400000010", 2, "x_y", 0, "", 0, 0, "v1", 0},
    };
    for (const auto& r : rows) {
      // One tag gets the decimal uid 99991234, so that the text "1234" can find it by its last
      // digits although neither its uid nor its name contains them.
      Exec(
          "INSERT INTO iot_device (uid, type, name, number, number_group, "
          "online, online_time, version, need_restart, decimal_uid) VALUES "
          "(?,?,?,?,?,?,?,?,?,?)",
          {std::string(r.uid), int64_t{r.kind}, std::string(r.name),
           int64_t{r.number}, std::string(r.group), int64_t{r.online},
           int64_t{r.online_time}, std::string(r.version),
           int64_t{r.need_restart},
           std::string(r.uid) == "b20000000004" ? std::string("99991234")
                                                : std::string("")});
    }
  }
  // A page size of zero switches paging off, so the records hold every match and can be compared
  // with the total.
  model::SearchDevicesInput In() {
    model::SearchDevicesInput in;
    in.page_size = 0;
    return in;
  }
};

// Each case changes a fresh input in one or two fields and names the full set of expected uids.
// For "T" that is the three tags numbered 0, plus the tag numbered 4, which is found through its
// name "Tom".
TEST_F(SearchTest, RuleTable) {
  auto with = [this](auto f) {
    model::SearchDevicesInput in = In();
    f(in);
    return in;
  };
  const struct {
    const char* name;
    model::SearchDevicesInput in;
    std::set<std::string> want;
  } cases[] = {
      {"everything",
       In(),
       {"a10000000001", "a10000000002", "a10000000003", "b20000000004",
        "b20000000005", "c30000000006", "c30000000007", "d40000000008",
        "d40000000009", "123400000010"}},
      {"A12: anchors numbered 12 and names",
       with([](auto& i) { i.Query = "A12"; }),
       {"a10000000001", "a10000000002", "a10000000003"}},
      {"T: tags without a number and names",
       with([](auto& i) { i.Query = "T"; }),
       {"b20000000004", "b20000000005", "d40000000008", "d40000000009"}},
      {"12: one byte is a name",
       with([](auto& i) { i.Query = "12"; }),
       {"c30000000006", "c30000000007"}},
      {"1234: uid, decimal uid and name",
       with([](auto& i) { i.Query = "1234"; }),
       {"123400000010", "b20000000004", "c30000000007"}},
      {"uid-like in the list",
       with([](auto& i) {
         i.Query = "a10000000001";
         // The second uid is in the list but must not appear: uid-like text picks only itself from
         // the list.
         i.Uids = {"a10000000001", "b20000000004"};
       }),
       {"a10000000001"}},
      {"uid-like without list, prefix",
       with([](auto& i) { i.Query = "A100"; }),
       {"a10000000001", "a10000000002", "a10000000003"}},
      {"name with uid list",
       with([](auto& i) {
         i.Query = "A12";
         // The first anchor would match "A12" by its number but is not listed, and the listed tag
         // does not match the text, so one device is left.
         i.Uids = {"a10000000002", "b20000000004"};
       }),
       {"a10000000002"}},
      {"uid list only",
       with([](auto& i) {
         // "zz" belongs to no device and is ignored without an error.
         i.Uids = {"c30000000006", "zz"};
       }),
       {"c30000000006"}},
      {"kind",
       with([](auto& i) { i.Kind = DeviceType::kGateway; }),
       {"c30000000006", "c30000000007"}},
      {"number with empty group",
       with([](auto& i) { i.Number = 12; }),
       {"a10000000001"}},
      {"number with group",
       with([](auto& i) {
         i.Number = 12;
         // The third anchor is number 12 within "g1"; the first one has the same number in the
         // empty group and drops out.
         i.NumberGroup = "g1";
       }),
       {"a10000000003"}},
      {"not version",
       with([](auto& i) { i.NotVersion = "v1"; }),
       {"a10000000002", "b20000000005"}},
      {"need restart",
       with([](auto& i) { i.NeedRestart = true; }),
       {"a10000000003"}},
      {"online",
       with([](auto& i) { i.Online = true; }),
       {"a10000000001", "b20000000004", "c30000000006"}},
      {"offline",
       with([](auto& i) { i.Online = false; }),
       {"a10000000002", "a10000000003", "b20000000005", "c30000000007",
        "d40000000008", "d40000000009", "123400000010"}},
      {"percent literal",
       with([](auto& i) { i.Query = "50%"; }),
       {"d40000000008"}},
      {"underscore literal",
       with([](auto& i) { i.Query = "x_"; }),
       {"123400000010"}},
      {"quote is a value", with([](auto& i) { i.Query = "' OR 1=1 --"; }), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = rdbms_->SearchDevice(ctx_, {}, c.in);
    ASSERT_TRUE(out) << out.error().ToString();
    EXPECT_EQ(Uids(out->Records), c.want);
    // The total comes from the database and not from the size of the record list, so it is checked
    // on its own.
    EXPECT_EQ(out->total, static_cast<int64_t>(c.want.size()));
  }
}

// A uid that is not in the given list rules out every row, and the search has to answer without
// asking the database.
TEST_F(SearchTest, UidNotInTheListAsksNoDatabase) {
  conn_->InjectFault({1, "iot_device", Code::kDbOperationError});
  model::SearchDevicesInput in = In();
  in.Query = "a10000000001";
  in.Uids = {"b20000000004"};
  auto out = rdbms_->SearchDevice(ctx_, {}, in);
  ASSERT_TRUE(out) << out.error().ToString();
  EXPECT_EQ(out->total, 0);
  EXPECT_TRUE(out->Records.empty());
  // The planted fault is still waiting: no statement ran.
  in.Uids.clear();
  // Without the list the same text becomes a prefix search, which does reach the table and meets
  // the fault.
  auto failed = rdbms_->SearchDevice(ctx_, {}, in);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, Code::kDbOperationError);
}

TEST_F(SearchTest, OnlineRuleAppliesToReturnedRows) {
  model::SearchDevicesInput in = In();
  in.Uids = {"a10000000001", "a10000000002", "b20000000005"};
  auto out = rdbms_->SearchDevice(ctx_, {}, in);
  ASSERT_TRUE(out);
  std::map<std::string, std::pair<bool, int64_t>> got;
  for (const auto& d : out->Records) got[d.Uid] = {d.Online, d.OnlineTime};
  EXPECT_EQ(got["a10000000001"], std::make_pair(true, int64_t{2000}));
  // Flag set but time equal to the start, which is not newer, so the device is reported offline.
  EXPECT_EQ(got["a10000000002"], std::make_pair(false, int64_t{1000}));
  // The stored time of 0 is replaced by the start, 1000, along with the flag.
  EXPECT_EQ(got["b20000000005"], std::make_pair(false, int64_t{1000}));
  // LoadDevice and QueryDevice keep the stored values.
  auto d = rdbms_->LoadDevice(ctx_, "b20000000005");
  ASSERT_TRUE(d && *d);
  EXPECT_TRUE((*d)->Online);
  EXPECT_EQ((*d)->OnlineTime, 0);
}

TEST_F(SearchTest, PagingKeepsTheTotal) {
  // Forty more rows on top of the ten of the fixture make 50.
  for (int i = 0; i < 40; ++i) {
    Exec("INSERT INTO iot_device (uid, type) VALUES (?, 4)",
         {"ee" + std::to_string(1000000000 + i)});
  }
  model::SearchDevicesInput in = In();
  // Pages count from 1, so page 3 of size 20 skips 40 rows and has 10 left.
  in.page_size = 20;
  in.page = 3;
  EXPECT_EQ(in.Start(), 40);
  auto out = rdbms_->SearchDevice(ctx_, {"uid"}, in);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->total, 50);
  ASSERT_EQ(out->Records.size(), 10u);
  // Engine order of a full scan: insertion order, so page 3 starts at 40.
  EXPECT_EQ(out->Records[0].Uid, "ee1000000030");
  // With size zero the page setting has no effect and all 50 rows come back.
  in.page = 1;
  in.page_size = 0;
  out = rdbms_->SearchDevice(ctx_, {"uid"}, in);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Records.size(), 50u);
}

// The two devices share a link, and the second has one more link to a uid without a device row.
// This lets the test tell rows that must go from rows that must stay.
TEST_F(DeviceRdbmsTest, DeleteCascadeIsAllOrNothing) {
  AddDevice("aa0000000001", 4);
  AddDevice("aa0000000002", 4);
  AddDocuments("aa0000000001", "aa0000000002");
  AddDocuments("aa0000000002", "ff0000000000");
  ASSERT_TRUE(rdbms_->InitRegisterDevice(ctx_));

  // Links are the last of the five tables to be cleared, so the fault strikes when the other four
  // deletes have already run and must be rolled back.
  conn_->InjectFault({1, "iot_device_link", Code::kDbOperationError});
  Status s = rdbms_->DeleteDevices(ctx_, {"aa0000000001"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kDbOperationError);
  conn_->InjectFault({});
  EXPECT_EQ(RowsOf("aa0000000001"), 5);
  // The known map may change only after a successful transaction, so the device is still known
  // here.
  EXPECT_TRUE(rdbms_->Known("aa0000000001"));

  ASSERT_TRUE(rdbms_->DeleteDevices(ctx_, {"aa0000000001"}));
  EXPECT_EQ(RowsOf("aa0000000001"), 0);
  EXPECT_EQ(RowsOf("aa0000000002"), 5);  // its link to ff... stays
  EXPECT_FALSE(rdbms_->Known("aa0000000001"));
  EXPECT_TRUE(rdbms_->Known("aa0000000002"));
  // An empty list must delete nothing: the second device is still counted below.
  ASSERT_TRUE(rdbms_->DeleteDevices(ctx_, {}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM iot_device"), 1);
}

// Four rows that differ in one respect each where it matters: the second in version, the third in
// online time and sid group, the fourth in kind. The start time of 1000 makes 500 too old and 2000
// online.
TEST_F(DeviceRdbmsTest, UpgradeNumberAndSidQueries) {
  const struct {
    const char* uid;
    int kind;
    const char* series;
    const char* version;
    int online_time;
    int number;
    const char* sid_group;
    int sid;
  } rows[] = {
      {"aa0000000001", 4, "S1", "v1", 2000, 3, "g", 41},
      {"aa0000000002", 4, "S1", "v2", 2000, 9, "g", 73},
      {"aa0000000003", 4, "S1", "v1", 500, 5, "h", 41},
      {"aa0000000004", 5, "S1", "v1", 2000, 20, "g", 41},
  };
  for (const auto& r : rows) {
    Exec(
        "INSERT INTO iot_device (uid, type, series, version, online_time, "
        "number, sid_group, sid, protocol) VALUES (?,?,?,?,?,?,?,?,'kx')",
        {std::string(r.uid), int64_t{r.kind}, std::string(r.series),
         std::string(r.version), int64_t{r.online_time}, int64_t{r.number},
         std::string(r.sid_group), int64_t{r.sid}});
  }
  // Only the first device is left: the second already runs "v2", the third counts as offline and
  // the fourth is a tag.
  auto up = rdbms_->QueryUpgradeDevice(ctx_, DeviceType::kAnchor, "S1", "v2");
  ASSERT_TRUE(up);
  ASSERT_EQ(up->size(), 1u);
  EXPECT_EQ((*up)[0].Uid, "aa0000000001");
  EXPECT_EQ((*up)[0].Version, "v1");
  EXPECT_EQ((*up)[0].Model, (DeviceModel{DeviceType::kAnchor, "kx"}));
  EXPECT_EQ((*up)[0].Number, 0);  // not read
  // Without a version to exclude, the second anchor joins the result; the offline one still does
  // not.
  up = rdbms_->QueryUpgradeDevice(ctx_, DeviceType::kAnchor, "S1", "");
  ASSERT_TRUE(up);
  EXPECT_EQ(Uids(*up), (std::set<std::string>{"aa0000000001", "aa0000000002"}));

  // The tag with number 20 is not counted, so the highest anchor number, 9, wins. Online state
  // plays no part in this query.
  EXPECT_EQ(*rdbms_->LoadMaxDeviceNumber(ctx_, "", DeviceType::kAnchor), 9);
  EXPECT_EQ(*rdbms_->LoadMaxDeviceNumber(ctx_, "x", DeviceType::kAnchor), 0);

  // The third anchor has sid 41 as well, but in group "h", and the tag with sid 41 is of another
  // kind, so two rows remain.
  auto sid = rdbms_->QueryDeviceBySid(ctx_, "g", DeviceType::kAnchor, {41, 73});
  ASSERT_TRUE(sid);
  EXPECT_EQ(sid->size(), 2u);
  sid = rdbms_->QueryDeviceBySid(ctx_, "g", DeviceType::kAnchor, {});
  ASSERT_TRUE(sid);
  EXPECT_TRUE(sid->empty());
}

// A status service with a fixed answer, so the value can be recognised after it has passed through
// RegistryStartTime.
class FixedStatus : public IStatus {
 public:
  Result<system::LoadStartTimeOutput> LoadStartTime(const Context&) override {
    return system::LoadStartTimeOutput{1234};
  }
};

TEST(RegistryStartTimeTest, ReadsTheStatusService) {
  // The replacement must be in place before the returned function is called, because that call is
  // what looks up the service.
  service::ScopedOverride<IStatus> status(std::make_shared<FixedStatus>());
  auto s = RegistryStartTime()(Context());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, 1234);
}

}  // namespace
}  // namespace vek::iot::rdbms
