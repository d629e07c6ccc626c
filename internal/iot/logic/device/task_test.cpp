// Retrying tasks through sDevice on a fake clock: the store's expiry and
// every "now" of the sweep follow it, so retry timings need no real waits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "internal/iot/logic/device/testing_invoke.h"

namespace vek::iot::device {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::vector<std::string>>;

constexpr char kSet[] = "iot_device_task";

class TaskTest : public testing::InvokeTestBase {
 protected:
  void SetUp() override {
    InvokeTestBase::SetUp();
    Device("a1", DeviceType::kAnchor, true);
    Device("a2", DeviceType::kAnchor, true);
    Device("off", DeviceType::kAnchor, false);
    t0_ = clock_.NowSec();
  }

  Status Add(const std::string& uid, const std::string& service,
             int64_t interval, int64_t limit, int64_t delay = 0,
             Json data = Json()) {
    return device_->AddTask(
        ctx_, {uid, service, std::move(data), interval, limit, delay});
  }
  // Moves the clock to t0 + `s` seconds and sweeps.
  Status SweepAt(int64_t s) {
    clock_.SetNowMs((t0_ + s) * 1000);
    return device_->CheckTasks(ctx_, {});
  }
  // The seconds (after t0) of the sweeps among t0+1 .. t0+`last` that sent
  // something to `uid`, sweeping every second.
  std::vector<int64_t> SendSeconds(const std::string& uid, int64_t last) {
    std::vector<int64_t> at;
    for (int64_t s = 1; s <= last; ++s) {
      const size_t before = Sent().size();
      EXPECT_TRUE(SweepAt(s));
      const auto sent = Sent();
      for (size_t i = before; i < sent.size(); ++i) {
        if (sent[i].uid == uid) at.push_back(s);
      }
    }
    return at;
  }
  // The members of the task set with their due seconds after t0.
  std::map<std::string, int64_t> Members() {
    auto r = (*cache_)->ZRange(ctx_, kSet, "-inf", "+inf",
                               {{.by_score = true, .with_scores = true}});
    EXPECT_TRUE(r);
    std::map<std::string, int64_t> out;
    for (size_t i = 0; r && i + 1 < r->size(); i += 2) {
      out[(*r)[i].String()] = static_cast<int64_t>((*r)[i + 1].Float64()) - t0_;
    }
    return out;
  }
  // The stored data of a task; null when there is none.
  Json Data(const std::string& task_key) {
    auto v = (*cache_)->Get(ctx_, "iot_device_task_data_" + task_key);
    return v && *v ? (*v)->json() : Json();
  }

