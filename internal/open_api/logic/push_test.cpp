// The queue sets of the push service with recording transports: order,
// loss at a full executor, failures inside a batch, and independence of the
// transports and of the executors.
#include "internal/open_api/logic/push.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/http_peer.h"
#include "common/testing/log_capture.h"
#include "common/testing/udp_receiver.h"
#include "internal/open_api/logic/testing_settings.h"

namespace vek::open_api {
namespace {

// Records what each transport got; a transport can be held on a message
// until released, and made to throw on one.
class Recorder {
 public:
  Transports Make() {
    return {[this](const Context&, const PushMsg& m) { return Take(0, m); },
            [this](const Context&, const PushMsg& m) { return Take(1, m); },
            [this](const Context&, const PushMsg& m) { return Take(2, m); }};
  }
  void HoldOn(int transport, const std::string& msg) {
    std::lock_guard lock(mu_);
    hold_[transport] = msg;
  }
  void ThrowOn(int transport, const std::string& msg) {
    std::lock_guard lock(mu_);
    throw_[transport] = msg;
  }
  // Waits until the transport is held on its message.
  bool WaitHeld(int transport) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return held_[transport]; });
  }
  void Release(int transport) {
    std::lock_guard lock(mu_);
    hold_[transport].clear();
    cv_.notify_all();
  }
  bool WaitCount(int transport, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return got_[transport].size() >= n; });
  }
  std::vector<std::string> Got(int transport) {
    std::lock_guard lock(mu_);
    return got_[transport];
  }

 private:
  Status Take(int t, const PushMsg& m) {
    std::unique_lock lock(mu_);
    if (*m.msg == throw_[t]) throw std::runtime_error("boom");
    got_[t].push_back(*m.msg);
    cv_.notify_all();
    if (!hold_[t].empty() && *m.msg == hold_[t]) {
      held_[t] = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return hold_[t].empty(); });
    }
    return OkStatus();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string hold_[3], throw_[3];
  bool held_[3] = {};
  std::vector<std::string> got_[3];
};

class PushTest : public ::testing::Test {
 protected:
  void Push(const std::string& uid, const std::string& msg,
            bool debug = false) {
    ASSERT_TRUE(api_.PushJson(ctx_, {uid, msg, debug}));
  }
  static std::vector<std::string> Seq(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
    return out;
  }

  vek::testing::ScopedLogCapture log_;
  Recorder rec_;
  Context ctx_;
  sOpenApi api_{[] {
                  OpenApiOptions o;
                  o.sampling = testing::AlwaysLog();
                  return o;
                }(),
                rec_.Make()};
};

TEST_F(PushTest, FullExecutorDropsTheOldestOnOneTransportOnly) {
  rec_.HoldOn(0, "hold");
  Push("u1", "hold");
  ASSERT_TRUE(rec_.WaitHeld(0));
  // Paced by the other transports, so that only the held one falls behind.
  for (int i = 1; i <= 31; ++i) {
    Push("u1", std::to_string(i), /*debug=*/i == 1);
    ASSERT_TRUE(rec_.WaitCount(1, static_cast<size_t>(i) + 1));
    ASSERT_TRUE(rec_.WaitCount(2, static_cast<size_t>(i) + 1));
  }
  EXPECT_TRUE(log_.HasLine("warning openapi mqtt PushJson, lost 1"))
      << log_.Text();
  EXPECT_TRUE(log_.HasLine(
      R"(warning openapi mqtt lost msg {"debug":true,"msg":"MQ=="})"));
  rec_.Release(0);
  ASSERT_TRUE(rec_.WaitCount(0, 31));
  std::vector<std::string> want = {"hold"};
  for (auto& s : Seq(2, 31)) want.push_back(s);
  EXPECT_EQ(rec_.Got(0), want);
  EXPECT_EQ(rec_.Got(1).size(), 32u);
  EXPECT_EQ(rec_.Got(2).size(), 32u);
  EXPECT_EQ(api_.MqttCounts().total, 32);
  EXPECT_EQ(api_.MqttCounts().lost, 1);
  EXPECT_EQ(api_.UdpCounts().lost, 0);
  EXPECT_EQ(api_.HookCounts().lost, 0);
  EXPECT_EQ(log_.Text().find("udp PushJson, lost"), std::string::npos);
}

