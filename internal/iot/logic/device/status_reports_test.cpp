/*
 * Checks how a report flows through StatusReports: a limit key in the cache decides whether it is
 * taken, a taken one refreshes the cached copy, a changed one may set a device column through the
 * task runner, and the status table gets its row through the writer. The first fixture records
 * table writes, runs on a fake clock and flushes the writer by hand, so each write has an exact
 * time. The second uses the temporary database and the writer's own worker, so a test advances the
 * clock and waits for idle before reading.
 */
#include "internal/iot/logic/device/status_reports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "internal/iot/logic/rdbms/testing_env.h"

namespace vek::iot::device {
namespace {

using namespace std::chrono_literals;

// A whole number of seconds, so reported times in Unix seconds are easy to derive: 3100 ms later
// the row carries 1'700'000'003.
constexpr int64_t kStartMs = 1'700'000'000'000;

// Records the writes (with the clock's time) instead of running them.
class RecordingTables : public StatusTables {
 public:
  explicit RecordingTables(const Clock& clock) : clock_(clock) {}
  struct StatusWrite {
    int64_t at_ms;
    std::string uid, source;
    Json doc;
  };
  struct RowWrite {
    int64_t at_ms;
    std::string uid;
    rdbms::DeviceUpdate update;
  };
  // Flattens the batch: `status` and `reported_s` grow together, so one index names the same row
  // in both, while `batches` still shows how many rows each call carried.
  Status BatchUpdateDeviceStatus(
      const Context&, const std::vector<model::DeviceStatus>& batch) override {
    for (const auto& r : batch) {
      status.push_back({clock_.NowMs(), r.Uid, r.Source, r.Reported});
      reported_s.push_back(r.ReportedTime);
    }
    batches.push_back(batch.size());
    return OkStatus();
  }
  Status UpdateDevice(const Context&, const std::string& uid,
                      const rdbms::DeviceUpdate& update) override {
    // Throws before recording, so a failed column write leaves no entry in `rows`.
    if (throw_on_row) throw std::runtime_error("boom");
    rows.push_back({clock_.NowMs(), uid, update});
    return OkStatus();
  }
  Result<std::vector<model::DeviceStatus>> LoadDeviceSomeStatus(
      const Context&, const std::string&,
      const std::vector<std::string>&) override {
    return Error(Code::kNotImplemented);
  }
  Result<model::SearchDeviceSomeStatusOutput> SearchDeviceSomeStatus(
      const Context&, const model::SearchDeviceSomeStatusInput&) override {
    return Error(Code::kNotImplemented);
  }
  Result<model::SearchDevicesOutput> SearchDevice(
      const Context&, const std::vector<std::string>&,
      const model::SearchDevicesInput&) override {
    return Error(Code::kNotImplemented);
  }

  std::vector<StatusWrite> status;
  std::vector<int64_t> reported_s;  // the rows' reported times
  std::vector<size_t> batches;      // rows per call
  std::vector<RowWrite> rows;
  bool throw_on_row = false;

 private:
  // Held by reference, so the clock must outlive this object; the fixture declares its clock first
  // for that reason.
  const Clock& clock_;
};

class StatusReportsTest : public ::testing::Test {
 protected:
  StatusReportsTest() {
    clock_.SetNowMs(kStartMs);
    // This runner calls the task at once on the caller's thread, so a column write is already in
    // `rows` when UpdateStatus returns.
    Rebuild([](std::function<void()> task) { task(); });
  }
  // Replaces only the reports object; the cache, the clock and the recorded writes carry over.
  void Rebuild(TaskRunner run) {
    // The table writes wait for the test's Flush.
    reports_ = std::make_unique<StatusReports>(
        cache_, clock_, tables_, std::move(run), StatusWriterOptions{},
        /*start_writer=*/false);
  }
  // Reports and writes the table rows due at once.
  Status Report(const std::string& source, Json doc,
                std::chrono::seconds expiry = 15s,
                const std::string& uid = "D1") {
    Status s = Unflushed(source, std::move(doc), expiry, uid);
    // The clock does not move between the report and the flush, so a recorded `at_ms` equals the
    // time of the report that caused it.
    reports_->writer().Flush();
    return s;
  }
  Status Unflushed(const std::string& source, Json doc,
                   std::chrono::seconds expiry = 15s,
                   const std::string& uid = "D1") {
    // The last two values are the lifetime of the cached copy and the interval after which an
    // unchanged document is written to the table again.
    return reports_->UpdateStatus(ctx_,
                                  {uid, source, std::move(doc), expiry, 60s});
  }
  // A missing or expired copy is a successful load with a null record. A failed load marks the
  // test as failed and returns a string that equals none of the expected documents.
  Json Cached(const std::string& source) {
    auto r = reports_->LoadCacheSomeStatus(ctx_, {"D1", source, 0s});
    EXPECT_TRUE(r) << r.error().ToString();
    return r ? r->Record : Json("<error>");
  }
  int64_t Elapsed() const { return clock_.NowMs() - kStartMs; }

