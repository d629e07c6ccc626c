#include "internal/iot/logic/device/online.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/cache/adapter_memory.h"
#include "common/testing/log_capture.h"
#include "internal/iot/logic/device/testing_store.h"

namespace vek::iot::device {
namespace {

using namespace std::chrono_literals;
using device_online::EventMsg;

constexpr char kTag[] = "a1b2c3d4e5f6";
constexpr char kSet[] = "iot_device_online_time";

// The tracker on a fake clock and a recording memory store; background
// tasks are captured and run by the test; UpdateOnline and the parameter
// read are fakes; events are captured by a plain subscriber.
class OnlineTest : public ::testing::Test {
 protected:
  OnlineTest() {
    topic_.Subscribe([this](const EventMsg& m) { events_.push_back(m); });
  }

  OnlineTracker NewTracker() {
    return OnlineTracker(OnlineDeps{
        .cache = cache_,
        .clock = clock_,
        .topic = topic_,
        .update_online =
            [this](const Context&, const model::UpdateOnlineInput& in) {
              rows_.push_back(in);
              if (row_failures_ > 0) {
                --row_failures_;
                return Status(Error(Code::kInternalError, "", "db down"));
              }
              return OkStatus();
            },
        // Row by row, so that each row and its retries are seen.
        .update_online_batch = nullptr,
        .load_params = [this](const Context&,
                              const model::LoadDeviceSomeParamsInput& in)
            -> Result<model::LoadDeviceSomeParamsOutput> {
          ++param_reads_;
          if (params_fail_) return Error(Code::kDbOperationError);
          model::LoadDeviceSomeParamsOutput out;
          for (const std::string& name : in.Names) {
            auto it = params_.find({in.Uid, name});
            if (it != params_.end())
              out.Records.push_back({in.Uid, name, it->second});
          }
          return out;
        },
        .run =
            [this](std::function<void()> f) { tasks_.push_back(std::move(f)); },
        .after =
            [this](std::chrono::milliseconds d, std::function<void()> f) {
              sleeps_.push_back(d);
              if (!stop_) tasks_.push_back(std::move(f));
            },
    });
  }

  void RunTasks() {
    while (!tasks_.empty()) {
      std::vector<std::function<void()>> now = std::move(tasks_);
      tasks_.clear();
      for (auto& f : now) f();
    }
  }
  int64_t Now() const { return clock_.NowMs() / 1000; }
  Status Beat(const std::string& uid, DeviceType kind,
              NodeType node = NodeType::kDirect) {
    return tracker_.Heartbeat(ctx_, {uid, {kind, ""}, node});
  }
  // The score of `member`; -1 when it is not in the set.
  int64_t Score(const std::string& member) {
    auto r = cache_->ZRange(ctx_, kSet, "-inf", "+inf",
                            {{.by_score = true, .with_scores = true}});
    EXPECT_TRUE(r);
    for (size_t i = 0; r && i + 1 < r->size(); i += 2) {
      if ((*r)[i].String() == member) {
        return static_cast<int64_t>((*r)[i + 1].Float64());
      }
    }
    return -1;
  }
  Json PeriodEntry(const std::string& uid) {
    auto v = cache_->Get(ctx_, "iot_device_heartbeat_period-" + uid);
    return v && *v ? (*v)->json() : Json();
  }
  // Whole seconds left of the online key.
  int64_t OnlineKeyLeft(const std::string& uid) {
    auto v = cache_->GetExpire(ctx_, "iot_device_online_" + uid);
    EXPECT_TRUE(v);
    return v ? std::chrono::duration_cast<std::chrono::seconds>(*v).count()
             : -1;
  }

  vek::testing::ScopedLogCapture log_;
  Context ctx_;
  FakeClock clock_;
  std::shared_ptr<testing::RecordingStore> store_ =
      std::make_shared<testing::RecordingStore>(
          cache::AdapterMemory::Create(clock_, false));
  cache::Cache cache_{store_};
  TaskPool pool_;
  Bus bus_{pool_};
  device_online::Topic topic_ = device_online::NewTopic(bus_);