TEST_F(PushTest, DropWithoutDebugLogsOnlyTheCount) {
  rec_.HoldOn(1, "hold");
  Push("u1", "hold");
  ASSERT_TRUE(rec_.WaitHeld(1));
  for (int i = 1; i <= 32; ++i) Push("u1", std::to_string(i));
  EXPECT_TRUE(log_.HasLine("warning openapi udp PushJson, lost 1"));
  EXPECT_EQ(log_.Text().find("lost msg"), std::string::npos);
  rec_.Release(1);
  ASSERT_TRUE(rec_.WaitCount(1, 31));
  EXPECT_EQ(api_.UdpCounts().lost, 2);
}

// The count line is sampled: each one written carries every drop since the
// one before, so the lines add up to what was lost.
TEST(PushLostTest, SampledLinesCarryTheDropsSinceTheLastLine) {
  vek::testing::ScopedLogCapture log;
  Recorder rec;
  OpenApiOptions o;
  o.sampling = testing::AlwaysLog();
  o.sampling.push_lost = 0.5f;
  sOpenApi api(std::move(o), rec.Make());
  rec.HoldOn(1, "hold");
  ASSERT_TRUE(api.PushJson(Context(), {"u1", "hold", false}));
  ASSERT_TRUE(rec.WaitHeld(1));
  for (int i = 1; i <= 30 + 200; ++i) {
    ASSERT_TRUE(api.PushJson(Context(), {"u1", std::to_string(i), false}));
  }
  const int64_t lost = api.UdpCounts().lost;
  ASSERT_EQ(lost, 200);
  int64_t logged = 0;
  int lines = 0;
  const std::string head = "openapi udp PushJson, lost ";
  std::istringstream text(log.Text());
  for (std::string line; std::getline(text, line);) {
    auto at = line.find(head);
    if (at == std::string::npos) continue;
    logged += std::stoll(line.substr(at + head.size()));
    ++lines;
  }
  // With one line for every other drop on average, some carry more than
  // one; none is counted twice.
  EXPECT_GT(logged, lines);
  EXPECT_LE(logged, lost);
  rec.Release(1);
}

TEST_F(PushTest, FailureEndsTheBatchAndTheNextBatchRuns) {
  rec_.HoldOn(2, "hold");
  rec_.ThrowOn(2, "2");
  Push("u1", "hold");
  ASSERT_TRUE(rec_.WaitHeld(2));
  for (int i = 1; i <= 5; ++i) Push("u1", std::to_string(i));
  rec_.Release(2);  // 1..5 are taken as one batch
  ASSERT_TRUE(rec_.WaitCount(2, 2));
  Push("u1", "6");
  ASSERT_TRUE(rec_.WaitCount(2, 3));
  EXPECT_EQ(rec_.Got(2), (std::vector<std::string>{"hold", "1", "6"}));
  EXPECT_TRUE(log_.HasLine("error openapi hook PushJson, exception boom"))
      << log_.Text();
  ASSERT_TRUE(rec_.WaitCount(0, 7));
  EXPECT_EQ(rec_.Got(0).size(), 7u);  // the other transports got everything
}