  Context ctx_;
  FakeClock clock_;
  // Members are built in order of declaration: the cache and the tables take the clock, and the
  // constructor's Rebuild needs all three.
  cache::Cache cache_ = cache::New(clock_);
  std::shared_ptr<RecordingTables> tables_ =
      std::make_shared<RecordingTables>(clock_);
  std::unique_ptr<StatusReports> reports_;
};

TEST_F(StatusReportsTest,
       SteadyReportsTakeOnePerSecondAndWriteOncePerInterval) {
  const Json doc = {{"directNodeType", true}};
  const std::string key = "iot_device_status_D1_DirectNodeType";
  std::vector<int64_t> taken;
  for (int i = 0; i < 1900; ++i) {  // every 100 ms for 190 s
    ASSERT_TRUE(Report("DirectNodeType", doc));
    // A taken report sets the copy with the full expiry.
    if (cache_.MustGetExpire(ctx_, key) == 15s) taken.push_back(Elapsed());
    // After this step a copy set just now has 14.9 s left, so a report that is dropped next cannot
    // be mistaken for a taken one.
    clock_.Advance(100ms);
  }
  // The limit key lives through its last millisecond, so the next report
  // is taken 1.1 s later.
  ASSERT_GE(taken.size(), 170u);
  // Reports run from 0 to 189,900 ms and one in eleven is taken, which gives 173 taken reports,
  // the last at 189,200 ms.
  for (size_t i = 1; i < taken.size(); ++i) {
    ASSERT_EQ(taken[i] - taken[i - 1], 1100) << i;
  }
  // The first report writes; then one write as soon as the last one is more
  // than 60 s old.
  std::vector<int64_t> writes;
  for (const auto& w : tables_->status) writes.push_back(w.at_ms - kStartMs);
  // Only a taken report can write, so the times are multiples of 1100 ms. At 59,400 ms the first
  // write is not yet 60 s old; at 60,500 ms it is. The same gap of 55 taken reports then repeats.
  EXPECT_EQ(writes, (std::vector<int64_t>{0, 60500, 121000, 181500}));
  EXPECT_TRUE(tables_->rows.empty());  // "DirectNodeType" sets no column
  EXPECT_EQ(tables_->status[0].doc, doc);

  // The copy lives 15 s after the last taken report.
  clock_.SetNowMs(kStartMs + taken.back() + 15000);
  // The copy is still readable at exactly 15,000 ms and gone one millisecond later, so the expiry
  // bound is inclusive.
  EXPECT_EQ(Cached("DirectNodeType"), doc);
  clock_.Advance(1ms);
  EXPECT_TRUE(Cached("DirectNodeType").is_null());
}

TEST_F(StatusReportsTest,
       ChangesSetTheColumnAndTheTableAtMostEveryThreeSeconds) {
  ASSERT_TRUE(Report("Power", {{"power", 80}}));  // t = 0
  ASSERT_EQ(tables_->status.size(), 1u);
  ASSERT_EQ(tables_->rows.size(), 1u);
  EXPECT_EQ(tables_->rows[0].update.Power, 80);

  clock_.Advance(500ms);  // inside the 1-s limit: dropped
  // A report dropped by the limit still returns OK; only the unchanged copy and row count show
  // that it had no effect.
  ASSERT_TRUE(Report("Power", {{"power", 1}}));
  EXPECT_EQ(tables_->rows.size(), 1u);
  EXPECT_EQ(Cached("Power"), (Json{{"power", 80}}));

  clock_.Advance(4500ms);  // t = 5 s: last write > 3 s old
  ASSERT_TRUE(Report("Power", {{"power", 79}}));
  ASSERT_EQ(tables_->rows.size(), 2u);
  EXPECT_EQ(tables_->rows[1].update.Power, 79);
  ASSERT_EQ(tables_->status.size(), 2u);
  EXPECT_EQ(tables_->status[1].doc, (Json{{"power", 79}}));

  // The limit counts from the report taken at 5 s, so this one passes. The column follows a
  // changed value at once, while the table also needs more than 3 s since its last write, and only
  // 1.1 s have gone by.
  clock_.Advance(1100ms);  // t = 6.1 s: copy and column, not the table
  ASSERT_TRUE(Report("Power", {{"power", 78}}));
  ASSERT_EQ(tables_->rows.size(), 3u);
  EXPECT_EQ(tables_->rows[2].update.Power, 78);
  EXPECT_EQ(tables_->status.size(), 2u);
  EXPECT_EQ(Cached("Power"), (Json{{"power", 78}}));

  clock_.Advance(1100ms);  // t = 7.2 s: unchanged, interval not over
  ASSERT_TRUE(Report("Power", {{"power", 78}}));
  EXPECT_EQ(tables_->status.size(), 2u);
  EXPECT_EQ(tables_->rows.size(), 3u);

  // The report at 6.1 s skipped the table and so did not move its write time. Counted from there
  // the gap would be 2.2 s and this change would be held back too.
  clock_.Advance(1100ms);  // t = 8.3 s: a change 3.3 s after the last write
  ASSERT_TRUE(Report("Power", {{"power", 77}}));
  ASSERT_EQ(tables_->status.size(), 3u);
  EXPECT_EQ(tables_->status[2].doc, (Json{{"power", 77}}));
}

TEST_F(StatusReportsTest, SourcesSetTheirColumn) {
  struct Case {
    const char* source;
    Json doc;
    std::function<void(const rdbms::DeviceUpdate&)> check;
  };
  // The less obvious mappings: 79.7 is cut to 79, not rounded; ExtentProduct is read from the
  // "product" member, not from "extentProduct"; the date is stored as JSON text with its keys
  // sorted.
  const Case cases[] = {
      {"Power",
       {{"power", 79.7}},
       [](const auto& u) { EXPECT_EQ(u.Power, 79); }},
      {"Product",
       {{"product", "P1"}},
       [](const auto& u) { EXPECT_EQ(u.Product, "P1"); }},
      {"ExtentProduct",
       {{"product", "E1"}, {"extentProduct", "no"}},
       [](const auto& u) { EXPECT_EQ(u.ExtentProduct, "E1"); }},
      {"Restart",
       {{"needRestart", true}},
       [](const auto& u) { EXPECT_EQ(u.NeedRestart, true); }},
      {"ManufactureDate",
       {{"year", 2023}, {"month", 2}, {"day", 1}},
       [](const auto& u) {
         EXPECT_EQ(u.ManufactureDate, R"({"day":1,"month":2,"year":2023})");
       }},
  };
  // The clock stands still through the loop. Each source has its own limit key, so no case blocks
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // Cleared so that rows[0] belongs to this case; `status` is left to add up for the total at
    // the end.
    tables_->rows.clear();
    ASSERT_TRUE(Report(c.source, c.doc));
    ASSERT_EQ(tables_->rows.size(), 1u);
    const rdbms::DeviceUpdate& u = tables_->rows[0].update;
    // Counts the columns that were set, so a source that also touched another of these columns
    // would fail.
    const int set = u.Power.has_value() + u.Product.has_value() +
                    u.ExtentProduct.has_value() + u.NeedRestart.has_value() +
                    u.ManufactureDate.has_value() + u.Name.has_value() +
                    u.Online.has_value() + u.UserData.has_value();
    EXPECT_EQ(set, 1);
    c.check(u);
  }
  tables_->rows.clear();
  // A source without a column still reaches the status table: five cases and this one make six
  // rows.
  ASSERT_TRUE(Report("Heartbeat", {{"ttl", 3}}));
  EXPECT_TRUE(tables_->rows.empty());
  EXPECT_EQ(tables_->status.size(), std::size(cases) + 1);
}

TEST_F(StatusReportsTest, EmptyDocumentsChangeNothing) {
  // Covers both a null document and an object without members. Neither may set the limit key, or
  // the next real report within the second would be dropped.
  for (const Json& doc : {Json(), Json::object()}) {
    ASSERT_TRUE(Report("Power", doc));
  }
  EXPECT_FALSE(cache_.MustContains(ctx_, "iot_device_status_limit_D1_Power"));
  EXPECT_FALSE(cache_.MustContains(ctx_, "iot_device_status_D1_Power"));
  EXPECT_TRUE(tables_->status.empty());
  EXPECT_TRUE(tables_->rows.empty());
}

TEST_F(StatusReportsTest, NonFiniteNumberIsAnErrorAndCachesNothing) {
  // JSON has no form for NaN, so the report must be refused before a copy or a row is made from
  // it.
  Status s =
      Report("Power", {{"power", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kInvalidParameter);
  EXPECT_FALSE(cache_.MustContains(ctx_, "iot_device_status_D1_Power"));
  EXPECT_TRUE(tables_->status.empty());
  EXPECT_TRUE(tables_->rows.empty());
}

TEST_F(StatusReportsTest, ColumnWritesRunOnTheRunnerAndTheirFailuresLog) {
  std::vector<std::function<void()>> tasks;
  // The runner only collects the tasks, so the test decides when the column write runs. It
  // captures `tasks` by reference, so no report may come after that vector is gone.
  Rebuild([&](std::function<void()> t) { tasks.push_back(std::move(t)); });
  ASSERT_TRUE(Unflushed("Power", {{"power", 80}}));
  ASSERT_EQ(tasks.size(), 1u);  // the column; the table row waits
  EXPECT_TRUE(tables_->status.empty());
  EXPECT_TRUE(tables_->rows.empty());
  EXPECT_EQ(reports_->writer().Pending(), 1u);

  testing::ScopedLogCapture log;
  tables_->throw_on_row = true;
  // The exception must end inside the task: if it came out here, the test would fail instead of
  // finding the log line.
  for (auto& t : tasks) t();
  EXPECT_TRUE(log.HasLine("warning update power expect boom")) << log.Text();
  // The table row does not depend on the column, so it is written although the column write
  // failed.
  reports_->writer().Flush();
  EXPECT_EQ(tables_->status.size(), 1u);
}

TEST_F(StatusReportsTest, TableWritesOfARoundGoOutTogetherWithTheLatestDoc) {
  // Statistics of 3 tags, then a second report of the first one a table
  // write later (over 3 s), all before the writer's round ends.
  for (const char* uid : {"T1", "T2", "T3"}) {
    ASSERT_TRUE(Unflushed("Statistic", {{"revCount", 1}}, 10s, uid));
  }
  // Long enough to pass both the 1-s limit and the 3-s gap between table writes, so the second
  // report of T1 is queued and replaces the waiting one.
  clock_.Advance(3100ms);
  ASSERT_TRUE(Unflushed("Statistic", {{"revCount", 9}}, 10s, "T1"));
  EXPECT_TRUE(tables_->status.empty());
  reports_->writer().Flush();
  // Four reports become a single call with three rows.
  EXPECT_EQ(tables_->batches, (std::vector<size_t>{3}));
  ASSERT_EQ(tables_->status.size(), 3u);
  // The writer keeps its rows in an unordered map, so the place of T1 in the batch is not fixed
  // and has to be searched for.
  for (size_t i = 0; i < 3; ++i) {
    const auto& w = tables_->status[i];
    if (w.uid != "T1") continue;
    EXPECT_EQ(w.doc, (Json{{"revCount", 9}}));  // only the latest
    EXPECT_EQ(tables_->reported_s[i], (kStartMs + 3100) / 1000);
  }
  // The cached copies and their write times are those of the reports.
  EXPECT_EQ(
      reports_->LoadCacheSomeStatus(ctx_, {"T1", "Statistic", 0s})->Record,
      (Json{{"revCount", 9}}));
  clock_.Advance(1100ms);  // 1.1 s after the write of T1: no table write
  // The report passes the limit but queues nothing, and a flush with no rows does not call the
  // tables.
  ASSERT_TRUE(Report("Statistic", {{"revCount", 10}}, 10s, "T1"));
  EXPECT_EQ(tables_->status.size(), 3u);
}

class StatusTablesTest : public rdbms::testing::RdbmsTest {
 protected:
  void SetUp() override {
    RdbmsTest::SetUp();
    // The deleter does nothing because `rdbms_` of the base fixture stays the owner. `reports_` is
    // a member of the derived class and so is destroyed before the database.
    rdbms_shared_ = std::shared_ptr<rdbms::Rdbms>(rdbms_.get(), [](auto*) {});
    reports_ = std::make_unique<StatusReports>(
        cache::New(clock_), clock_, rdbms_shared_,
        [](std::function<void()> t) { t(); });
    // The real writer's round: 1 s of the clock after the first report.
  }
  std::shared_ptr<rdbms::Rdbms> rdbms_shared_;
  std::unique_ptr<StatusReports> reports_;
};

TEST_F(StatusTablesTest, QueryProduct) {
  ASSERT_TRUE(rdbms_->RegisterDevice(ctx_, DeviceType::kTag, "p", "T1"));
  ASSERT_TRUE(rdbms_->RegisterDevice(ctx_, DeviceType::kTag, "p", "T2"));
  rdbms::DeviceUpdate products;
  products.Product = "P1";
  products.ExtentProduct = "E1";
  ASSERT_TRUE(rdbms_->UpdateDevice(ctx_, "T1", products));

  // A uid that is not registered is left out of the result and is not an error.
  auto some = reports_->QueryProduct(ctx_, {{"T1", "nobody"}});
  ASSERT_TRUE(some) << some.error().ToString();
  ASSERT_TRUE(some->Records.has_value());
  EXPECT_EQ(
      *some->Records,
      (std::map<std::string, model::DeviceProduct>{{"T1", {"P1", "E1"}}}));

  auto none = reports_->QueryProduct(ctx_, {{"nobody"}});
  ASSERT_TRUE(none);
  // With no match the map itself is absent, not merely empty.
  EXPECT_FALSE(none->Records.has_value());

  // An empty request means all devices, so T2 is returned although its products were never set.
  auto all = reports_->QueryProduct(ctx_, {});
  ASSERT_TRUE(all);
  ASSERT_TRUE(all->Records.has_value());
  EXPECT_EQ(all->Records->size(), 2u);

  // Makes the first statement containing SELECT fail, so the query has to report the database
  // error, not an empty result.
  conn_->InjectFault({.nth = 1, .sql_contains = "SELECT"});
  auto failed = reports_->QueryProduct(ctx_, {{"T1"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, Code::kInternalError);
}

TEST_F(StatusTablesTest, ReportsReachTheStatusTable) {
  ASSERT_TRUE(reports_->UpdateStatus(
      ctx_, {"T1", "Heartbeat", {{"ttl", 3}}, 180s, 60s}));
  // The gap gives the two rows different reported seconds, on which the newest-first order below
  // depends. It also passes the first round's delay.
  clock_.Advance(2s);
  ASSERT_TRUE(reports_->UpdateStatus(
      ctx_, {"T1", "Power", {{"power", 50}}, 180s, 60s}));
  clock_.Advance(1s);
  // The clock has reached the second round's deadline, but the worker still needs real time to
  // write, hence the wait.
  ASSERT_TRUE(reports_->writer().WaitIdle(30s));

  // An empty source list loads every source of the device.
  auto loaded = reports_->LoadSomeStatus(ctx_, {"T1", {}});
  ASSERT_TRUE(loaded) << loaded.error().ToString();
  ASSERT_EQ(loaded->Records.size(), 2u);
  EXPECT_EQ(loaded->Records[0].Source, "Power");  // newest first
  EXPECT_EQ(loaded->Records[0].Reported, (Json{{"power", 50}}));
  EXPECT_EQ(loaded->Records[1].Reported, (Json{{"ttl", 3}}));

  model::SearchSomeStatusInput in;
  // Filters by source alone, so the Power row of the same device must not be counted.
  in.Sources = {"Heartbeat"};
  auto found = reports_->SearchSomeStatus(ctx_, in);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->total, 1);
  ASSERT_EQ(found->Records.size(), 1u);
  EXPECT_EQ(found->Records[0].Uid, "T1");
}

}  // namespace
}  // namespace vek::iot::device