  std::vector<EventMsg> events_;
  std::vector<std::function<void()>> tasks_;
  std::vector<model::UpdateOnlineInput> rows_;
  int row_failures_ = 0;
  std::map<std::pair<std::string, std::string>, Json> params_ = {
      // One position a minute when static.
      {{kTag, "TagParam"},
       Json{{"staticFrequency", 1.0 / 60}, {"frequency", 1}}}};
  bool params_fail_ = false;
  int param_reads_ = 0;
  std::vector<std::chrono::milliseconds> sleeps_;
  bool stop_ = false;
  OnlineTracker tracker_ = NewTracker();
};

TEST_F(OnlineTest, OnlineCycleOfANewTag) {
  const int64_t t0 = Now();
  const std::string member = std::string("5--") + kTag;
  ASSERT_TRUE(Beat(kTag, DeviceType::kTag));
  // The default period until the recomputation ran.
  EXPECT_EQ(OnlineKeyLeft(kTag), 60);
  EXPECT_EQ(PeriodEntry(kTag), (Json{{"period", 60}, {"time", t0}}));
  EXPECT_EQ(Score(member), t0 + 60);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], (EventMsg{{DeviceType::kTag, ""}, kTag, true}));
  EXPECT_TRUE(log_.HasLine(std::string("info 标签 ") + kTag + " online"));

  RunTasks();
  EXPECT_EQ(PeriodEntry(kTag), (Json{{"period", 180}, {"time", t0}}));
  EXPECT_EQ(Score(member), t0 + 180);
  ASSERT_EQ(rows_.size(), 1u);
  EXPECT_EQ(rows_[0].Uid, kTag);
  EXPECT_TRUE(rows_[0].Online);
  EXPECT_EQ(rows_[0].OnlineTime, t0);

  // A second packet 300 ms later is rate-limited: one refused set-if-absent
  // and nothing else.
  clock_.Advance(300ms);
  const int writes = store_->Writes();
  const int reads = store_->Calls("Get");
  ASSERT_TRUE(Beat(kTag, DeviceType::kTag));
  EXPECT_EQ(store_->Writes(), writes + 1);
  EXPECT_EQ(store_->Calls("Get"), reads);
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_TRUE(tasks_.empty());

  // Silent: still online at t0 + 180 (the member is not due before its
  // score), offline at the next sweep.
  clock_.Advance(std::chrono::milliseconds((t0 + 180) * 1000 - clock_.NowMs()));
  ASSERT_TRUE(tracker_.CheckOnline(ctx_, {}));
  EXPECT_EQ(events_.size(), 1u);
  clock_.Advance(1s);
  ASSERT_TRUE(tracker_.CheckOnline(ctx_, {}));
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1], (EventMsg{{DeviceType::kTag, ""}, kTag, false}));
  EXPECT_TRUE(log_.HasLine(std::string("info 标签 ") + kTag + " offline"));
  EXPECT_EQ(Score(member), -1);
  RunTasks();
  ASSERT_EQ(rows_.size(), 2u);
  EXPECT_FALSE(rows_[1].Online);
  EXPECT_EQ(rows_[1].OnlineTime, t0 + 180);

  // The next packet starts over.
  clock_.Advance(5s);
  ASSERT_TRUE(Beat(kTag, DeviceType::kTag));
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_TRUE(events_[2].Online);
}

TEST_F(OnlineTest, LocationEngineIsAnnouncedButHasNoRowWrite) {
  ASSERT_TRUE(Beat("engine", DeviceType::kLocationEngine));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(events_[0].Online);
  EXPECT_TRUE(log_.HasLine("info 定位 engine online"));
  RunTasks();
  EXPECT_EQ(Score("7--engine"), Now() + 10);
  clock_.Advance(11s);
  ASSERT_TRUE(tracker_.CheckOnline(ctx_, {}));
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_FALSE(events_[1].Online);
  EXPECT_TRUE(log_.HasLine("info 定位 engine offline"));
  RunTasks();
  EXPECT_TRUE(rows_.empty());
}

// A due member whose key is still there (renewed with a longer period) is
// kept with score now and looked at again a second later.
TEST_F(OnlineTest, DueMemberWithLiveKeyIsCheckedAgain) {
  const int64_t t0 = Now();
  ASSERT_TRUE(cache_->Set(ctx_, "iot_device_online_a1", Var(1), 60s));
  const cache::ZAddOptions none;
  ASSERT_TRUE(cache_->ZAdd(ctx_, kSet, &none, Var("4--a1"), t0 - 1));
  ASSERT_TRUE(tracker_.CheckOnline(ctx_, {}));
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(Score("4--a1"), t0);

  clock_.Advance(1s);
  ASSERT_TRUE(tracker_.CheckOnline(ctx_, {}));
  EXPECT_EQ(Score("4--a1"), t0 + 1);

  ASSERT_TRUE(cache_->Remove(ctx_, {"iot_device_online_a1"}));
  clock_.Advance(1s);
  ASSERT_TRUE(tracker_.CheckOnline(ctx_, {}));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], (EventMsg{{DeviceType::kAnchor, ""}, "a1", false}));
  RunTasks();
  ASSERT_EQ(rows_.size(), 1u);
  EXPECT_EQ(rows_[0].OnlineTime, t0 + 1);
}

