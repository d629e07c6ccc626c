/*
 * Runs AutoDeploy against an in-memory cache, a fake clock and fake device and location services.
 * The poll hook advances the clock instead of waiting and lets a test send range events from
 * inside the worker's poll; the solve hook records its inputs and then runs the real solver with a
 * fixed seed. Location calls are logged together with the progress visible at that moment, which
 * shows the order of the stages. Members written by the worker may be read only after WaitIdle.
 * The last two tests take a run through the real location service and check the pair statistics
 * directly.
 */
#include "internal/location/logic/auto_deploy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/cache/adapter_memory.h"
#include "internal/location/logic/location_base.h"
#include "internal/location/logic/testing/config_rig.h"
#include "internal/location/logic/testing/deploy_fakes.h"
#include "internal/location/logic/testing/device_world.h"
#include "internal/service/services.h"

namespace vek::location {
namespace {

using testing::DeviceWorld;
using testing::FakeEvents;
using testing::Range;
using testing::RunLocation;

// Plane distance only; the height is left out because the solver gives every anchor the same one.
double Distance(const DeviceCoordinate& a, const DeviceCoordinate& b) {
  return std::hypot(a.Coords[0] - b.Coords[0], a.Coords[1] - b.Coords[1]);
}

// Fixture with three online anchors and one AutoDeploy that uses the hooks from Options. Tests
// choose what the worker meets through on_poll_, solve_error_ and the failures set on loc_.
class AutoDeployTest : public ::testing::Test {
 public:
  AutoDeployTest() {
    for (const char* uid : {"a1", "a2", "a3"}) Anchor(uid);
    // Logs entries such as "Valid:1", the operation and the stage number; a failure text would
    // appear between them. The progress read is that of the default group, whatever group the run
    // uses.
    loc_->on_call = [this](const std::string& op) {
      stages_.push_back(op + ":" + Progress().FailMsg +
                        std::to_string(static_cast<int>(Progress().Stage)));
    };
  }

  void Anchor(const std::string& uid, bool online = true) {
    world_.AddDevice(uid, DeviceType::kAnchor);
    world_.SetOnline(uid, online);
  }

  AutoDeployOptions Options() {
    AutoDeployOptions o;
    o.poll_sleep = [this](std::chrono::milliseconds d) {
      // The cache shares this clock, so 36 polls of 5 s pass at once while key expiry still
      // follows them.
      clock_.Advance(d);
      ++polls_;
      if (on_poll_) on_poll_(polls_);
      // False means that the runs are not closing, so the worker goes on polling.
      return false;
    };
    o.solve = [this](const std::vector<std::string>& uids,
                     const PairStats& stats,
                     const std::vector<CoordinateOption>& options, double z) {
      solved_uids_ = uids;
      solved_stats_ = stats;
      solved_options_ = options;
      // Checked after the inputs are recorded, so a failing solve can still be inspected.
      if (solve_error_) return Result<SolvedPositions>(*solve_error_);
      // A new generator for each call makes the random starts the same in every run.
      std::mt19937_64 rng(7);
      return calAndCheckAnchorPos(uids, stats, options, z, rng);
    };
    return o;
  }

  // A 3-4-5 triangle as user-given distances: nothing to measure.
  static AutoDeployDeviceInput Given() {
    AutoDeployDeviceInput in;
    in.BuildingId = 1;
    in.MapId = 2;
    in.Z = 1.5;
    in.Optimize.DisOptions = {
        {"a1", "a2", 3}, {"a1", "a3", 4}, {"a2", "a3", 5}};
    return in;
  }

  // The status tells only whether the run was accepted; a failure inside the worker shows up in
  // Progress.
  Status StartAndWait(const AutoDeployDeviceInput& in) {
    Status st = deploy_.Start(ctx_, in);
    deploy_.WaitIdle();
    return st;
  }

