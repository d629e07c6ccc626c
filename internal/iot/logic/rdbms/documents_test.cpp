/*
 * Checks how parameter, shadow and status documents are stored, merged, queried and deleted, by
 * calling the storage layer and then reading the tables with plain SQL. The raw reads matter
 * because some queries alter what they return, such as a desired filled in from reported. Most
 * shadow tests set up rows through one helper and compare exact canonical text. Within a test the
 * steps build on each other's rows, so their order is part of the expectation. Table-driven cases
 * name themselves through SCOPED_TRACE where a failure would otherwise be hard to place.
 */
#include <set>

#include "internal/iot/logic/rdbms/testing_env.h"

namespace vek::iot::rdbms {
namespace {

using testing::RdbmsTest;

class DocumentsTest : public RdbmsTest {
 protected:
  // Returns the text of one stored column. The column name is joined into the SQL because a
  // placeholder can stand for a value but not for a name; uid and name are bound.
  std::string Shadow(const std::string& col, const std::string& uid,
                     const std::string& name = "n") {
    return Text(
        "SELECT " + col + " FROM iot_device_shadow WHERE uid = ? AND name = ?",
        {uid, name});
  }
  // Gives the dirty rows as "uid/name" in a set, so the tests do not depend on row order. A failed
  // query is recorded as a test failure and yields an empty set, so it cannot pass as "nothing
  // dirty".
  std::set<std::string> Dirty(const std::vector<std::string>& uids,
                              const std::vector<std::string>& names = {}) {
    auto r = rdbms_->QueryDirtyDevices(ctx_, uids, names);
    EXPECT_TRUE(r) << r.error().ToString();
    std::set<std::string> out;
    if (r) {
      for (const auto& s : *r) out.insert(s.uid + "/" + s.name);
    }
    return out;
  }
  // Returns void because ASSERT_TRUE needs that. A failed assertion leaves this helper but not the
  // calling test. The default desired is null, which a new row stores as "".
  void Reported(const std::string& uid, const std::string& name,
                const Json& reported, const Json& desired = Json(),
                int64_t time = 5) {
    ASSERT_TRUE(rdbms_->UpdateDeviceReported(
        ctx_, {{uid, name, reported, desired, time}}));
  }
};

TEST_F(DocumentsTest, CanonicalTextMakesEqualDocumentsClean) {
  // The two documents differ in key order and in number form, -0.0 against 0 and 2 against 2.0,
  // yet must give the same bytes.
  Reported("u1", "n", Json::parse(R"({"a":-0.0,"b":{"y":1,"x":2}})"));
  ASSERT_TRUE(rdbms_->UpdateDeviceDesired(
      ctx_, "u1", "n", Json::parse(R"({"b":{"x":2.0,"y":1},"a":0})")));
  EXPECT_EQ(Shadow("reported", "u1"), R"({"a":0,"b":{"x":2,"y":1}})");
  EXPECT_EQ(Shadow("desired", "u1"), Shadow("reported", "u1"));

  Reported("u2", "n", Json{{"a", 1}});  // desired "": never dirty
  Reported("u3", "n", Json{{"a", 1}}, Json{{"a", 2}});
  Reported("u3", "m", Json(), Json{{"a", 2}});  // reported "" differs
  // u1 is left out because its texts match, and u2 because it has no desired.
  EXPECT_EQ(Dirty({"u1", "u2", "u3"}), (std::set<std::string>{"u3/n", "u3/m"}));
  EXPECT_EQ(Dirty({"u1", "u2", "u3"}, {"m"}), (std::set<std::string>{"u3/m"}));
  // Dirty rows exist at this point, so the empty result shows that no uids means no rows and not
  // all rows.
  EXPECT_EQ(Dirty({}), std::set<std::string>{});

  // A NULL reported (written outside this layer) is still out of step.
  Exec("UPDATE iot_device_shadow SET reported = NULL WHERE uid = 'u3'");
  // The update hit both rows of u3, and the name filter picks one of them.
  EXPECT_EQ(Dirty({"u3"}, {"n"}), (std::set<std::string>{"u3/n"}));
  // A text and a blob of the same bytes are the same.
  Exec(
      "UPDATE iot_device_shadow SET reported = CAST(desired AS BLOB) WHERE "
      "uid = 'u3'");
  EXPECT_EQ(Dirty({"u3"}), std::set<std::string>{});
}

TEST_F(DocumentsTest, ReportedKeepsTheDesiredOfExistingRows) {
  // The second call brings a different desired, {"d":9}. Reported and its time must move on while
  // desired stays at {"d":1} from the insert.
  Reported("u1", "n", Json{{"r", 1}}, Json{{"d", 1}}, 10);
  Reported("u1", "n", Json{{"r", 2}}, Json{{"d", 9}}, 20);
  EXPECT_EQ(Shadow("reported", "u1"), R"({"r":2})");
  EXPECT_EQ(Shadow("desired", "u1"), R"({"d":1})");
  EXPECT_EQ(Shadow("reported_time", "u1"), "20");

  // 500 rows are one statement, 2,000 several; all are written.
  for (size_t n : {500u, 2000u}) {
    // Each round uses its size as the shadow name, so the count by name sees just the rows of that
    // round.
    std::vector<model::DeviceShadow> batch;
    for (size_t i = 0; i < n; ++i) {
      batch.push_back({"b" + std::to_string(i), std::to_string(n),
                       Json{{"i", i}}, Json(), 1});
    }
    ASSERT_TRUE(rdbms_->UpdateDeviceReported(ctx_, batch));
    EXPECT_EQ(Scalar("SELECT count(*) FROM iot_device_shadow WHERE name = ?",
                     {std::to_string(n)}),
              static_cast<int64_t>(n));
  }
  // An empty batch is a success, not an error.
  ASSERT_TRUE(rdbms_->UpdateDeviceReported(ctx_, {}));
}

TEST_F(DocumentsTest, EmptyDesiredDocuments) {
  // All cases write the same row, u1/n, one after the other. The order gives some of them their
  // meaning: the second has to clear the {"a":1} left by the first, and "batch, absent" has to
  // clear the "{}" before it. The single call stores {} as "" where the batch call stores "{}".
  const struct {
    const char* name;
    bool batch;
    Json doc;
    const char* want;
  } cases[] = {
      {"single, members", false, Json{{"a", 1}}, R"({"a":1})"},
      {"single, no members", false, Json::object(), ""},
      {"single, absent", false, Json(), ""},
      {"batch, no members", true, Json::object(), "{}"},
      {"batch, absent", true, Json(), ""},
      {"batch, infinity", true,
       Json{{"a", std::numeric_limits<double>::infinity()}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The batch call also writes u2, but the check looks at u1, the row both kinds of call share.
    Status s = c.batch ? rdbms_->BatchUpdateDeviceSameDesired(
                             ctx_, {"u1", "u2"}, "n", c.doc)
                       : rdbms_->UpdateDeviceDesired(ctx_, "u1", "n", c.doc);
    ASSERT_TRUE(s) << s.error().ToString();
    EXPECT_EQ(Shadow("desired", "u1"), c.want);
  }
  ASSERT_TRUE(rdbms_->BatchUpdateDeviceSameDesired(ctx_, {}, "n", Json()));
}

TEST_F(DocumentsTest, ForcedDesiresClearReportedOfExistingRowsOnly) {
  Reported("u1", "n", Json{{"r", 1}});
  // The null reported and the time 0 in this input are not written: without force the stored
  // {"r":1} must survive.
  ASSERT_TRUE(rdbms_->BatchUpdateDeviceDesires(
      ctx_, {{"u1", "n", Json(), Json{{"d", 1}}, 0}}, false));
  EXPECT_EQ(Shadow("reported", "u1"), R"({"r":1})");
  EXPECT_EQ(Shadow("desired", "u1"), R"({"d":1})");
  // With force, the existing u1 loses its report. The new u2 starts with "" although its input
  // carries a reported document.
  ASSERT_TRUE(rdbms_->BatchUpdateDeviceDesires(
      ctx_,
      {{"u1", "n", Json(), Json{{"d", 2}}, 0},
       {"u2", "n", Json{{"ignored", 1}}, Json{{"d", 3}}, 0}},
      true));
  EXPECT_EQ(Shadow("reported", "u1"), "");
  EXPECT_EQ(Shadow("desired", "u1"), R"({"d":2})");
  EXPECT_EQ(Shadow("reported", "u2"), "");
  EXPECT_EQ(Shadow("desired", "u2"), R"({"d":3})");
}

TEST_F(DocumentsTest, FieldPathUpdates) {
  // Desired "" starts from reported; no row gets the literal keys; a row
  // whose texts do not decode keeps its desired; a non-object step is
  // replaced.
  Reported("u1", "n", Json::parse(R"({"cfg":{"level":1,"mode":2}})"));
  // Both texts of u3 are "", so there is no document to merge into.
  Reported("u3", "n", Json());
  // In u4 the step cfg is the number 5, which has to give way to an object before level can be
  // set. The -0.0 shows that untouched members are rewritten in canonical form as well.
  Reported("u4", "n", Json{{"cfg", 5}}, Json{{"cfg", 5}, {"x", -0.0}});
  Json fields = Json::parse(R"({"cfg.level":3})");
  // u2 has no row before this call, so its fields are inserted with the dotted key as it stands.
  ASSERT_TRUE(rdbms_->BatchUpdateDeviceSameDesiredFields(
      ctx_, {"u1", "u2", "u3", "u4"}, "n", fields));
  // The mode 2 comes from reported, which served as the base because desired was "".
  EXPECT_EQ(Shadow("desired", "u1"), R"({"cfg":{"level":3,"mode":2}})");
  EXPECT_EQ(Shadow("reported", "u1"), R"({"cfg":{"level":1,"mode":2}})");
  EXPECT_EQ(Shadow("desired", "u2"), R"({"cfg.level":3})");
  EXPECT_EQ(Shadow("desired", "u3"), "");
  EXPECT_EQ(Shadow("desired", "u4"), R"({"cfg":{"level":3},"x":0})");

  // Per device, merging into the desired written above.
  ASSERT_TRUE(rdbms_->BatchUpdateDeviceDesiredFields(
      ctx_, "n",
      {{"u1", Json::parse(R"({"cfg.mode":7,"net.ip":"<a>"})")},
       {"u5", Json::parse(R"({"a":1.0})")}}));
  EXPECT_EQ(Shadow("desired", "u1"),
            R"({"cfg":{"level":3,"mode":7},"net":{"ip":"\u003ca\u003e"}})");
  EXPECT_EQ(Shadow("desired", "u5"), R"({"a":1})");
  // No uids makes an empty map, which returns success before a transaction is opened.
  ASSERT_TRUE(
      rdbms_->BatchUpdateDeviceSameDesiredFields(ctx_, {}, "n", fields));
}

TEST_F(DocumentsTest, FieldPathUpdateFailsWhole) {
  Reported("u1", "n", Json{{"a", 1}});
  // The fault matches the insert statement, so the read inside the transaction succeeds and the
  // write fails.
  conn_->InjectFault(
      {1, "INSERT INTO \"iot_device_shadow\"", Code::kDbOperationError});
  Status s = rdbms_->BatchUpdateDeviceSameDesiredFields(
      ctx_, {"u1"}, "n", Json::parse(R"({"a":2})"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kDbOperationError);
  // Removes the fault before the table is checked.
  conn_->InjectFault({});
  EXPECT_EQ(Shadow("desired", "u1"), "");
}

TEST_F(DocumentsTest, SomeShadowsFillDesiredFromReported) {
  Reported("u1", "n", Json{{"r", 1}});
  Reported("u1", "m", Json{{"r", 2}}, Json{{"d", 2}});
  Reported("u2", "n", Json{{"r", 3}});
  // Set with SQL because the shadow writes store a null document as "" and not as the text null.
  Exec("UPDATE iot_device_shadow SET desired = 'null' WHERE uid = 'u2'");
  const struct {
    // An empty list stands for no filter on that column.
    const char* name;
    std::vector<std::string> uids, names;
    std::map<std::string, std::string> want;  // uid/name -> desired
  } cases[] = {
      {"all",
       {},
       {},
       {{"u1/n", R"({"r":1})"},
        {"u1/m", R"({"d":2})"},
        {"u2/n", R"({"r":3})"}}},
      {"uid", {"u1"}, {}, {{"u1/n", R"({"r":1})"}, {"u1/m", R"({"d":2})"}}},
      {"name", {}, {"n"}, {{"u1/n", R"({"r":1})"}, {"u2/n", R"({"r":3})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rdbms_->QueryDeviceSomeShadows(ctx_, c.uids, c.names);
    ASSERT_TRUE(r);
    std::map<std::string, std::string> got;
    for (const auto& s : *r) got[s.uid + "/" + s.name] = s.desired;
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(Shadow("desired", "u2"), "null");  // the table keeps its text

  // With one list empty the calls succeed and delete nothing, so all three rows remain.
  ASSERT_TRUE(rdbms_->DeleteDeviceSomeShadows(ctx_, {"u1"}, {}));
  ASSERT_TRUE(rdbms_->DeleteDeviceSomeShadows(ctx_, {}, {"n"}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM iot_device_shadow"), 3);
  // Removes u1/n and u2/n and leaves u1/m.
  ASSERT_TRUE(rdbms_->DeleteDeviceSomeShadows(ctx_, {"u1", "u2"}, {"n"}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM iot_device_shadow"), 1);
}

TEST_F(DocumentsTest, Params) {
  // Unlike a shadow, a parameter stores a null document as the text null and not as "".
  ASSERT_TRUE(rdbms_->UpdateDeviceParam(ctx_, "u1", "p", Json()));
  EXPECT_EQ(Text("SELECT param FROM iot_device_param"), "null");
  ASSERT_TRUE(
      rdbms_->UpdateDeviceParam(ctx_, "u1", "p", Json{{"b", 1}, {"a", "<"}}));
  EXPECT_EQ(Text("SELECT param FROM iot_device_param"),
            R"({"a":"\u003c","b":1})");
  // u1/p already exists and is overwritten, its {} becoming null, while the other two rows are
  // new. That makes three rows and not four.
  ASSERT_TRUE(
      rdbms_->BatchUpdateDeviceParams(ctx_, {{"u1", "p", Json::object()},
                                             {"u1", "q", Json{{"x", 1}}},
                                             {"u2", "p", Json{{"y", 2}}}}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM iot_device_param"), 3);
  EXPECT_EQ(Text("SELECT param FROM iot_device_param WHERE name = 'p' AND "
                 "uid = 'u1'"),
            "null");
  // Infinity has no JSON form. The parameter encoder reports an error, where the canonical shadow
  // encoder gives "".
  auto bad = rdbms_->UpdateDeviceParam(
      ctx_, "u1", "p", Json{{"a", std::numeric_limits<double>::infinity()}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::kInvalidParameter);

  // The table holds u1/p, u1/q and u2/p. The last query asks for four pairs and finds three, since
  // u2/q does not exist.
  const struct {
    std::vector<std::string> uids, names;
    size_t want;
  } queries[] = {
      {{}, {}, 3},
      {{"u1"}, {}, 2},
      {{}, {"p"}, 2},
      {{"u1"}, {"q"}, 1},
      {{"u1", "u2"}, {"p", "q"}, 3},
  };
  for (const auto& q : queries) {
    auto r =
        rdbms_->QueryDeviceSomeParams(ctx_, q.uids, q.names, {"uid", "name"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), q.want);
  }

  ASSERT_TRUE(rdbms_->DeleteDeviceSomeParams(ctx_, {"u1"}, {}));
  ASSERT_TRUE(rdbms_->DeleteDeviceSomeParams(ctx_, {}, {"p"}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM iot_device_param"), 3);
  // Both names of u1 go, so u2/p is the one row left.
  ASSERT_TRUE(rdbms_->DeleteDeviceSomeParams(ctx_, {"u1"}, {"p", "q"}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM iot_device_param"), 1);
}

TEST_F(DocumentsTest, Status) {
  // The clock is set in milliseconds and the stored time is in seconds, so 100'000 becomes 100.
  clock_.SetNowMs(100'000);
  ASSERT_TRUE(rdbms_->UpdateDeviceStatus(ctx_, "u1", "a", Json{{"v", 1}}));
  clock_.SetNowMs(200'000);
  ASSERT_TRUE(rdbms_->UpdateDeviceStatus(ctx_, "u1", "b", Json()));
  clock_.SetNowMs(300'000);
  // An object without members moves the time of u1/a to 300 but must leave its {"v":1} alone.
  ASSERT_TRUE(rdbms_->UpdateDeviceStatus(ctx_, "u1", "a", Json::object()));
  EXPECT_EQ(Text("SELECT reported FROM iot_device_status WHERE source = 'a'"),
            R"({"v":1})");
  EXPECT_EQ(Text("SELECT reported FROM iot_device_status WHERE source = 'b'"),
            "");
  // The clock still stands at 300 s, so u2/a gets the same time as u1/a.
  ASSERT_TRUE(rdbms_->UpdateDeviceStatus(ctx_, "u2", "a", Json{{"v", 2}}));

  auto all = rdbms_->LoadDeviceSomeStatus(ctx_, "u1", {});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // Newest first: source a was written again at 300, after b at 200. The "" stored for b reads
  // back as a null document.
  EXPECT_EQ((*all)[0], (model::DeviceStatus{"u1", "a", Json{{"v", 1}}, 300}));
  EXPECT_EQ((*all)[1], (model::DeviceStatus{"u1", "b", Json(), 200}));
  auto one = rdbms_->LoadDeviceSomeStatus(ctx_, "u1", {"b"});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Source, "b");

  // The rows are u1/a at 300, u1/b at 200 and u2/a at 300. A start of 250 thus finds two, and an
  // end of 200 finds u1/b because the bound is inclusive. The paged case returns one record but
  // still counts all three.
  const struct {
    const char* name;
    model::SearchDeviceSomeStatusInput in;
    int64_t want_total;
    size_t want_rows;
  } cases[] = {
      {"all", {}, 3, 3},
      {"uids", {{}, {"u2"}, {}, 0, 0}, 1, 1},
      {"sources", {{}, {}, {"a"}, 0, 0}, 2, 2},
      {"from", {{}, {}, {}, 250, 0}, 2, 2},
      {"until", {{}, {}, {}, 0, 200}, 1, 1},
      {"paged", {{1, 2, ""}, {}, {}, 0, 0}, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::SearchDeviceSomeStatusInput in = c.in;
    // Turns paging off for the other cases, so that total and record count must agree there.
    if (std::string(c.name) != "paged") in.page_size = 0;
    auto r = rdbms_->SearchDeviceSomeStatus(ctx_, {}, in);
    ASSERT_TRUE(r) << r.error().ToString();
    EXPECT_EQ(r->total, c.want_total);
    EXPECT_EQ(r->Records.size(), c.want_rows);
  }
}

}  // namespace
}  // namespace vek::iot::rdbms
