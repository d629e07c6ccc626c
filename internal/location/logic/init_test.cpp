/*
 * Tests the start-up sequence, the reaction to device events, the backup job and the loopback UDP
 * input against fakes that stand in for the device, configuration and location services. The
 * fixture installs the fakes through scoped overrides, and StartLocation logs the start-up calls
 * it receives, so order and arguments can be checked afterwards. Where a test needs control over
 * background work, it passes its own Go, which runs the task inline or queues it, and a fake clock
 * drives the 5-s delay. Tests that reach Init also pass their own subscribe function and the
 * fixture's timer, and TearDown stops what Init left running.
 */
#include "internal/location/logic/init.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "common/config/config.h"
#include "common/testing/udp_receiver.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_config.h"
#include "internal/service/testing/fake_device.h"
#include "internal/service/testing/fake_location.h"

namespace vek::location {
namespace {

using namespace std::chrono_literals;

// The recording location service: position events and offline notices (the
// base fake), and the calls of the start-up's own operations in order.
class StartLocation final : public testing::FakeLocation {
 public:
  // Results handed back by Migrate and CheckBackup. They are read without the lock, so a test sets
  // them before the calls can come.
  Status migrate = OkStatus();
  Status check_backup = OkStatus();
  // Wins over check_backup: with both set, CheckBackup throws and returns no status.
  bool throw_backup = false;

  // Hands out a copy made under the lock, so a test can compare it while the backup job may still
  // be adding calls.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<ValidParamInput> valids() const {
    std::lock_guard lock(mu_);
    return valids_;
  }

  // Logs the call before returning the result, so a failed migration still shows in calls().
  Status Migrate(const Context&) override {
    Call("Migrate");
    return migrate;
  }
  void ShowAnchorDiag(const Context&) override { Call("ShowAnchorDiag"); }
  void ShowTagDiag(const Context&) override { Call("ShowTagDiag"); }
  // Fails on every call, so each start that succeeds with this fake also shows that a wall error
  // does not end it.
  Status ValidAllMapWall(const Context&) override {
    Call("ValidAllMapWall");
    return Error(Code::kInternalError);  // passed over
  }
  // Logged ahead of the throw, so calls() counts the runs that ended in an exception too.
  Status CheckBackup(const Context&) override {
    Call("CheckBackup");
    if (throw_backup) throw std::runtime_error("boom");
    return check_backup;
  }
  Result<ValidParamOutput> Valid(const Context&,
                                 const ValidParamInput& in) override {
    // Call takes and releases mu_ itself, so it must come before the lock below; mu_ is not
    // recursive and one thread must not lock it twice.
    Call("Valid");
    std::lock_guard lock(mu_);
    valids_.push_back(in);
    return Error(Code::kInternalError);  // passed over
  }

 private:
  void Call(std::string name) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(name));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<ValidParamInput> valids_;
};

// Members are destroyed in reverse order: the timer goes first, then the overrides are lifted,
// then the fixture lets go of the fakes. Keep the overrides declared after the fakes they are
// built from.
class InitTest : public ::testing::Test {
 protected:
  // Gives the device fake handlers that succeed; a test that needs another outcome replaces just
  // that handler.
  void SetUp() override {
    dev_->OnAddTask([](const auto&) { return OkStatus(); });
    dev_->OnSyncParam([](const auto&) { return OkStatus(); });
    dev_->OnUpgradeFirmware([](const auto&) { return OkStatus(); });
  }
  // Runs before the members are destroyed, so the backup job is told to end while timer_ and the
  // fakes still exist. Tests may call StopModule themselves as well.
  void TearDown() override { StopModule(); }

  // A Go that finishes the task before it returns, so its effects can be checked right after
  // OnDeviceOnline.
  static void Inline(std::function<void()> fn) { fn(); }

  std::shared_ptr<testing::FakeDevice> dev_ =
      std::make_shared<testing::FakeDevice>();
  std::shared_ptr<testing::FakeConfig> config_ =
      std::make_shared<testing::FakeConfig>();
  std::shared_ptr<StartLocation> loc_ = std::make_shared<StartLocation>();
  service::ScopedOverride<IDevice> scoped_dev_{dev_};
  service::ScopedOverride<IConfig> scoped_config_{config_};
  service::ScopedOverride<ILocation> scoped_loc_{loc_};
  Timer timer_;
};