  int64_t t0_ = 0;
};

TEST_F(TaskTest, SilentDeviceIsAskedUpToTheLimit) {
  ASSERT_TRUE(Add("a1", "ReadDeviceInfo", 5, 3));
  EXPECT_EQ(Members(),
            (std::map<std::string, int64_t>{{"a1-ReadDeviceInfoAck", 0}}));
  EXPECT_EQ(Data("a1-ReadDeviceInfoAck"),
            (Json{{"uid", "a1"},
                  {"retryInterval", 5},
                  {"maxRetryTimes", 3},
                  {"serviceName", "ReadDeviceInfo"},
                  {"serviceData", nullptr},
                  {"taskKey", "a1-ReadDeviceInfoAck"},
                  {"tryTimes", 0}}));

  // Nothing in the second of the call (the due range excludes now).
  EXPECT_TRUE(SweepAt(0));
  EXPECT_TRUE(Sent().empty());
  // First at t0+1, then every 5 s: three sends in all.
  EXPECT_EQ(SendSeconds("a1", 13), (std::vector<int64_t>{1, 7, 13}));
  EXPECT_EQ(
      SentNames(),
      (Names{{"ReadDeviceInfo"}, {"ReadDeviceInfo"}, {"ReadDeviceInfo"}}));
  EXPECT_TRUE(Members().empty()) << "the third send is not re-queued";
  EXPECT_EQ(Data("a1-ReadDeviceInfoAck").at("tryTimes"), 2);
  // The data of the second send (t0+7) lives 25 s.
  clock_.SetNowMs((t0_ + 32) * 1000);
  EXPECT_FALSE(Data("a1-ReadDeviceInfoAck").is_null());
  clock_.SetNowMs((t0_ + 32) * 1000 + 1);
  EXPECT_TRUE(Data("a1-ReadDeviceInfoAck").is_null());
  EXPECT_EQ(SendSeconds("a1", 40), std::vector<int64_t>{});
}

TEST_F(TaskTest, AcknowledgementEndsTheTask) {
  ASSERT_TRUE(Add("a1", "ReadDeviceInfo", 5, 3));
  ASSERT_TRUE(Add("a2", "ReadDeviceInfo", 5, 3));
  ASSERT_TRUE(SweepAt(1));
  callbacks_.ProcessAck(ctx_, "a1", "ReadDeviceInfoAck");
  EXPECT_EQ(Members(),
            (std::map<std::string, int64_t>{{"a2-ReadDeviceInfoAck", 6}}));
  EXPECT_TRUE(Data("a1-ReadDeviceInfoAck").is_null());
  EXPECT_FALSE(Data("a2-ReadDeviceInfoAck").is_null());
  EXPECT_EQ(SendSeconds("a1", 20), std::vector<int64_t>{});
  // An acknowledgement without a task changes nothing.
  callbacks_.ProcessAck(ctx_, "a1", "FindAck");
}

TEST_F(TaskTest, PendingTaskIsKept) {
  ASSERT_TRUE(Add("a1", "ReadNetParam", 5, 3, 2, {{"a", 1}}));
  clock_.Advance(1s);
  ASSERT_TRUE(Add("a1", "ReadNetParam", 10, 0, 0, {{"b", 2}}));
  EXPECT_EQ(Members(),
            (std::map<std::string, int64_t>{{"a1-ReadNetParamAck", 2}}));
  const Json data = Data("a1-ReadNetParamAck");
  EXPECT_EQ(data.at("serviceData"), (Json{{"a", 1}}));
  EXPECT_EQ(data.at("retryInterval"), 5);
  EXPECT_EQ(data.at("maxRetryTimes"), 3);
  // Sent with its data; one task per (uid, service).
  EXPECT_EQ(SendSeconds("a1", 3), std::vector<int64_t>{3});
  EXPECT_EQ(Sent()[0].packet.at("messages"),
            (Json::array({{{"name", "ReadNetParam"}, {"data", {{"a", 1}}}}})));
}

TEST_F(TaskTest, TimingByLimitAndDelay) {
  const struct {
    const char* name;
    int64_t interval, limit, delay;
    int64_t until;
    std::vector<int64_t> sends;
  } cases[] = {
      {"no limit", 5, 0, 0, 26, {1, 7, 13, 19, 25}},
      {"limit 1", 5, 1, 0, 20, {1}},
      {"delayed start", 5, 2, 5, 20, {6, 12}},
      {"interval 10", 10, 5, 0, 30, {1, 12, 23}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t0_ = clock_.NowSec() + 100;
    clock_.SetNowMs(t0_ * 1000);
    ASSERT_TRUE(Add("a1", "ReadStatus", c.interval, c.limit, c.delay));
    EXPECT_EQ(SendSeconds("a1", c.until), c.sends);
    callbacks_.ProcessAck(ctx_, "a1", "ReadStatusAck");  // ends "no limit"
  }
}

TEST_F(TaskTest, DueTasksOfOneDeviceGoInOneSend) {
  ASSERT_TRUE(Add("a1", "ReadDeviceInfo", 5, 3));
  ASSERT_TRUE(Add("a1", "ReadNetParam", 5, 3));
  ASSERT_TRUE(Add("a2", "ReadDeviceInfo", 5, 3));
  ASSERT_TRUE(SweepAt(1));
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].uid, "a1");
  EXPECT_EQ(SentNames()[0],
            (std::vector<std::string>{"ReadDeviceInfo", "ReadNetParam"}));
  EXPECT_EQ(sent[1].uid, "a2");
}