TEST_F(PushTest, UidsOnOtherExecutorsAreNotHeldUp) {
  MultiExecutor<int> probe(20, 30, nullptr, DefaultClock());
  std::string other = "b0";
  for (int i = 1; probe.IndexFor(other) == probe.IndexFor("a"); ++i)
    other = "b" + std::to_string(i);
  rec_.HoldOn(0, "a-hold");
  Push("a", "a-hold");
  ASSERT_TRUE(rec_.WaitHeld(0));
  Push("a", "a-1");
  for (int i = 0; i < 3; ++i) Push(other, "b-" + std::to_string(i));
  ASSERT_TRUE(rec_.WaitCount(0, 4));
  EXPECT_EQ(rec_.Got(0),
            (std::vector<std::string>{"a-hold", "b-0", "b-1", "b-2"}));
  rec_.Release(0);
  ASSERT_TRUE(rec_.WaitCount(0, 5));
  EXPECT_EQ(rec_.Got(0).back(), "a-1");
}

// The consumers run as background work, so that a woken one does not
// preempt the position path that pushed.
TEST(PushServiceTest, TransportsRunOnBackgroundThreads) {
  const auto nice_of = [] {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  };
  const int nice_outside = nice_of();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> policies;  // guarded by mu
  std::vector<int> nices;     // guarded by mu
  auto record = [&](const Context&, const PushMsg&) {
    const int policy = sched_getscheduler(0);
    const int nice = nice_of();
    std::lock_guard lock(mu);
    policies.push_back(policy);
    nices.push_back(nice);
    cv.notify_all();
    return OkStatus();
  };
  OpenApiOptions o;
  o.sampling = testing::AlwaysLog();
  sOpenApi api(std::move(o), Transports{record, record, record});
  ASSERT_TRUE(api.PushJson(Context(), {"u1", "m", false}));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10),
                          [&] { return policies.size() == 3; }));
  EXPECT_EQ(policies,
            (std::vector<int>{SCHED_BATCH, SCHED_BATCH, SCHED_BATCH}));
  // Lighter than the producer's thread, whose weight stays as it was.
  const int lighter = std::min(19, nice_outside + 5);
  EXPECT_EQ(nices, (std::vector<int>{lighter, lighter, lighter}));
  EXPECT_EQ(nice_of(), nice_outside);
}

TEST(PushServiceTest, NoTargetConfiguredConsumesEverythingSilently) {
  vek::testing::ScopedLogCapture log;
  testing::FakeSettings settings;
  settings.Set(kMqttSettingKey, {{"address", ""}, {"topic", ""}});
  settings.Set(kUdpSettingKey, {{"address", ""}, {"localAddress", ""}});
  settings.Set(kHookSettingKey, {{"url", ""}, {"getTokenUrl", ""}});
  OpenApiOptions o;
  o.read_setting = settings.Reader();
  o.sampling = testing::AlwaysLog();
  sOpenApi api(std::move(o));
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(api.PushJson(Context(), {"u" + std::to_string(i % 7), "{}"}));
  // Nothing was queued: the consumers never woke.
  for (const auto& c : {api.MqttCounts(), api.UdpCounts(), api.HookCounts()}) {
    EXPECT_EQ(c.total, 100);
    EXPECT_EQ(c.idle, 100);
    EXPECT_EQ(c.lost, 0);
  }
  EXPECT_EQ(api.hook_push()->Pushes(), 0);
  EXPECT_EQ(log.Text(), "");
}

TEST(PushServiceTest, TargetsAreLookedAtAgainAfterTheRecheckTime) {
  FakeClock clock;
  std::atomic<bool> has[3] = {false, false, false};
  std::atomic<int> looks{0};
  auto check = [&](int t) {
    return [&, t](const Context&) {
      ++looks;
      return has[t].load();
    };
  };
  Recorder rec;
  OpenApiOptions o;
  o.clock = &clock;
  sOpenApi api(std::move(o), rec.Make(), {check(0), check(1), check(2)});
  auto push = [&](const std::string& m) {
    ASSERT_TRUE(api.PushJson(Context(), {"u1", m, false}));
  };
  push("1");
  EXPECT_EQ(looks, 3);
  has[1] = true;
  push("2");  // still idle: looked at 100 ms later
  EXPECT_EQ(looks, 3);
  clock.Advance(sOpenApi::kTargetRecheck);
  push("3");
  EXPECT_EQ(looks, 6);
  ASSERT_TRUE(rec.WaitCount(1, 1));
  EXPECT_EQ(rec.Got(1), std::vector<std::string>{"3"});
  has[1] = false;
  clock.Advance(sOpenApi::kTargetRecheck);
  push("4");
  EXPECT_EQ(api.UdpCounts().total, 4);
  EXPECT_EQ(api.UdpCounts().idle, 3);
  EXPECT_EQ(api.MqttCounts().idle, 4);
  EXPECT_TRUE(rec.Got(0).empty());
}

