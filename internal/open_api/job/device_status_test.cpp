// The device-status push job on a fake clock: a recording scheduler advances
// the clock by each wait, the open-API fake answers the device search and
// records the pushes, and the settings live in the in-memory store.
#include "internal/open_api/job/device_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/log_capture.h"
#include "common/testing/test_support.h"
#include "common/utils/executor/task_pool.h"
#include "common/utils/executor/waits.h"
#include "internal/open_api/job/module.h"
#include "internal/service/registry.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_config.h"
#include "internal/service/testing/fake_open_api.h"

namespace vek::open_api {
namespace {

using std::chrono::milliseconds;

// The sid and its group are filled in although no push may contain them, so that the comparison of
// a whole message would notice them.
Device Dev(const std::string& uid, DeviceType type, bool online = true) {
  Device d;
  d.uid = uid;
  d.name = "n-" + uid;
  d.type = type;
  d.online = online;
  d.online_time = 1700000000;
  d.sid = 7;
  d.sid_group = "g";
  d.series = "TDOA";
  d.version = "1.2";
  d.product = "p";
  return d;
}

class DeviceStatusJobTest : public ::testing::Test {
 protected:
  // IntervalAndOnlineFlag calls this again for each of its cases, so it has to work on top of the
  // overrides of an earlier run.
  void SetUp() override {
    scoped_api_.reset();  // restores the slots before they are overridden
    scoped_config_.reset();
    config_ = std::make_shared<testing::FakeConfig>();
    api_ = std::make_shared<testing::FakeOpenApi>();
    scoped_config_ =
        std::make_unique<service::ScopedOverride<IConfig>>(config_);
    scoped_api_ = std::make_unique<service::ScopedOverride<IOpenApi>>(api_);
  }

  // Starts the job with a scheduler that ends it after `turns` waits; the
  // turns run on the calling thread, each wait advancing the clock.
  Status Start(int turns) {
    turns_left_ = turns;
    DeviceStatusJobDeps deps;
    deps.clock = &clock_;
    // Plays the scheduler: it records the wait, moves the clock by it and keeps the next turn
    // instead of running it, so turns never nest. The last permitted wait is still recorded before
    // it is refused, so Start(1) yields one wait.
    deps.after = [this](milliseconds d, std::function<void(bool)> next) {
      waits_.push_back(d.count());
      clock_.Advance(d);
      if (--turns_left_ <= 0) return false;
      next_ = std::move(next);
      return true;
    };
    // Only stores the first turn. A test that calls Start without Run therefore sees the
    // registration alone.
    deps.go = [this](std::function<void()> fn) { loop_ = std::move(fn); };
    // `read_setting` and `api` are left empty, so the job takes them from the process-wide
    // services, which SetUp has overridden with the fakes.
    return InitDeviceStatusPushJob(Context(), std::move(deps));
  }
  void Run(int turns) {
    ASSERT_TRUE(Start(turns));
    ASSERT_TRUE(loop_);
    // The first turn may leave a successor in next_. The loop below empties next_ before it calls
    // the turn, because the turn stores its own successor there; a refused wait stores none and
    // ends the loop.
    loop_();
    while (next_) std::exchange(next_, nullptr)(true);
  }
  // Called before Start, this plays the part of a value that was already stored when the job
  // registers its defaults.
  void SetCfg(Json v) { config_->values[kDeviceStatusSettingKey] = v; }
  // The answer ignores the search input, so offline devices come back even when only online ones
  // were asked for. Tests of the filter must look at Searches() instead.
  void Devices(std::vector<Device> devices) {
    api_->OnSearch(
        [devices](const SearchDevicesInput&) -> Result<SearchDevicesOutput> {
          SearchDevicesOutput out;
          out.page.total = static_cast<int64_t>(devices.size());
          out.records = devices;
          return out;
        });
  }
  std::vector<std::string> PushedUids() const {
    std::vector<std::string> uids;
    for (const auto& p : api_->Pushes()) uids.push_back(p.uid);
    return uids;
  }