// Renders the tasks in call order as uid, service, then interval and tries joined by an x: uid u
// with ReadStatus, 5 and 5 gives "u ReadStatus 5x5;". No tasks give an empty string, which is what
// the rows without tasks expect.
std::string Tasks(const std::vector<iot::model::AddDeviceTaskInput>& tasks) {
  std::string out;
  for (const auto& t : tasks) {
    out += fmt::format("{} {} {}x{};", t.Uid, t.ServiceName, t.RetryInterval,
                       t.MaxTryTimes);
  }
  return out;
}

TEST_F(InitTest, OnlineReactionsByKind) {
  const Context ctx;
  const struct {
    DeviceType kind;
    bool online;
    std::string tasks;
    // Expected numbers of SyncParam, UpgradeFirmware and Valid calls and of offline notices.
    size_t syncs, upgrades, valids, offlines;
  } cases[] = {
      {DeviceType::kAnchor, true, "u ReadDeviceInfo 5x5;u ReadNetParam 5x5;", 0,
       0, 0, 0},
      {DeviceType::kTag, true, "u ReadDeviceInfo 15x3;", 1, 0, 0, 0},
      {DeviceType::kSoftGateway, true, "u ReadStatus 5x5;", 0, 1, 1, 0},
      {DeviceType::kLocationEngine, true, "", 0, 0, 1, 0},
      {DeviceType::kGateway, true, "", 0, 0, 0, 0},
      {DeviceType::kBeaconTag, true, "", 0, 0, 0, 0},
      {DeviceType::kAnchor, false, "", 0, 0, 0, 1},
      {DeviceType::kTag, false, "", 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("kind {} online {}", static_cast<int>(c.kind), c.online));
    // Fresh fakes for each row keep the counts from adding up across rows; the overrides end with
    // the iteration.
    auto dev = std::make_shared<testing::FakeDevice>();
    // Failing here gives the anchor row its point: ReadNetParam must still be added after
    // ReadDeviceInfo was refused.
    dev->OnAddTask([](const auto&) -> Status {
      return Error(Code::kInternalError);  // passed over
    });
    dev->OnSyncParam([](const auto&) { return OkStatus(); });
    dev->OnUpgradeFirmware([](const auto&) { return OkStatus(); });
    service::ScopedOverride<IDevice> d(dev);
    auto loc = std::make_shared<StartLocation>();
    service::ScopedOverride<ILocation> l(loc);

    OnDeviceOnline(ctx, {{c.kind, ""}, "u", c.online}, Inline);

    EXPECT_EQ(Tasks(dev->AddTaskCalls()), c.tasks);
    // ASSERT, not EXPECT, because element 0 is read below and must exist.
    ASSERT_EQ(dev->SyncParamCalls().size(), c.syncs);
    if (c.syncs) {
      EXPECT_EQ(dev->SyncParamCalls()[0].Uid, "u");
      EXPECT_EQ(dev->SyncParamCalls()[0].Names,
                std::vector<std::string>{"TagParam"});
    }
    ASSERT_EQ(dev->UpgradeFirmwareCalls().size(), c.upgrades);
    if (c.upgrades) {
      // The upgrade started by a gateway is aimed at anchors, with the other fields left at their
      // neutral values.
      const auto up = dev->UpgradeFirmwareCalls()[0];
      EXPECT_EQ(up.NodeType, NodeType::kNone);
      EXPECT_EQ(up.DeviceType, DeviceType::kAnchor);
      EXPECT_EQ(up.Series, "");
      EXPECT_EQ(up.Version, "");
      EXPECT_EQ(up.Count, 0);
      EXPECT_FALSE(up.Auto);
    }
    ASSERT_EQ(loc->valids().size(), c.valids);
    // Every map is asked for by MapId 0 together with an empty uid list.
    for (const auto& v : loc->valids()) {
      EXPECT_EQ(v.MapId, 0u);
      EXPECT_TRUE(v.Uids.empty());
      EXPECT_FALSE(v.NeedRefresh);
    }
    ASSERT_EQ(loc->Offlines().size(), c.offlines);
    if (c.offlines) {
      EXPECT_EQ(loc->Offlines()[0].device_type, c.kind);
      EXPECT_EQ(loc->Offlines()[0].uid, "u");
    }
  }
}