TEST_F(TaskTest, OfflineDevices) {
  // Intended: with no due device online every due task waits; once one is
  // online the due tasks of the offline ones are dropped.
  ASSERT_TRUE(Add("off", "ReadDeviceInfo", 5, 3));
  ASSERT_TRUE(Add("nobody", "ReadDeviceInfo", 5, 3));
  ASSERT_TRUE(SweepAt(1));
  ASSERT_TRUE(SweepAt(4));
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Members().size(), 2u);
  EXPECT_EQ(Data("off-ReadDeviceInfoAck").at("tryTimes"), 0);

  ASSERT_TRUE(Add("a1", "ReadDeviceInfo", 5, 3));
  ASSERT_TRUE(SweepAt(5));
  EXPECT_EQ(SentNames(), (Names{{"ReadDeviceInfo"}}));
  EXPECT_EQ(Sent()[0].uid, "a1");
  EXPECT_EQ(Members(),
            (std::map<std::string, int64_t>{{"a1-ReadDeviceInfoAck", 10}}));
}

TEST_F(TaskTest, DeviceAnnouncedOnlineBeforeItsRowIsWrittenKeepsItsTask) {
  // "off" has just been announced online (its heartbeat set the tracker's
  // state) and its row still says offline, as while the row waits in the
  // batch writer. Its task is sent, not dropped with the offline ones.
  ASSERT_TRUE(device_->Heartbeat(ctx_, {"off", {DeviceType::kAnchor, ""}, {}}));
  Exec("UPDATE iot_device SET online = 0 WHERE uid = 'off'");
  ASSERT_TRUE(Add("off", "UpgradeFirmware", 5, 3));
  ASSERT_TRUE(Add("a1", "ReadDeviceInfo", 5, 3));
  ASSERT_TRUE(Add("nobody", "ReadDeviceInfo", 5, 3));
  ASSERT_TRUE(SweepAt(1));
  std::vector<std::string> receivers;
  for (const auto& p : Sent()) receivers.push_back(p.uid);
  EXPECT_EQ(receivers, (std::vector<std::string>{"a1", "off"}));
  EXPECT_EQ(Members(),
            (std::map<std::string, int64_t>{{"a1-ReadDeviceInfoAck", 6},
                                            {"off-UpgradeFirmwareAck", 6}}));
}

TEST_F(TaskTest, ExpiredDataIsLoggedAndDropped) {
  vek::testing::ScopedLogCapture log;
  ASSERT_TRUE(Add("a1", "ReadDeviceInfo", 1, 0));  // data lives 5 s
  ASSERT_TRUE(Add("a2", "ReadDeviceInfo", 5, 0, 10));
  (void)(*cache_)->Set(ctx_, "iot_device_task_data_a2-ReadDeviceInfoAck",
                       Var(Json{{"uid", 5}}), 0ns);  // no longer parses
  clock_.SetNowMs((t0_ + 11) * 1000);
  ASSERT_TRUE(device_->CheckTasks(ctx_, {}));
  EXPECT_TRUE(
      log.HasLine("warning CheckTaskSync a1-ReadDeviceInfoAck get data "
                  "expired"));
  EXPECT_TRUE(
      log.HasLine("warning CheckTaskSync a2-ReadDeviceInfoAck get data "
                  "expired"));
  // No task was left to send: the due range is cleared all the same.
  EXPECT_TRUE(Members().empty());
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(log.HasLine("debug CheckTaskSync Rem 2"));
}

TEST_F(TaskTest, SendErrorsKeepTheRetry) {
  Refuse("a1", Error(Code::kOperationFailed, "full"));
  ASSERT_TRUE(Add("a1", "ReadDeviceInfo", 5, 3));
  Status r = SweepAt(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(Code::kOperationFailed, "full"));
  EXPECT_EQ(Members(),
            (std::map<std::string, int64_t>{{"a1-ReadDeviceInfoAck", 6}}));
}

TEST_F(TaskTest, AcknowledgementDuringTheSweepIsNotUndone) {
  // a1's send brings a2's acknowledgement before a2's task is re-queued:
  // the re-queue writes only members still present.
  ASSERT_TRUE(Add("a1", "ReadDeviceInfo", 5, 3));
  ASSERT_TRUE(Add("a2", "ReadDeviceInfo", 5, 3));
  OnSend([this](const std::string& uid) {
    if (uid == "a1") callbacks_.ProcessAck(ctx_, "a2", "ReadDeviceInfoAck");
  });
  ASSERT_TRUE(SweepAt(1));
  EXPECT_EQ(Members(),
            (std::map<std::string, int64_t>{{"a1-ReadDeviceInfoAck", 6}}));
}

}  // namespace
}  // namespace vek::iot::device