TEST_F(OnlineTest, NothingDueWritesNothing) {
  ASSERT_TRUE(Beat(kTag, DeviceType::kTag));
  RunTasks();
  events_.clear();
  rows_.clear();
  clock_.Advance(100s);
  const int writes = store_->Writes();
  ASSERT_TRUE(tracker_.CheckOnline(ctx_, {}));
  EXPECT_EQ(store_->Writes(), writes);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(tasks_.empty());
}

// Every new uid is announced, but a flood of them writes the first few
// lines of a second and then one summary, by the next sweep at the latest.
TEST_F(OnlineTest, AFloodOfNewDevicesLogsAFewLinesAndASummary) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(Beat(fmt::format("{:012x}", 0xf00000 + i), DeviceType::kTag));
  }
  EXPECT_EQ(events_.size(), 20u);
  const std::string text = log_.Text();
  size_t online_lines = 0;
  for (size_t at = text.find(" online\n"); at != std::string::npos;
       at = text.find(" online\n", at + 1)) {
    ++online_lines;
  }
  EXPECT_EQ(online_lines, 5u) << text;
  EXPECT_TRUE(log_.HasLine("info 标签 000000f00004 online"));
  EXPECT_FALSE(log_.HasLine("info 标签 000000f00005 online"));
  clock_.Advance(1s);
  ASSERT_TRUE(tracker_.CheckOnline(ctx_, {}));
  EXPECT_TRUE(log_.HasLine(
      "info 15 more devices online within a second, not logged one by one"))
      << log_.Text();
}

// The first computed period moves the member also downwards; later
// recomputations run at most once every 30 s and leave the member alone.
TEST_F(OnlineTest, PeriodIsRecomputedAtMostEvery30Seconds) {
  params_[{kTag, "TagParam"}] = Json{{"staticFrequency", 0}, {"frequency", 10}};
  const int64_t t0 = Now();
  ASSERT_TRUE(Beat(kTag, DeviceType::kTag));
  RunTasks();
  EXPECT_EQ(param_reads_, 1);
  EXPECT_EQ(Score(std::string("5--") + kTag), t0 + 5);

  // Heartbeats 2 s apart (the rate-limit key of one lives through the next
  // whole second).
  params_[{kTag, "TagParam"}] = Json{{"frequency", 0.05}};
  for (int s = 2; s < 30; s += 2) {
    clock_.Advance(2s);
    ASSERT_TRUE(Beat(kTag, DeviceType::kTag));
    RunTasks();
  }
  EXPECT_EQ(param_reads_, 1);
  EXPECT_EQ(OnlineKeyLeft(kTag), 5);
  clock_.Advance(2s);
  ASSERT_TRUE(Beat(kTag, DeviceType::kTag));
  // This heartbeat still uses the period known so far.
  EXPECT_EQ(OnlineKeyLeft(kTag), 5);
  RunTasks();
  EXPECT_EQ(param_reads_, 2);
  EXPECT_EQ(PeriodEntry(kTag), (Json{{"period", 60}, {"time", t0 + 30}}));
  EXPECT_EQ(Score(std::string("5--") + kTag), t0 + 35);
  clock_.Advance(2s);
  ASSERT_TRUE(Beat(kTag, DeviceType::kTag));
  EXPECT_EQ(OnlineKeyLeft(kTag), 60);
  EXPECT_EQ(Score(std::string("5--") + kTag), t0 + 32 + 60);

  // A failed parameter read leaves the entry as it was.
  params_fail_ = true;
  clock_.Advance(30s);
  ASSERT_TRUE(Beat(kTag, DeviceType::kTag));
  RunTasks();
  EXPECT_EQ(PeriodEntry(kTag), (Json{{"period", 60}, {"time", t0 + 62}}));
}

