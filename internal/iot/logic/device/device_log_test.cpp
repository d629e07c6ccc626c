/*
 * Runs DeviceLog against the fixture's database, with a settable clock and a fake settings service
 * in place of the real one. The expiry test writes entries of known age and counts what is left
 * under each setting; the search test checks filters, order, paging and totals. Database and
 * settings failures are provoked to see that their codes come back unchanged.
 */
#include "internal/iot/logic/device/device_log.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/iot/logic/rdbms/testing_env.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_config.h"

namespace vek::iot::device {
namespace {

constexpr int64_t kNow = 1'700'000'000;

class DeviceLogTest : public rdbms::testing::RdbmsTest {
 protected:
  void SetUp() override {
    RdbmsTest::SetUp();
    // The clock is set in milliseconds, while log times are in seconds.
    clock_.SetNowMs(kNow * 1000);
    log_ = std::make_unique<DeviceLog>(
        std::shared_ptr<rdbms::Rdbms>(rdbms_.get(), [](auto*) {}), clock_);
  }
  void Add(int64_t kind, std::string uid, std::string type, int64_t time) {
    model::AddDeviceLogInput in;
    in.DeviceType = kind;
    in.Uid = std::move(uid);
    in.LogType = std::move(type);
    in.Time = time;
    // The content is derived from the time, so a returned row can be recognised, such as "c400".
    in.Content = "c" + std::to_string(time);
    ASSERT_TRUE(log_->AddLog(ctx_, in));
  }
  std::vector<int64_t> Times(const model::SearchDeviceLogOutput& out) {
    std::vector<int64_t> t;
    for (const auto& r : out.Records) t.push_back(r.Time);
    return t;
  }

  std::shared_ptr<vek::testing::FakeConfig> config_ =
      std::make_shared<vek::testing::FakeConfig>();
  // Makes config_ the service that DeleteExpiredLog looks up. It must be declared after config_,
  // because members are initialised in order of declaration.
  service::ScopedOverride<IConfig> override_{config_};
  std::unique_ptr<DeviceLog> log_;
};

TEST_F(DeviceLogTest, ExpiryFollowsTheLiveDuration) {
  // The entries are 86401, 3600, 3599 and 0 seconds old. One hour removes the first two and leaves
  // 2; one day removes only the first and leaves 3, with hours "x" read as 0. A result of 4 means
  // nothing was deleted, as for INT64_MAX days, which overflows when multiplied by 24.
  struct Case {
    const char* name;
    // No value leaves the key out of the settings altogether, unlike a stored duration of zero.
    std::optional<Json> setting;
    int64_t left;
  } const cases[] = {
      {"absent", std::nullopt, 4},
      {"zero", Json{{"days", 0}, {"hours", 0}}, 4},
      {"one hour", Json{{"days", 0}, {"hours", 1}}, 2},
      {"numeric text", Json{{"days", "0"}, {"hours", "1"}}, 2},
      {"one day, hours not a number", Json{{"days", 1}, {"hours", "x"}}, 3},
      {"negative", Json{{"days", -1}, {"hours", 1}}, 4},
      {"too long to count", Json{{"days", INT64_MAX}}, 4},
      {"not an object", Json(7), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM iot_device_log");
    Add(4, "A1", "online", kNow - 86400 - 1);
    Add(4, "A1", "offline", kNow - 3600);  // exactly one hour old
    Add(4, "A1", "online", kNow - 3599);
    Add(4, "A1", "online", kNow);
    // Without this the setting of the previous case would still apply to "absent".
    config_->values.clear();
    if (c.setting) config_->values[kDeviceLogLiveDurationKey] = *c.setting;
    ASSERT_TRUE(log_->DeleteExpiredLog(ctx_));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM iot_device_log"), c.left);
  }

  // A setting that cannot be read fails the call; it is not treated as absent.
  config_->fail_reads = true;
  Status s = log_->DeleteExpiredLog(ctx_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kInternalError);
}

TEST_F(DeviceLogTest, SearchFiltersAndPages) {
  // The times are added out of order, so neither insertion order nor its reverse would pass for
  // newest first.
  Add(4, "A1", "online", 100);
  Add(4, "A1", "offline", 300);
  Add(5, "T1", "online", 200);
  Add(5, "T1", "offline", 400);

  model::SearchDeviceLogInput every;
  // A page size of 0 returns every match on one page.
  every.page_size = 0;
  auto all = log_->SearchLog(ctx_, every);
  ASSERT_TRUE(all) << all.error().ToString();
  EXPECT_EQ(Times(*all), (std::vector<int64_t>{400, 300, 200, 100}));
  EXPECT_EQ(all->total, 4);
  EXPECT_EQ(all->Records[0], (model::DeviceLog{"T1", "offline", 400, "c400"}));

  struct Case {
    const char* name;
    model::SearchDeviceLogInput in;
    std::vector<int64_t> times;
    int64_t total;
  };
  // Starts from an input without paging, so each case sets just the fields it is about.
  auto in = [](auto&& fill) {
    model::SearchDeviceLogInput i;
    i.page_size = 0;
    fill(i);
    return i;
  };
  // Both time bounds are inclusive: a start of 300 keeps the entry at 300, and an end of 200 the
  // one at 200. Pages count from 1, so with size 3 the first holds 400, 300 and 200, and the
  // second only 100, while the total stays 4.
  const Case cases[] = {
      {"start", in([](auto& i) { i.StartTime = 300; }), {400, 300}, 2},
      {"end", in([](auto& i) { i.EndTime = 200; }), {200, 100}, 2},
      {"kind", in([](auto& i) { i.DeviceType = 4; }), {300, 100}, 2},
      {"uid", in([](auto& i) { i.Uid = "T1"; }), {400, 200}, 2},
      {"log type", in([](auto& i) { i.LogType = "online"; }), {200, 100}, 2},
      {"second page",
       in([](auto& i) {
         i.page_size = 3;
         i.page = 2;
       }),
       {100},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = log_->SearchLog(ctx_, c.in);
    ASSERT_TRUE(r);
    EXPECT_EQ(Times(*r), c.times);
    EXPECT_EQ(r->total, c.total);
  }
}

TEST_F(DeviceLogTest, EmptyFieldsTakeTheColumnDefaults) {
  ASSERT_TRUE(log_->AddLog(ctx_, {}));
  // The comparisons with '' and 0 would not match NULL, so the count of 1 also shows that no
  // column was left NULL.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM iot_device_log WHERE uid = '' AND "
                   "log_type = '' AND content = '' AND time = 0 AND type = 0"),
            1);
  conn_->InjectFault({.nth = 1, .sql_contains = ""});
  Status s = log_->AddLog(ctx_, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kDbOperationError);
}

}  // namespace
}  // namespace vek::iot::device