  AutoDeployDeviceProgressOutput Progress(const std::string& group = "") {
    auto p = deploy_.Progress(ctx_, {0, group});
    EXPECT_TRUE(p);
    return p ? *p : AutoDeployDeviceProgressOutput{};
  }

  // Six ranges of every side of the 3-4-5 triangle, the receiver varying.
  void SendTriangle(int times = 6) {
    for (int i = 0; i < times; ++i) {
      // The two uids swap roles on every other range, so both directions have to be filed under
      // one pair.
      events_.Send(Range(i % 2 ? "a1" : "a2", i % 2 ? "a2" : "a1", 3));
      events_.Send(Range("a1", "a3", 4));
      events_.Send(Range("a3", "a2", 5));
    }
  }

  // The stored coordinates' side lengths a1-a2, a1-a3, a2-a3.
  std::vector<double> Sides() {
    auto ups = loc_->Coordinates();
    EXPECT_EQ(ups.size(), 1u);
    // The check above does not stop the test, and back() on an empty list would be undefined.
    if (ups.empty()) return {};
    auto& d = ups.back().Devices;
    return {Distance(d["a1"], d["a2"]), Distance(d["a1"], d["a3"]),
            Distance(d["a2"], d["a3"])};
  }

  Context ctx_;
  FakeClock clock_;
  // Built on clock_, so advancing the clock is what makes the lock lapse.
  cache::Cache store_{std::make_shared<cache::AdapterMemory>(clock_)};
  DeviceWorld world_;
  std::shared_ptr<RunLocation> loc_ = std::make_shared<RunLocation>();
  service::ScopedOverride<IDevice> device_{world_.fake()};
  service::ScopedOverride<ILocation> location_{loc_};
  FakeEvents events_;
  // Written by the worker, read after WaitIdle.
  int polls_ = 0;
  // Called with the number of the current poll, the first being 1.
  std::function<void(int)> on_poll_;
  std::vector<std::string> stages_;
  std::vector<std::string> solved_uids_;
  PairStats solved_stats_;
  std::vector<CoordinateOption> solved_options_;
  std::optional<Error> solve_error_;
  // Declared last because the hooks capture this and use the members above. It is therefore
  // destroyed first, and its destructor waits for the worker while they still exist.
  AutoDeploy deploy_{store_, clock_, events_.Register(), events_.Remove(),
                     Options()};
};

// With nothing stored, progress is an answer with an invalid stage and no text, not an error.
TEST_F(AutoDeployTest, ProgressBeforeAnyRun) {
  auto p = Progress();
  EXPECT_FALSE(p.Doing);
  EXPECT_EQ(p.Stage, AutoDeployStage::kInvalid);
  EXPECT_EQ(p.FailMsg, "");
}

TEST_F(AutoDeployTest, GivenDistancesRunWithoutMeasuring) {
  ASSERT_TRUE(deploy_.Start(ctx_, Given()));
  // Refused whether or not the first worker has ended by now: the clock has not moved, so the lock
  // is still held.
  auto again = deploy_.Start(ctx_, Given());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, Code::kPreconditionFailed);
  EXPECT_EQ(again.error().message, kDeployRunning);
  deploy_.WaitIdle();