TEST_F(OnlineTest, DefaultPeriodByNodeTypeAndKind) {
  const struct {
    DeviceType kind;
    NodeType node;
    int64_t period;
  } cases[] = {
      {DeviceType::kTag, NodeType::kDirect, 60},
      {DeviceType::kBeacon, NodeType::kIndirect, 60},
      {DeviceType::kAnchor, NodeType::kDirect, 10},
      {DeviceType::kGateway, NodeType::kDirect, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const std::string uid = "u" + std::to_string(static_cast<int>(c.kind));
    auto p = tracker_.LoadHeartbeat(ctx_, {uid, {c.kind, ""}, c.node});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Period, c.period);
  }
}

TEST_F(OnlineTest, RowUpdateIsTriedThreeTimes) {
  row_failures_ = 5;
  ASSERT_TRUE(Beat(kTag, DeviceType::kTag));
  RunTasks();
  ASSERT_EQ(rows_.size(), 3u);
  const std::string warn = std::string("warning 标签 ") + kTag +
                           " update online err Internal Error: db down";
  size_t lines = 0;
  for (size_t at = log_.Text().find(warn); at != std::string::npos;
       at = log_.Text().find(warn, at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u);
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{1s, 1s}));

  // A stopping process ends the retries at the first wait.
  rows_.clear();
  row_failures_ = 5;
  stop_ = true;
  clock_.Advance(200s);
  ASSERT_TRUE(tracker_.CheckOnline(ctx_, {}));
  RunTasks();
  EXPECT_EQ(rows_.size(), 1u);
}

TEST_F(OnlineTest, ThrowingHandlerReachesNeitherHeartbeatNorSweep) {
  topic_.Subscribe([](const EventMsg&) { throw std::runtime_error("boom"); });
  std::vector<EventMsg> later;
  topic_.Subscribe([&](const EventMsg& m) { later.push_back(m); });
  ASSERT_TRUE(Beat(kTag, DeviceType::kTag));
  RunTasks();
  clock_.Advance(200s);
  ASSERT_TRUE(tracker_.CheckOnline(ctx_, {}));
  EXPECT_EQ(later.size(), 2u);
  EXPECT_TRUE(log_.HasLine("error process device online exception boom"));
}

TEST_F(OnlineTest, StoreFailures) {
  // Heartbeat: only the sorted-set write's error is returned; a failed rate
  // limit counts as limited.
  const struct {
    const char* op;
    bool fails;
    size_t events;
  } beats[] = {
      {"ZAdd", true, 1},
      {"UpdateExpire", false, 0},  // second beat renews the key
  };
  for (const auto& c : beats) {
    SCOPED_TRACE(c.op);
    clock_.Advance(2s);
    events_.clear();
    store_->Fail({c.op});
    Status s = Beat(kTag, DeviceType::kTag);
    store_->Fail({});
    EXPECT_EQ(!s, c.fails);
    if (!s) {
      EXPECT_EQ(s.error().message, "store down");
    }
    EXPECT_EQ(events_.size(), c.events);
  }
  clock_.Advance(2s);
  store_->Fail({"SetIfNotExist"});
  EXPECT_TRUE(Beat("other", DeviceType::kTag));
  store_->Fail({});
  EXPECT_EQ(store_->Calls("ZAdd"), 2);

  // CheckOnline: read and re-adding errors are returned; the removal is
  // skipped after a failed re-add.
  RunTasks();
  clock_.Advance(1000s);
  ASSERT_TRUE(
      cache_->Set(ctx_, std::string("iot_device_online_") + kTag, Var(1), 60s));
  for (const char* op : {"ZRange", "ZAdd"}) {
    SCOPED_TRACE(op);
    store_->Fail({op});
    Status s = tracker_.CheckOnline(ctx_, {});
    store_->Fail({});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "store down");
  }
  EXPECT_EQ(store_->Calls("ZRemRangeByScore"), 0);
}

TEST(OnlineMember, Parse) {
  const struct {
    const char* text;
    OnlineMember want;
  } cases[] = {
      {"4--abc", {DeviceType::kAnchor, "", "abc"}},
      {"5-p-u1", {DeviceType::kTag, "p", "u1"}},
      {"x-p-u1", {DeviceType::kNone, "p", "u1"}},
      {"-1--u", {DeviceType::kNone, "1", "-u"}},
      {"7", {DeviceType::kLocationEngine, "", ""}},
      {"", {DeviceType::kNone, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseOnlineMember(c.text), c.want);
  }
}

}  // namespace
}  // namespace vek::iot::device