// A target set by a write of the settings takes the very next message; the
// gate goes back to looking every 100 ms once that long passed since the
// write.
TEST(PushServiceTest, NoMessageIsConsumedAfterATargetWasJustSet) {
  FakeClock clock;
  std::atomic<bool> has[3] = {false, false, false};
  std::atomic<int> looks{0};
  std::atomic<uint64_t> generation{7};
  auto check = [&](int t) {
    return [&, t](const Context&) {
      ++looks;
      return has[t].load();
    };
  };
  Recorder rec;
  OpenApiOptions o;
  o.clock = &clock;
  o.settings_generation = [&] { return generation.load(); };
  sOpenApi api(std::move(o), rec.Make(), {check(0), check(1), check(2)});
  auto push = [&](const std::string& m) {
    ASSERT_TRUE(api.PushJson(Context(), {"u1", m, false}));
  };
  push("1");
  clock.Advance(sOpenApi::kTargetRecheck);
  push("2");
  const int settled = looks;
  push("3");
  EXPECT_EQ(looks, settled);  // closed, and not looked at again yet
  has[1] = true;
  ++generation;
  push("4");
  ASSERT_TRUE(rec.WaitCount(1, 1));
  EXPECT_EQ(rec.Got(1), std::vector<std::string>{"4"});
  clock.Advance(sOpenApi::kTargetRecheck);
  push("5");
  const int after = looks;
  push("6");
  EXPECT_EQ(looks, after);
  ASSERT_TRUE(rec.WaitCount(1, 3));
  EXPECT_EQ(api.UdpCounts().idle, 3);
}

TEST(PushServiceTest, TheTransportsTellWhetherTheyHaveATarget) {
  vek::testing::UdpReceiver udp;
  vek::testing::HttpPeer web(
      [](const vek::testing::HttpSeen&) { return vek::testing::HttpReply{}; });
  FakeClock clock;
  testing::FakeSettings settings;
  OpenApiOptions o;
  o.read_setting = settings.Reader();
  o.clock = &clock;
  sOpenApi api(std::move(o));
  auto push = [&](const std::string& m) {
    ASSERT_TRUE(api.PushJson(Context(), {"u1", m, false}));
    clock.Advance(sOpenApi::kTargetRecheck);
  };
  push("none");
  settings.Set(kUdpSettingKey, {{"address", udp.addr()}});
  settings.Set(kHookSettingKey, {{"url", web.url() + "/hook"}});
  // An address without a client yet: nothing to publish with.
  settings.Set(kMqttSettingKey, {{"address", "127.0.0.1:1"}, {"topic", "t"}});
  push("both");
  EXPECT_EQ(udp.Next(), "both");
  ASSERT_TRUE(web.WaitFor(1));
  EXPECT_EQ(web.Seen()[0].body, "both");
  // UDP keeps its last connection when its address is emptied.
  settings.Set(kUdpSettingKey, {{"address", ""}});
  settings.Set(kHookSettingKey, {{"url", ""}});
  push("udp only");
  EXPECT_EQ(udp.Next(), "udp only");
  EXPECT_EQ(api.UdpCounts().idle, 1);
  EXPECT_EQ(api.HookCounts().idle, 2);
  EXPECT_EQ(api.MqttCounts().idle, 3);
  EXPECT_EQ(web.Seen().size(), 1u);
}

}  // namespace
}  // namespace vek::open_api