  // Three given distances cover all three pairs, so no callback is registered and no poll is made.
  EXPECT_TRUE(events_.Registered().empty());
  EXPECT_EQ(polls_, 0);
  // Both the links and the first map write happen in stage 1. The final write still sees stage 3,
  // because stage 4 is recorded only after it has been handed over.
  EXPECT_EQ(stages_,
            (std::vector<std::string>{"UpsetLinks:1", "Valid:1",
                                      "UpdateCoordinate:3", "Valid:3"}));
  auto links = loc_->Links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_TRUE(links[0].NeedAddToMap);
  EXPECT_EQ(links[0].MapId, 2u);
  std::vector<std::string> pairs;
  for (const auto& l : links[0].Links) {
    pairs.push_back(l.OneUid + "-" + l.TwoUid);
    EXPECT_EQ(l.Param, (Json{{"asLocation", true}}));
  }
  EXPECT_EQ(pairs, (std::vector<std::string>{"a3-a2", "a3-a1", "a2-a1"}));
  for (const auto& v : loc_->Valids()) {
    EXPECT_EQ(v.MapId, 2u);
    EXPECT_EQ(v.Uids, (std::vector<std::string>{"a1", "a2", "a3"}));
    EXPECT_FALSE(v.NeedRefresh);
  }
  auto sides = Sides();
  ASSERT_EQ(sides.size(), 3u);
  // Side lengths are compared because the filter meets the distances only approximately.
  EXPECT_NEAR(sides[0], 3, 0.05);
  EXPECT_NEAR(sides[1], 4, 0.05);
  EXPECT_NEAR(sides[2], 5, 0.05);
  const auto stored = loc_->Coordinates();
  for (const auto& [uid, c] : stored.at(0).Devices) {
    EXPECT_EQ(c.Coords[2], 1.5) << uid;
    EXPECT_EQ(c.Csr, "");
  }
  EXPECT_DOUBLE_EQ(solved_stats_.at({"a1", "a2"}).Std, 0.15);