  FakeClock clock_;
  std::shared_ptr<testing::FakeConfig> config_;
  std::shared_ptr<testing::FakeOpenApi> api_;
  std::unique_ptr<service::ScopedOverride<IConfig>> scoped_config_;
  std::unique_ptr<service::ScopedOverride<IOpenApi>> scoped_api_;
  // The job's first turn as handed to `go`; empty when no job was started.
  std::function<void()> loop_;
  std::function<void(bool)> next_;  // the turn after the last wait
  std::vector<int64_t> waits_;
  int turns_left_ = 0;
};

TEST_F(DeviceStatusJobTest, DefaultsAreRegisteredAndPushNothing) {
  Run(3);
  EXPECT_EQ(config_->values.at(kDeviceStatusSettingKey),
            (Json{{"cycleSeconds", 0},
                  {"intervalMilliseconds", 20},
                  {"onlyOnline", true}}));
  // While the setting is off, each turn does nothing but read it and wait a second.
  EXPECT_EQ(waits_, (std::vector<int64_t>{1000, 1000, 1000}));
  EXPECT_TRUE(api_->Searches().empty());
  EXPECT_TRUE(api_->Pushes().empty());
}

TEST_F(DeviceStatusJobTest, StoredValuesAreKeptAtRegistration) {
  SetCfg({{"cycleSeconds", 10},
          {"intervalMilliseconds", 50},
          {"onlyOnline", false}});
  // Start without Run is enough, since the registration happens before the job is handed to `go`.
  ASSERT_TRUE(Start(1));
  EXPECT_EQ(config_->values.at(kDeviceStatusSettingKey)["cycleSeconds"], 10);
}

TEST_F(DeviceStatusJobTest, OneMessagePerDevicePerCycle) {
  // The registration fills the missing interval with its default.
  SetCfg({{"cycleSeconds", 10}, {"onlyOnline", false}});
  Device anchor = Dev("a1", DeviceType::kAnchor);
  anchor.coordinate = DeviceCoordinate{{1.5, 2, 3}, "WGS84"};
  anchor.power = 80;
  Device tag = Dev("t1", DeviceType::kTag, false);
  tag.user_data = Json{{"k", "v"}};
  // The two kinds that are skipped stand between and after the pushed ones, so a pause spent on
  // them would show in the waits.
  Devices({anchor, Dev("gw", DeviceType::kSoftGateway), tag,
           Dev("le", DeviceType::kLocationEngine)});
  Run(6);  // two cycles: two pauses and the rest of the cycle each
  // The cycle lasts 10000 ms and its two pauses take 40, which leaves 9960. The fake clock moves
  // only by the recorded waits, so the numbers are exact.
  EXPECT_EQ(waits_, (std::vector<int64_t>{20, 20, 9960, 20, 20, 9960}));
  EXPECT_EQ(PushedUids(), (std::vector<std::string>{"a1", "t1", "a1", "t1"}));
  const auto searches = api_->Searches();
  ASSERT_EQ(searches.size(), 2u);
  const SearchDevicesInput& in = searches[0];
  // With "onlyOnline" false the filter stays unset; it does not ask for offline devices.
  EXPECT_FALSE(in.online.has_value());
  EXPECT_EQ(in.page.page_size, 0);
  EXPECT_TRUE(in.uids.empty());
  EXPECT_EQ(in.device_type, DeviceType::kNone);

  const auto pushes = api_->Pushes();
  EXPECT_FALSE(pushes[0].debug);
  // Comparing the whole message also proves what is missing from it: the sid, its group and the
  // "WGS84" of the coordinate.
  EXPECT_EQ(Json::parse(pushes[0].msg),
            (Json{{"uid", "a1"},
                  {"name", "Device"},
                  {"data",
                   {{"type", 4},
                    {"online", true},
                    {"onlineTime", 1700000000},
                    {"uid", "a1"},
                    {"power", 80},
                    {"product", "p"},
                    {"coordinate", {{"coords", {1.5, 2.0, 3.0}}}},
                    {"name", "n-a1"},
                    {"series", "TDOA"},
                    {"version", "1.2"}}}}));
  const Json tag_data = Json::parse(pushes[1].msg)["data"];
  // Values that the device does not have are left out of the message, not written as null.
  EXPECT_FALSE(tag_data.contains("coordinate"));
  EXPECT_FALSE(tag_data.contains("power"));
  EXPECT_EQ(tag_data["online"], false);
  EXPECT_EQ(tag_data["userData"], (Json{{"k", "v"}}));
}

TEST_F(DeviceStatusJobTest, IntervalAndOnlineFlag) {
  struct Case {
    Json interval;
    bool only_online;
    int64_t pause;
  };
  // 3 and 0 are raised to the minimum of 10, null is not a number and so reads as 0 and is raised
  // too, and 25 is kept.
  for (const Case& c : {Case{3, true, 10}, Case{0, true, 10},
                        Case{nullptr, false, 10}, Case{25, false, 25}}) {
    SCOPED_TRACE(c.interval.dump());
    // Gives each case a new config and API fake, so that exactly one search is recorded; waits_ is
    // not part of SetUp and is cleared separately.
    SetUp();
    waits_.clear();
    SetCfg({{"cycleSeconds", 1},
            {"intervalMilliseconds", c.interval},
            {"onlyOnline", c.only_online}});
    Devices({Dev("t1", DeviceType::kTag)});
    // One turn reaches the pause after the single device, which is the wait under test.
    Run(1);
    EXPECT_EQ(waits_, (std::vector<int64_t>{c.pause}));
    ASSERT_EQ(api_->Searches().size(), 1u);
    EXPECT_EQ(api_->Searches()[0].online,
              c.only_online ? std::optional<bool>(true) : std::nullopt);
  }
}

TEST_F(DeviceStatusJobTest, LongCycleIsFollowedAtOnce) {
  SetCfg({{"cycleSeconds", 1}, {"intervalMilliseconds", 10}});
  std::vector<Device> many;
  for (int i = 0; i < 150; ++i) {
    many.push_back(Dev("t" + std::to_string(i), DeviceType::kTag));
  }
  Devices(many);
  // 150 devices at 10 ms take 1500 ms of a 1000 ms cycle, so the rest is -500 and no wait is
  // handed over between cycles. 150 + 150 + 1 gives the 301 waits.
  Run(301);  // two cycles of 1.5 s, then the first pause of the third
  EXPECT_EQ(waits_.size(), 301u);
  for (int64_t w : waits_) EXPECT_EQ(w, 10);
  // The third search proves that the last wait belongs to a new cycle.
  EXPECT_EQ(api_->Searches().size(), 3u);
}

TEST_F(DeviceStatusJobTest, RestOfCycleWithinFiveMsIsNotWaited) {
  SetCfg({{"cycleSeconds", 1}, {"intervalMilliseconds", 996}});
  Devices({Dev("t1", DeviceType::kTag)});
  // 1000 - 996 leaves 4 ms, which is within the limit of 5, so the second wait is again a device
  // pause and not a rest.
  Run(2);  // 4 ms left after the pause: the next cycle starts at once
  EXPECT_EQ(waits_, (std::vector<int64_t>{996, 996}));
  EXPECT_EQ(api_->Searches().size(), 2u);
}

TEST_F(DeviceStatusJobTest, FailuresWaitASecond) {
  testing::ScopedLogCapture log;
  SetCfg({{"cycleSeconds", 10}});
  // The setting is on and readable here, so the job gets as far as the search before it fails.
  api_->OnSearch([](const SearchDevicesInput&) -> Result<SearchDevicesOutput> {
    return Error(Code::kDbOperationError, "db down");
  });
  Run(2);
  EXPECT_EQ(waits_, (std::vector<int64_t>{1000, 1000}));
  EXPECT_NE(log.Text().find("error device status search err "),
            std::string::npos)
      << log.Text();
  EXPECT_TRUE(api_->Pushes().empty());

  // The second half makes reading the setting fail. It runs the cycle directly, without the
  // registration, and so must set every dependency itself.
  waits_.clear();
  loop_ = nullptr;
  turns_left_ = 1;
  config_->fail_reads = true;
  DeviceStatusJobDeps deps;
  deps.clock = &clock_;
  deps.api = api_.get();
  deps.read_setting = CacheSettingReader();
  deps.after = [this](milliseconds d, std::function<void(bool)>) {
    waits_.push_back(d.count());
    return false;
  };
  // False because `after` refuses the wait, not because the read failed: a failed read alone only
  // leads to another wait.
  EXPECT_FALSE(RunDeviceStatusCycle(Context(), deps));
  EXPECT_EQ(waits_, (std::vector<int64_t>{1000}));
  EXPECT_NE(log.Text().find("error device status load cfg err "),
            std::string::npos);
}

TEST_F(DeviceStatusJobTest, ExceptionEndsTheJob) {
  testing::ScopedLogCapture log;
  SetCfg({{"cycleSeconds", 10}});
  api_->OnSearch([](const SearchDevicesInput&) -> Result<SearchDevicesOutput> {
    throw std::runtime_error("boom");
  });
  // A hundred turns are allowed, yet no wait is recorded: the exception leaves Step before there
  // is one to hand over, and Turn logs it and stops.
  Run(100);
  EXPECT_TRUE(waits_.empty());
  EXPECT_TRUE(log.HasLine("warning device status push exception boom"))
      << log.Text();
}

// Invariant: a waiting job holds no thread. A hundred jobs waiting for
// their second while the push is off are entries of the delay queue, the
// thread count stays where it was, and each reads the setting again when
// the fake clock reaches its second.
TEST_F(DeviceStatusJobTest, WaitingJobsHoldNoThread) {
  constexpr int kJobs = 100;
  // Runs on the fake clock, so delayed entries become due only when the test advances it.
  TaskPool pool(2, clock_);
  std::atomic<bool> ended{false};
  Latch second_reads(kJobs, clock_);
  std::atomic<int> reads{0};
  DeviceStatusJobDeps deps;
  deps.clock = &clock_;
  deps.api = api_.get();
  deps.read_setting = [&](const Context&,
                          const std::string&) -> Result<std::optional<Json>> {
    // The first 100 reads happen in the loop below, one for each job as it starts. Only later
    // reads count down, so the latch opens when 100 reads have followed the waits.
    if (++reads > kJobs) second_reads.CountDown();
    // An empty optional is a missing setting, which means off and therefore a wait of one second.
    return std::optional<Json>();
  };
  deps.after = [&](milliseconds d, std::function<void(bool)> next) {
    // Refusing the wait ends a job's chain; otherwise every turn would put another entry into the
    // queue.
    if (ended) return false;
    pool.RunAfter(d, [next = std::move(next)] { next(true); });
    return true;
  };
  // Counted after the pool was made, so that its own threads are part of the number.
  const int before = vek::testing::ProcessThreadCount();
  for (int i = 0; i < kJobs; ++i) {
    // True means that the wait was accepted, so each job now has its entry in the queue.
    ASSERT_TRUE(RunDeviceStatusCycle(Context(), deps));
  }
  EXPECT_EQ(pool.Delayed(), static_cast<size_t>(kJobs));
  EXPECT_EQ(vek::testing::ProcessThreadCount(), before);
  // 999 ms is one short of the retry wait, so all entries must still be there; the next
  // millisecond makes them due.
  clock_.Advance(milliseconds(999));
  EXPECT_EQ(pool.Delayed(), static_cast<size_t>(kJobs)) << "due too early";
  clock_.Advance(milliseconds(1));
  second_reads.Wait();
  EXPECT_EQ(vek::testing::ProcessThreadCount(), before);
  // Set before waiting for the pool, so that turns still to come do not renew themselves.
  ended = true;
  EXPECT_TRUE(pool.WaitIdle(std::chrono::minutes(1)));
}

TEST_F(DeviceStatusJobTest, RegistrationErrorStartsNoJob) {
  config_->fail_writes = true;
  auto st = Start(1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kDbOperationError);
  // The registration's error returns before `go` is called, so no first turn was stored.
  EXPECT_FALSE(loop_);
}

TEST_F(DeviceStatusJobTest, ModuleStartRegistersPushSettingsThenTheJob) {
  DeviceStatusJobDeps deps;
  deps.clock = &clock_;
  // Refuses every wait; the first turn is only stored in this test and never run.
  deps.after = [](milliseconds, std::function<void(bool)>) { return false; };
  deps.go = [this](std::function<void()> fn) { loop_ = std::move(fn); };
  ASSERT_TRUE(Init(Context(), deps));
  EXPECT_TRUE(loop_);
  EXPECT_EQ(config_->values.at("open.api.hook"),
            (Json{{"url", ""},
                  {"getTokenUrl", ""},
                  {"tokenHeader", "Authorization:Bearer "}}));
  EXPECT_EQ(config_->values.at("open.api.udp"),
            (Json{{"localAddress", ""}, {"address", ""}, {"testTag", ""}}));
  EXPECT_EQ(config_->values.at("open.api.mqtt"), (Json{{"address", ""},
                                                       {"topic", ""},
                                                       {"clientId", ""},
                                                       {"pullTopic", ""}}));
  EXPECT_TRUE(config_->values.contains(kDeviceStatusSettingKey));

  // Cleared so that the last check cannot see the turn stored by the successful start above.
  loop_ = nullptr;
  config_->fail_writes = true;
  auto st = Init(Context(), deps);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kDbOperationError);
  EXPECT_FALSE(loop_);
}

}  // namespace
}  // namespace vek::open_api