// The gateway's reaction writes to the gateway: it runs on a task of its
// own, never on the publisher's thread; a throw there stays in that task.
TEST_F(InitTest, GatewayReactionRunsOnItsOwnTaskAndContainsAThrow) {
  // Keeps the tasks instead of running them, so the test can look at the state between the event
  // and the task's run.
  std::vector<std::function<void()>> queued;
  Go queue = [&](std::function<void()> fn) { queued.push_back(std::move(fn)); };
  dev_->OnUpgradeFirmware([](const auto&) -> Status {
    throw std::runtime_error("upgrade blew up");
  });
  OnDeviceOnline(Context(), {{DeviceType::kSoftGateway, ""}, "gw", true},
                 queue);
  EXPECT_TRUE(loc_->valids().empty());
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_NO_THROW(queued[0]());
  // Valid returned an error and the upgrade threw, yet both the validation and the ReadStatus task
  // were recorded: they come before the upgrade, and the error of the first does not hold back the
  // second.
  EXPECT_EQ(loc_->valids().size(), 1u);
  EXPECT_EQ(Tasks(dev_->AddTaskCalls()), "gw ReadStatus 5x5;");
}

// Subscribing and starting the backup job come after the migration, so a failure there must leave
// no subscription and no timer job behind.
TEST_F(InitTest, FailedMigrationStopsTheStart) {
  loc_->migrate = Error(Code::kDbOperationError, "disk gone");
  bool subscribed = false;
  InitDeps deps;
  deps.timer = &timer_;
  deps.subscribe_online = [&](const Context&, device_online::Handler) {
    subscribed = true;
  };
  auto st = Init(Context(), std::move(deps));
  ASSERT_FALSE(st);
  // Prefix and cause are checked separately, which leaves the formatting of the error between them
  // open.
  EXPECT_TRUE(st.error().message.starts_with("migrate old data err "))
      << st.error().message;
  EXPECT_NE(st.error().message.find("disk gone"), std::string::npos);
  EXPECT_FALSE(subscribed);
  EXPECT_EQ(loc_->calls(), std::vector<std::string>{"Migrate"});
  EXPECT_EQ(timer_.ActiveJobs(), 0u);
}

TEST_F(InitTest, StartRunsItsStepsAndRegistersTheSettings) {
  // Stored values that test both rules: a setting to be deleted, and one holding a field that
  // differs from its default plus a field the default lacks.
  config_->values[kOldAnchorsSetting] = Json::array({"a"});
  config_->values["open.tag.location.output"] =
      Json{{"enableRaw", true}, {"extra", 1}};
  device_online::Handler handler;
  InitDeps deps;
  deps.timer = &timer_;
  deps.go = Inline;
  deps.subscribe_online = [&](const Context&, device_online::Handler h) {
    handler = std::move(h);
  };
  ASSERT_TRUE(Init(Context(), std::move(deps)));

  // CheckBackup is absent from the list, as the backup job is not expected to have run by this
  // point.
  EXPECT_EQ(loc_->calls(),
            (std::vector<std::string>{"Migrate", "ShowAnchorDiag",
                                      "ShowTagDiag", "ValidAllMapWall"}));
  EXPECT_EQ(config_->values.count(kOldAnchorsSetting), 0u);
  // enableRaw keeps its stored true, the three missing fields are filled from the default, and
  // extra is dropped because the default has no such field.
  EXPECT_EQ(config_->values["open.tag.location.output"],
            (Json{{"enablePosApiUidUpper", false},
                  {"enableAnchorSignal", false},
                  {"enableRaw", true},
                  {"identifier", ""}}));
  EXPECT_EQ(config_->values["open.enable.zero.dim.location"],
            (Json{{"enable", false}}));
  EXPECT_EQ(timer_.ActiveJobs(), 1u);  // the backup job

  ASSERT_TRUE(handler);
  // Calling the captured handler shows that Init subscribed the real reaction: the offline event
  // ends up as a notice in the location service.
  handler({{DeviceType::kTag, ""}, "t1", false});
  ASSERT_EQ(loc_->Offlines().size(), 1u);
  EXPECT_EQ(loc_->Offlines()[0].uid, "t1");

  StopModule();
  // Polled, so the test does not depend on the job being gone the moment StopModule returns.
  EXPECT_TRUE(
      vek::testing::WaitUntil([&] { return timer_.ActiveJobs() == 0; }, 5s));
}

// Calls the job's body directly instead of waiting for the 3-s timer; the second run has both the
// error and the throw set.
TEST_F(InitTest, BackupJobOutlivesErrorsAndThrows) {
  loc_->check_backup = Error(Code::kInternalError);
  EXPECT_TRUE(RunBackupOnce(Context()));
  loc_->throw_backup = true;
  EXPECT_TRUE(RunBackupOnce(Context()));
  EXPECT_EQ(loc_->calls(),
            (std::vector<std::string>{"CheckBackup", "CheckBackup"}));
}