  // Done, the lock lapses 5 s after the keeper stopped.
  auto done = Progress();
  // Doing follows the lock and not the stage, so it stays true for a while after the run has
  // finished.
  EXPECT_TRUE(done.Doing);
  EXPECT_EQ(done.Stage, AutoDeployStage::kPositionSync);
  // One millisecond past the 5 s lifetime. The stage is still there afterwards, since the progress
  // key has no expiry.
  clock_.Advance(std::chrono::milliseconds(5001));
  done = Progress();
  EXPECT_FALSE(done.Doing);
  EXPECT_EQ(done.Stage, AutoDeployStage::kPositionSync);
  EXPECT_EQ(done.FailMsg, "");
}

TEST_F(AutoDeployTest, RefusedStarts) {
  // Together with a1 to a3 this makes ten online anchors, one more than a run may take.
  for (int i = 4; i <= 10; ++i) Anchor("b" + std::to_string(i));
  Anchor("off", false);
  const struct {
    const char* name;
    std::vector<std::string> uids;
    std::optional<Error> search_error;
    Code code;
    const char* message;
  } cases[] = {
      {"a listed anchor is offline",
       {"a1", "off"},
       {},
       Code::kBusinessValidationFailed,
       kDeployPartOffline},
      {"a listed uid is unknown",
       {"a1", "a2", "zz"},
       {},
       Code::kBusinessValidationFailed,
       kDeployPartOffline},
      {"one anchor",
       {"a1"},
       {},
       Code::kBusinessValidationFailed,
       kDeployTooFew},
      {"ten online anchors",
       {},
       {},
       Code::kBusinessValidationFailed,
       kDeployTooMany},
      {"the search fails",
       {"a1", "a2"},
       Error(Code::kDbOperationError, "db"),
       Code::kDbOperationError,
       "db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.search_error) world_.Fail("Search", *c.search_error);
    AutoDeployDeviceInput in;
    // The clock stands still here, so a shared group would make every case after the first fail
    // with the running error instead of its own.
    in.SidGroup = c.name;  // each refusal keeps its group's lock
    in.DeviceUids = c.uids;
    auto st = StartAndWait(in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, c.code);
    EXPECT_EQ(st.error().message, c.message);
    EXPECT_TRUE(Progress(c.name).Doing);
  }
  // The refusals come before any work: no links were stored.
  EXPECT_TRUE(loc_->Links().empty());
  EXPECT_EQ(Progress().FailMsg, "");
}

// Pins the lifetime of a lock that no keeper renews.
TEST_F(AutoDeployTest, ARefusalLeavesTheLockToLapse) {
  for (int i = 4; i <= 10; ++i) Anchor("b" + std::to_string(i));
  auto st = StartAndWait({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kDeployTooMany);

  // At exactly 5000 ms the lock still holds; it lapses only beyond that.
  clock_.Advance(std::chrono::milliseconds(5000));
  auto in = Given();
  // Names three anchors, because with ten online an empty list would be refused again.
  in.DeviceUids = {"a1", "a2", "a3"};
  st = StartAndWait(in);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kPreconditionFailed);

  // One millisecond is enough, which also shows that the refused start at 5000 ms did not extend
  // the lock.
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(StartAndWait(in));
  EXPECT_EQ(Progress().Stage, AutoDeployStage::kPositionSync);
}

TEST_F(AutoDeployTest, NoRangeAtAllEndsAfterTheEmptyPolls) {
  // Start succeeds even though the run will fail, as measuring happens later on the worker.
  ASSERT_TRUE(StartAndWait({}));
  // Without any value the run gives up after 6 polls, 30 s on the fake clock, instead of 36.
  EXPECT_EQ(polls_, 6);
  EXPECT_EQ(events_.Registered(), (std::vector<std::string>{"autoDeploy"}));
  EXPECT_EQ(events_.Removed(), (std::vector<std::string>{"autoDeploy"}));
  auto p = Progress();
  EXPECT_EQ(p.Stage, AutoDeployStage::kInvalid);
  EXPECT_EQ(p.FailMsg, kDeployRangeFailed);
  EXPECT_TRUE(loc_->Coordinates().empty());
  // Only the write before measuring took place.
  EXPECT_EQ(loc_->Valids().size(), 1u);
}

TEST_F(AutoDeployTest, OnlyRangesBetweenAnchorsOfTheRunCount) {
  // An online anchor that the run does not list, so that its ranges are refused for that reason
  // alone.
  Anchor("x9");
  on_poll_ = [this](int poll) {
    if (poll != 1) return;
    // Looks like a range but has another event name; its 100 would pull the mean far away from 3.
    events_.Send(Json{{"uid", "a1"},
                      {"name", "Pos"},
                      {"data", {{"uid", "a2"}, {"dis", 100}}}});
    events_.Send(Range("a1", "x9", 7));
    events_.Send(Range("a1", "a1", 7));
    // The distance is a string and not a number.
    events_.Send(Json{{"uid", "a1"},
                      {"name", "AnchorRange"},
                      {"data", {{"uid", "a2"}, {"dis", "100"}}}});
    // The data is missing here, and the next event is not even an object; neither may disturb the
    // run.
    events_.Send(Json{{"uid", "a1"}, {"name", "AnchorRange"}});
    events_.Send(Json::array());
    SendTriangle();
  };
  AutoDeployDeviceInput in;
  in.DeviceUids = {"a1", "a2", "a3"};
  ASSERT_TRUE(StartAndWait(in));
  // Six values for every pair end the measuring at the first poll.
  EXPECT_EQ(polls_, 1);
  EXPECT_EQ(Progress().Stage, AutoDeployStage::kPositionSync);
  ASSERT_EQ(solved_stats_.size(), 3u);
  EXPECT_EQ(solved_stats_.at({"a1", "a2"}).Dis, 3);
  // Six equal values have no variance, which leaves sqrt(0) + 0.1. A single stray range filed
  // under this pair would change both numbers.
  EXPECT_DOUBLE_EQ(solved_stats_.at({"a1", "a2"}).Std, 0.1);
  auto sides = Sides();
  ASSERT_EQ(sides.size(), 3u);
  EXPECT_NEAR(sides[2], 5, 0.05);
}

TEST_F(AutoDeployTest, FewRangesOfAPairRunEveryPollAndGoOn) {
  on_poll_ = [this](int poll) {
    if (poll != 1) return;
    // The pairs end up with 6, 6 and 5 values. The pair a2-a3 stays one short of the six that end
    // measuring early, so all polls are used, and the run then goes on with what it has.
    SendTriangle(5);
    events_.Send(Range("a1", "a2", 3));
    events_.Send(Range("a1", "a3", 4));
  };
  ASSERT_TRUE(StartAndWait({}));
  EXPECT_EQ(polls_, 36);
  EXPECT_EQ(Progress().Stage, AutoDeployStage::kPositionSync);
  EXPECT_EQ(solved_stats_.size(), 3u);
}

TEST_F(AutoDeployTest, AMissingPairFailsAfterTheLastPoll) {
  on_poll_ = [this](int) {
    // These values keep coming, so the shorter limit for empty polls does not apply, while a2-a3
    // is never measured.
    events_.Send(Range("a1", "a2", 3));
    events_.Send(Range("a1", "a3", 4));
  };
  ASSERT_TRUE(StartAndWait({}));
  EXPECT_EQ(polls_, 36);
  EXPECT_EQ(Progress().FailMsg, kDeployRangeFailed);
  // The solver was not reached: the missing pair ends the run before it.
  EXPECT_TRUE(solved_uids_.empty());
}

TEST_F(AutoDeployTest, EveryFailureEndingIsRecorded) {
  const struct {
    const char* name;
    std::function<void(AutoDeployTest&)> setup;
    std::string fail_msg;
    std::vector<std::string> calls;
  } cases[] = {
      {"link synchronisation",
       [](AutoDeployTest& t) {
         // The number selects which call fails, as the two "Valid" cases below show with 1 and 2.
         t.loc_->Fail("UpsetLinks", 1, Error(Code::kDbOperationError, "links"));
       },
       "auto deploy failed: links",
       {"UpsetLinks:1"}},
      {"first map write",
       [](AutoDeployTest& t) {
         t.loc_->Fail("Valid", 1, Error(Code::kOperationFailed, "w1"));
       },
       "auto deploy failed: w1",
       {"UpsetLinks:1", "Valid:1"}},
      {"storing the coordinates",
       [](AutoDeployTest& t) {
         t.loc_->Fail("UpdateCoordinate", 1,
                      Error(Code::kInvalidParameter, "part device not found"));
       },
       "auto deploy failed: part device not found",
       {"UpsetLinks:1", "Valid:1", "UpdateCoordinate:3"}},
      {"final map write",
       [](AutoDeployTest& t) {
         t.loc_->Fail("Valid", 2, Error(Code::kOperationFailed, "w2"));
       },
       "auto deploy failed: w2",
       {"UpsetLinks:1", "Valid:1", "UpdateCoordinate:3", "Valid:3"}},
      {"the solver",
       [](AutoDeployTest& t) {
         t.solve_error_ = Error(Code::kOperationFailed, "singular");
       },
       kDeployCalAbnormal,
       {"UpsetLinks:1", "Valid:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loc_->Reset();
    // The cases share one fixture, so calls and errors left by the previous case would be counted
    // again.
    stages_.clear();
    solve_error_.reset();
    c.setup(*this);
    auto in = Given();
    // A group of its own per case, since the lock of the previous run is still held.
    in.SidGroup = c.name;
    ASSERT_TRUE(StartAndWait(in));
    auto p = Progress(c.name);
    EXPECT_EQ(p.Stage, AutoDeployStage::kInvalid);
    EXPECT_EQ(p.FailMsg, c.fail_msg);
    // The calls end where the failure happened.
    std::vector<std::string> ops;
    // The stage digits are cut off: the log reads the default group's progress, but these runs
    // record theirs under the case's group.
    for (auto s : stages_) ops.push_back(s.substr(0, s.find(':')) + ":");
    std::vector<std::string> want;
    for (auto s : c.calls) want.push_back(s.substr(0, s.find(':')) + ":");
    EXPECT_EQ(ops, want);
  }
}

TEST_F(AutoDeployTest, OptionsOutsideTheRunAreDropped) {
  Anchor("x9");
  on_poll_ = [this](int) {
    // Six ranges of the only pair complete the measuring at the first poll.
    for (int i = 0; i < 6; ++i) events_.Send(Range("a2", "a1", 2));
  };
  AutoDeployDeviceInput in;
  in.DeviceUids = {"a1", "a2"};
  // Neither names a pair of the run: had they counted, the one pair needed
  // would look measured.
  in.Optimize.DisOptions = {{"a1", "x9", 1}, {"a2", "a2", 1}};
  // Without x9 two usable options remain: a1 with both coordinates is the origin, and a2 with only
  // a y is the axis anchor.
  in.Optimize.CoorsOption = {
      {"x9", 5.0, 5.0, {}}, {"a1", 1.0, 2.0, {}}, {"a2", {}, 0.0, {}}};
  ASSERT_TRUE(StartAndWait(in));
  // A callback was registered, so the pair did have to be measured: the dropped distances did not
  // stand in for it.
  EXPECT_EQ(events_.Registered().size(), 1u);
  EXPECT_EQ(solved_uids_, (std::vector<std::string>{"a1", "a2"}));
  ASSERT_EQ(solved_stats_.size(), 1u);
  EXPECT_EQ(solved_stats_.begin()->first,
            (std::pair<std::string, std::string>{"a1", "a2"}));
  ASSERT_EQ(solved_options_.size(), 2u);
  EXPECT_EQ(solved_options_[0].Uid, "a1");
  EXPECT_EQ(solved_options_[1].Uid, "a2");
  auto d = loc_->Coordinates().at(0).Devices;
  EXPECT_EQ(d["a1"].Coords, (std::vector<double>{1, 2, 0}));
  // The axis anchor lies at the measured 2 m along x from the origin: (1 + 2, 2). The 0 of its own
  // option is not used as its y.
  EXPECT_EQ(d["a2"].Coords, (std::vector<double>{3, 2, 0}));
}

// A whole run through the location service: links stored, the anchors
// placed, two gateway writes, the solved coordinates in the anchors'
// parameter documents.
TEST(AutoDeployServiceTest, ARunThroughTheLocationService) {
  testing::ConfigRig rig;
  rig.GatewayParams();
  rig.maps_->PutMap(rig.MapOf(2, 12));
  for (const char* uid : {"a1", "a2", "a3"}) {
    rig.world_.AddDevice(uid, DeviceType::kAnchor);
    rig.world_.SetOnline(uid);
  }
  FakeEvents events;
  int polls = 0;
  LocationOptions o = rig.Options();
  o.register_callback = events.Register();
  o.remove_callback = events.Remove();
  // No solver is given, so the default one runs and the seed makes its random starts repeatable.
  o.deploy.seed = 7;
  o.deploy.poll_sleep = [&](std::chrono::milliseconds d) {
    rig.clock_.Advance(d);
    // Ranges are sent in the first poll only; further polls would just let time pass.
    if (++polls > 1) return false;
    for (int i = 0; i < 6; ++i) {
      events.Send(Range("a1", "a2", 3));
      events.Send(Range("a3", "a1", 4));
      events.Send(Range("a2", "a3", 5));
    }
    return false;
  };
  auto loc = std::make_shared<sLocation>(
      rig.db_.conn(), std::make_shared<AnchorDiagStore>(rig.clock_), rig.clock_,
      o);
  // The worker finds the location service through the registry, so the service under test has to
  // be installed there to receive its own run's calls.
  service::ScopedOverride<ILocation> installed(loc);

  AutoDeployDeviceInput in;
  in.BuildingId = 1;
  in.MapId = 2;
  in.Z = 2;
  ASSERT_TRUE(service::Location().AutoDeploy(rig.ctx_, in));
  loc->auto_deploy().WaitIdle();

  auto p = service::Location().AutoDeployProgress(rig.ctx_, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Stage, AutoDeployStage::kPositionSync);
  EXPECT_EQ(p->FailMsg, "");
  EXPECT_TRUE(p->Doing);
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(rig.world_.Links(),
            (std::vector<std::string>{"a1-a2", "a1-a3", "a2-a3"}));
  auto placed = rig.UidsOn(2);
  // Sorted because the order in which the anchors are listed is not part of the check.
  std::sort(placed.begin(), placed.end());
  EXPECT_EQ(placed, (std::vector<std::string>{"a1", "a2", "a3"}));
  auto writes = rig.world_.fake()->AsyncInvokeServiceCalls();
  // One write makes the anchors range each other, the other follows the stored coordinates.
  ASSERT_EQ(writes.size(), 2u);
  for (const auto& w : writes) EXPECT_EQ(w.Name, "WriteGatewayAllParam");
  std::map<std::string, std::vector<double>> pos;
  for (const char* uid : {"a1", "a2", "a3"}) {
    const Json doc = rig.world_.Param(uid);
    ASSERT_TRUE(doc.contains("pos")) << uid;
    pos[uid] = doc["pos"].get<std::vector<double>>();
    ASSERT_EQ(pos[uid].size(), 3u);
    EXPECT_EQ(pos[uid][2], 2);
  }
  auto side = [&](const char* a, const char* b) {
    // Lengths do not depend on where the frame puts the triangle, so no coordinate is assumed.
    return std::hypot(pos[a][0] - pos[b][0], pos[a][1] - pos[b][1]);
  };
  EXPECT_NEAR(side("a1", "a2"), 3, 0.05);
  EXPECT_NEAR(side("a1", "a3"), 4, 0.05);
  EXPECT_NEAR(side("a2", "a3"), 5, 0.05);
  // The final write carries the solved coordinates.
  EXPECT_NE(writes[1].Data.dump().find("\"pos\""), std::string::npos);
}

// Checks checkAndCalMean alone, on tables with a single pair or none.
TEST(AutoDeployMeanTest, PairStatistics) {
  using V = std::vector<MeasureValue>;
  auto table = [](bool optimize, V values) {
    return MeasureTable{{{"a", "b"}, Measures{optimize, std::move(values)}}};
  };
  const double nan = std::nan("");
  // The 0.05 stored with each value does not enter the result. For 1 and 3 the mean is 2 and the
  // sample variance (1 + 1) / (2 - 1) = 2, so Std is sqrt(2) + 0.1, about 1.51. The values 0.005
  // and 0.006 average 0.0055, below the 0.01 limit, and give no result.
  const struct {
    const char* name;
    MeasureTable table;
    std::optional<PairStat> want;
  } cases[] = {
      {"a given distance", table(true, {{2.5, 0.05}}), PairStat{2.5, 0.15}},
      {"one value", table(false, {{3, 0.05}}), PairStat{3, 0.15}},
      {"mean and sample deviation", table(false, {{1, 0.05}, {3, 0.05}}),
       PairStat{2, std::sqrt(2.0) + 0.1}},
      {"a mean below 1 cm", table(false, {{0.005, 0.05}, {0.006, 0.05}}), {}},
      {"a single zero", table(false, {{0, 0.05}}), {}},
      {"a given zero", table(true, {{0, 0.05}}), {}},
      {"not finite", table(false, {{2, 0.05}, {nan, 0.05}}), {}},
      {"no pair", MeasureTable(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = checkAndCalMean(c.table);
    // One bad distance voids the whole table, so the result as a whole is present or absent.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    const PairStat& st = got->at({"a", "b"});
    EXPECT_DOUBLE_EQ(st.Dis, c.want->Dis);
    EXPECT_DOUBLE_EQ(st.Std, c.want->Std);
  }
}

}  // namespace
}  // namespace vek::location