// A datagram to the input at `port` on loopback.
void Send(uint16_t port, std::string_view payload) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // An empty payload is sent as a datagram of zero length, for which sendto returns 0, so the
  // comparison holds for it too.
  ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0,
                     reinterpret_cast<sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(payload.size()));
  ::close(fd);
}

TEST(DebugUdpEventTest, OnlyObjectsOfTheTag) {
  const struct {
    std::string datagram;
    bool accepted;
  } cases[] = {
      {R"({"uid": "T1", "data": {"pos": [1, 2, 3]}})", true},
      {R"({"uid": "t1"})", false},  // letter case counts
      {R"({"uid": "T2"})", false},
      {R"({"name": "Pos"})", false},
      {R"(["T1"])", false},
      {R"({})", false},
      {R"("T1")", false},
      {"{\"uid\": \"T1\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datagram);
    EXPECT_EQ(DebugUdpEvent(c.datagram, "T1").has_value(), c.accepted);
  }
}

TEST(DebugUdpInputTest, RefusesBadAddresses) {
  EXPECT_EQ(DebugUdpInput::Open("nowhere", 0).error().code,
            Code::kInvalidParameter);
  // 70000 does not fit the 16-bit port range, which ends at 65535.
  EXPECT_EQ(DebugUdpInput::Open("127.0.0.1", 70000).error().code,
            Code::kInvalidParameter);
}

// With "debug.tag" set, the start opens the input on loopback 5 s (of its
// clock) later; datagrams of the tag reach ProcessPosEvent, everything else
// is passed over and the reader goes on; an empty datagram ends it.
TEST_F(InitTest, DebugTagOpensTheLoopbackInputAfterItsDelay) {
  // Port 0 lets the system pick a free port, so the test reads the real one from the input
  // afterwards.
  config::ScopedAdapter adapter(std::make_shared<config::MemoryAdapter>(
      Json{{"debug", {{"tag", "T1"}}}, {"udp", {{"test", {{"port", 0}}}}}}));
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  DebugUdpInput* input = nullptr;
  InitDeps deps;
  deps.timer = &timer_;
  deps.clock = &clock;
  deps.subscribe_online = [](const Context&, device_online::Handler) {};
  deps.udp_opened = [&](DebugUdpInput& in) {
    std::lock_guard lock(mu);
    input = &in;
    cv.notify_all();
  };
  // No go is passed, so the delayed start gets its own thread and Init can return; run inline, it
  // would wait here for a clock that nobody advances.
  ASSERT_TRUE(Init(Context(), std::move(deps)));
  // The input waits for its delay on the fake clock.
  ASSERT_TRUE(vek::testing::WaitUntil([&] { return clock.Watches() > 0; }, 5s));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(input, nullptr);
  }
  // Advanced only once the wait shows up in Watches(), so the step is not spent before the wait
  // has begun.
  clock.Advance(kDebugUdpDelay);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return input != nullptr; }));
  }
  const uint16_t port = input->port();
  Send(port, R"({"uid": "t1", "n": 1})");
  Send(port, "not json");
  Send(port, R"({"name": "Pos"})");
  // The only datagram that matches; its arrival shows that the reader got past the three before
  // it.
  Send(port, R"({"uid": "T1", "n": 2})");
  ASSERT_TRUE(vek::testing::WaitUntil(
      [&] { return loc_->PosEvents().size() == 1; }, 10s));
  EXPECT_EQ(loc_->PosEvents()[0]["n"], 2);
  Send(port, "");
  ASSERT_TRUE(vek::testing::WaitUntil([&] { return input->ended(); }, 10s));
  // The reader has ended, so this matching datagram must not raise the count.
  Send(port, R"({"uid": "T1", "n": 3})");
  EXPECT_EQ(loc_->PosEvents().size(), 1u);
}

TEST_F(InitTest, NoDebugTagNoInput) {
  FakeClock clock;
  bool opened = false;
  std::vector<std::function<void()>> queued;
  InitDeps deps;
  deps.timer = &timer_;
  deps.clock = &clock;
  deps.go = [&](std::function<void()> fn) { queued.push_back(std::move(fn)); };
  deps.subscribe_online = [](const Context&, device_online::Handler) {};
  deps.udp_opened = [&](DebugUdpInput&) { opened = true; };
  ASSERT_TRUE(Init(Context(), std::move(deps)));
  // An empty queue shows that no delayed start was handed out at all, rather than one still
  // waiting for its 5 s.
  EXPECT_TRUE(queued.empty());
  EXPECT_FALSE(opened);
}

}  // namespace
}  // namespace vek::location
