/*
 * Works out where a group of anchors stand from the distances they measure between each other, and
 * writes the result to the map. Start takes a cache lock for the group, checks the devices and
 * returns, leaving two background tasks: one renews the lock, the other runs a Worker. The Worker
 * links the anchors, gathers ranges into a PairTable through an event callback, reduces them with
 * checkAndCalMean, solves and stores the coordinates. It raises a Flag at its end to stop the
 * renewal. Callers follow a run only through the cache, which Worker::Record writes and Progress
 * reads.
 */
#include "internal/location/logic/auto_deploy.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <random>
#include <set>

#include "common/core/log.h"
#include "common/core/thread.h"
#include "common/text/value_text.h"
#include "internal/location/logic/helpers.h"
#include "internal/location/logic/location.h"
#include "internal/service/services.h"

namespace vek::location {

using std::chrono::milliseconds;

namespace {

constexpr double kMeasureStd = 0.05;
constexpr double kSingleStd = kMeasureStd + 0.1;
constexpr double kMinDistance = 0.01;
// Values every measured pair needs before polling may stop early; at the last poll a run goes on
// with fewer.
constexpr size_t kMinValues = 6;
constexpr size_t kMaxAnchors = 9;

// Puts the smaller uid first, so that a range from B to A and one from A to B land in the same
// entry.
std::pair<std::string, std::string> PairOf(const std::string& a,
                                           const std::string& b) {
  return a < b ? std::pair{a, b} : std::pair{b, a};
}

// A flag that waits wake up for. Thread-safe: mu_ guards raised_.
class Flag {
 public:
  // Sets the flag under the mutex, so a waiter that has just tested it cannot fall asleep and miss
  // the notification. It is never lowered: later waits find it raised.
  void Raise() {
    {
      std::lock_guard lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  // Waits until `clock` has moved `d` on or the flag is raised; true when
  // raised.
  bool WaitFor(const Clock& clock, milliseconds d) {
    std::unique_lock lock(mu_);
    return WaitUntil(clock, cv_, lock, clock.MonotonicNow() + d,
                     [this] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

Json TableJson(const MeasureTable& table) {
  Json out = Json::object();
  for (const auto& [pair, m] : table) {
    Json values = Json::array();
    for (const auto& v : m.Values) {
      values.push_back(Json{{"dis", v.Dis}, {"std", v.Std}});
    }
    out[pair.first][pair.second] =
        Json{{"Optimize", m.Optimize}, {"Values", std::move(values)}};
  }
  return out;
}

std::string UidsText(const std::vector<std::string>& uids) {
  std::string out;
  text::AppendValueText(out, uids);
  return out;
}

// A finite distance from an event's data, none for anything else.
std::optional<double> DistanceOf(const Json& data) {
  const Json& dis = detail::Member(data, "dis");
  if (!dis.is_number()) return std::nullopt;
  const double d = dis.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::string TextOf(const Json& j) {
  return j.is_string() ? j.get<std::string>() : std::string();
}

}  // namespace

std::string AutoDeployLockKey(const std::string& sid_group) {
  return "iot_auto_deploying_" + sid_group;
}

std::string AutoDeployProgressKey(const std::string& sid_group) {
  return "iot_auto_deploy_progress_" + sid_group;
}

// ---- PairTable ----

void PairTable::SetGiven(const std::string& a, const std::string& b,
                         double dis) {
  auto [lo, hi] = PairOf(a, b);
  std::unique_lock lock(mu_);
  pairs_.Set(lo, hi, Measures{true, {{dis, kMeasureStd}}});
}

// Adds a value to the pair, or creates the pair with this first one. Lookup and change share one
// exclusive lock; otherwise two callbacks bringing the first values of a pair could each create it
// and one value would be lost.
void PairTable::Append(const std::string& a, const std::string& b, double dis) {
  auto [lo, hi] = PairOf(a, b);
  std::unique_lock lock(mu_);
  auto& outer = pairs_.GetData();
  auto it = outer.find(lo);
  if (it != outer.end()) {
    auto jt = it->second.find(hi);
    if (jt != it->second.end()) {
      // A pair set by SetGiven keeps its given distance; ranges measured for it are dropped.
      if (!jt->second.Optimize) jt->second.Values.push_back({dis, kMeasureStd});
      return;
    }
  }
  pairs_.Set(lo, hi, Measures{false, {{dis, kMeasureStd}}});
}

// Leaves out given pairs, which hold one value and would keep the minimum below kMinValues for
// good. None means that no pair has been measured, because the table is empty or holds only given
// ones.
std::optional<size_t> PairTable::FewestMeasured() const {
  std::shared_lock lock(mu_);
  std::optional<size_t> fewest;
  pairs_.ForEach(
      [&](const std::string&, const std::string&, const Measures& m) {
        if (m.Optimize) return;
        if (!fewest || m.Values.size() < *fewest) fewest = m.Values.size();
      });
  return fewest;
}

// Copies the table under the lock, so the computing stage works on values that late events can no
// longer change.
MeasureTable PairTable::Snapshot() const {
  std::shared_lock lock(mu_);
  MeasureTable out;
  pairs_.ForEach(
      [&](const std::string& a, const std::string& b, const Measures& m) {
        out.emplace(std::pair{a, b}, m);
      });
  return out;
}

// Reduces each pair to a distance and a deviation, and refuses the whole table if one pair is
// unusable or there are none. Values 2.0, 2.2 and 2.4 give the mean 2.2 and the sample deviation
// sqrt(0.08 / 2) = 0.2, stored as 0.3 with the margin.
std::optional<PairStats> checkAndCalMean(const MeasureTable& table) {
  PairStats out;
  for (const auto& [pair, m] : table) {
    if (m.Values.empty()) return std::nullopt;
    PairStat st;
    if (m.Optimize || m.Values.size() == 1) {
      st = {m.Values.front().Dis, kSingleStd};
    } else {
      double sum = 0;
      for (const auto& v : m.Values) sum += v.Dis;
      const double k = static_cast<double>(m.Values.size());
      const double mean = sum / k;
      double var = 0;
      for (const auto& v : m.Values) var += (v.Dis - mean) * (v.Dis - mean);
      // k is at least 2 here, since single values took the branch above, so the division by k - 1
      // is defined.
      st = {mean, std::sqrt(var / (k - 1)) + 0.1};
    }
    // A zero distance puts two anchors on one point: the frame degenerates.
    if (!std::isfinite(st.Dis) || !std::isfinite(st.Std) ||
        st.Dis < kMinDistance) {
      return std::nullopt;
    }
    out.emplace(pair, st);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// ---- the shared state of the runs ----

struct AutoDeploy::Shared {
  Shared(cache::Cache c, const Clock& clk, RegisterEventCallback reg,
         RemoveEventCallback rem, AutoDeployOptions o)
      : cache(std::move(c)),
        clock(clk),
        register_callback(std::move(reg)),
        remove_callback(std::move(rem)),
        opts(std::move(o)) {}

  // Runs `body` on a thread of its own, counted until it ends; a fault is
  // logged as "<what>, exception <text>".
  static void Go(const std::shared_ptr<Shared>& self, std::string what,
                 std::function<void()> body) {
    {
      // Counted before the thread starts, so a WaitIdle called straight after Start already waits
      // for it.
      std::lock_guard lock(self->tasks_mu);
      ++self->tasks;
    }
    GoGuarded(what, [self, what, body = std::move(body)] {
      // Nothing thrown by `body` may skip the countdown below, or WaitIdle would wait for ever.
      try {
        body();
      } catch (const std::exception& e) {
        VLOG_ERROR("{}, exception {}", what, e.what());
      } catch (...) {
        VLOG_ERROR("{}, exception unknown", what);
      }
      std::lock_guard lock(self->tasks_mu);
      if (--self->tasks == 0) self->tasks_cv.notify_all();
    });
  }

  // True when the wait ended because the runs are closing.
  bool Sleep(milliseconds d) {
    // A set poll_sleep replaces the wait altogether: its return value alone then tells whether the
    // run stops.
    return opts.poll_sleep ? opts.poll_sleep(d) : closing.WaitFor(clock, d);
  }

  cache::Cache cache;
  const Clock& clock;
  RegisterEventCallback register_callback;
  RemoveEventCallback remove_callback;
  AutoDeployOptions opts;
  Flag closing;
  std::mutex tasks_mu;
  std::condition_variable tasks_cv;
  int tasks = 0;  // guarded by tasks_mu
};

namespace {

// One run's worker: the four stages, recording its progress.
class Worker {
 public:
  // The key is built from in_, since the parameter has been moved from by then; in_ must therefore
  // stay declared before progress_key_. uids_ keeps the order of the devices.
  Worker(std::shared_ptr<AutoDeploy::Shared> shared, AutoDeployDeviceInput in,
         std::vector<iot::model::Device> devices)
      : s_(std::move(shared)),
        in_(std::move(in)),
        devices_(std::move(devices)),
        progress_key_(AutoDeployProgressKey(in_.SidGroup)) {
    for (const auto& d : devices_) uids_.push_back(d.Uid);
  }

  // Runs the stages in order and stops at the first that fails. Each early return leaves a failure
  // text as the progress, except on closing, where the last recorded stage stays.
  void Run() {
    Record(AutoDeployStage::kLinkSync);
    if (auto st = updateAutoLinks(); !st) return Failed("link", st.error());

    std::optional<MeasureTable> table = collectMeasureData();
    if (!table) return;  // closing

    Record(AutoDeployStage::kComputing);
    VLOG_INFO("uids {}, measures: {}", UidsText(uids_),
              TableJson(*table).dump());
    std::optional<PairStats> stats = checkAndCalMean(*table);
    if (!stats) return Record(kDeployRangeFailed);

    Result<SolvedPositions> solved = Solve(*stats);
    if (!solved) {
      VLOG_ERROR("auto deploy cal pos, exception {}",
                 solved.error().ToString());
      return Record(kDeployCalAbnormal);
    }

    // Without positions there is nothing to store, yet the run still validates and reaches its
    // last stage.
    if (!solved->positions.empty()) {
      UpdateMapDeviceCoordinateInput up;
      up.BuildingId = in_.BuildingId;
      up.MapId = in_.MapId;
      for (const auto& [uid, p] : solved->positions) {
        up.Devices[uid] = DeviceCoordinate{{p[0], p[1], p[2]}, ""};
      }
      if (auto r = service::Location().UpdateCoordinate(ctx_, up); !r) {
        return Failed("update coordinate", r.error());
      }
    }
    VLOG_INFO("位置参数配置完成");
    if (auto r = Valid(); !r) return Failed("valid", r.error());
    Record(AutoDeployStage::kPositionSync);
  }

 private:
  Status updateAutoLinks() {
    UpsetMapDeviceLinksInput links;
    links.BuildingId = in_.BuildingId;
    links.MapId = in_.MapId;
    links.NeedAddToMap = true;
    // Links each pair once, the later device first: three devices give (2,1), (2,0), (1,0). The
    // unsigned size() - 1 relies on Start having refused runs of fewer than two devices.
    for (size_t i = devices_.size() - 1; i >= 1; --i) {
      for (size_t j = i; j-- > 0;) {
        iot::model::Link l;
        l.OneUid = devices_[i].Uid;
        l.TwoUid = devices_[j].Uid;
        l.Param = Json{{"asLocation", true}};
        links.Links.push_back(std::move(l));
      }
    }
    RETURN_IF_ERROR(service::Location().UpsetLinks(ctx_, links));
    return Valid();
  }

  Status Valid() {
    ValidParamInput v;
    v.MapId = in_.MapId;
    v.Uids = uids_;
    v.NeedRefresh = false;
    RETURN_IF_ERROR(service::Location().Valid(ctx_, v));
    return OkStatus();
  }

  // The table, also when a pair is missing (then empty, with the failure
  // recorded); none when the runs are closing.
  std::optional<MeasureTable> collectMeasureData() {
    Record(AutoDeployStage::kMeasuring);
    const std::set<std::string> run(uids_.begin(), uids_.end());
    auto table = std::make_shared<PairTable>();
    for (const auto& o : in_.Optimize.DisOptions) {
      // An option naming an outside device or the same one twice would add an entry that is no
      // pair of the run and so upset the comparison of Count() with `needed`.
      if (o.OneUid == o.TwoUid || !run.contains(o.OneUid) ||
          !run.contains(o.TwoUid)) {
        VLOG_WARN("auto deploy: distance option {}-{} is not a pair of the run",
                  o.OneUid, o.TwoUid);
        continue;
      }
      table->SetGiven(o.OneUid, o.TwoUid, static_cast<double>(o.Dis));
    }
    const size_t n = uids_.size();
    // The number of unordered pairs: 4 anchors need 6, the maximum of 9 needs 36.
    const int32_t needed = static_cast<int32_t>(n * (n - 1) / 2);
    // With every distance given there is nothing to measure, so no callback is registered and no
    // poll is waited for.
    if (table->Count() >= needed) return table->Snapshot();

    Listen(table, run);
    const AutoDeployTiming& t = s_->opts.timing;
    size_t fewest = 0;
    bool closing = false;
    // Ends in one of four ways: closing, all pairs present with enough values each, nothing at all
    // after empty_polls, or max_polls reached. Given distances count as pairs, so a run that has
    // some is not ended by the empty_polls rule.
    for (int poll = 1;; ++poll) {
      if (s_->Sleep(t.poll)) {
        closing = true;
        break;
      }
      if (auto f = table->FewestMeasured()) fewest = *f;
      VLOG_INFO("totalGroupNum {}, curGroupNum: {}, minMeasureCounts: {}",
                needed, table->Count(), fewest);
      // Both tests are needed: `fewest` covers only pairs already in the table and cannot tell
      // that one is absent.
      if (table->Count() == needed && fewest >= kMinValues) {
        VLOG_INFO("measure end {} {}", table->Count(), fewest);
        break;
      }
      if (poll >= t.empty_polls && table->Count() == 0) break;
      if (poll >= t.max_polls) {
        VLOG_INFO("wait timeout {} {}", table->Count(), fewest);
        break;
      }
    }
    // Done on every way out of the loop, closing included, so that the callback does not stay
    // registered after the measuring.
    if (s_->remove_callback) s_->remove_callback(kDeployCallbackKey);
    if (closing) return std::nullopt;
    if (table->Count() < needed) {
      VLOG_WARN("group num {} < need group num {}", table->Count(), needed);
      Record(kDeployRangeLost);
      return MeasureTable();
    }
    return table->Snapshot();
  }

  // Registers the callback that files the run's ranges into `table`.
  void Listen(std::shared_ptr<PairTable> table, std::set<std::string> run) {
    if (!s_->register_callback) {
      VLOG_WARN("auto deploy: no device events to measure with");
      return;
    }
    // The callback owns its share of the table and its copy of the uids and holds no pointer to
    // the Worker, so an event handled late still finds both alive.
    s_->register_callback(
        ctx_, kDeployCallbackKey,
        [table = std::move(table), run = std::move(run)](const Context&,
                                                         const Json& event) {
          if (TextOf(detail::Member(event, "name")) != "AnchorRange") return;
          const Json& data = detail::Member(event, "data");
          const std::string rx = TextOf(detail::Member(event, "uid"));
          const std::string tx = TextOf(detail::Member(data, "uid"));
          // Keeps ranges between two different anchors of the run only; others would add pairs
          // that `needed` does not count.
          if (rx == tx || !run.contains(rx) || !run.contains(tx)) return;
          const std::optional<double> dis = DistanceOf(data);
          if (!dis) return;
          VLOG_DEBUG("measure {}-{}", rx, tx);
          table->Append(rx, tx, *dis);
        });
  }

  // Drops coordinate options of devices outside the run, then calls the solver from the options if
  // one is set. Otherwise the built-in one runs with a generator that a configured seed makes
  // repeatable.
  Result<SolvedPositions> Solve(const PairStats& stats) {
    const std::set<std::string> run(uids_.begin(), uids_.end());
    std::vector<CoordinateOption> options;
    for (const auto& o : in_.Optimize.CoorsOption) {
      if (!run.contains(o.Uid)) {
        VLOG_WARN("auto deploy: coordinate option of {} is not of the run",
                  o.Uid);
        continue;
      }
      options.push_back(o);
    }
    if (s_->opts.solve) return s_->opts.solve(uids_, stats, options, in_.Z);
    std::mt19937_64 rng(s_->opts.seed ? *s_->opts.seed
                                      : std::random_device{}());
    return calAndCheckAnchorPos(uids_, stats, options, in_.Z, rng);
  }

  void Record(AutoDeployStage stage) {
    Record(Var(static_cast<int64_t>(stage)));
  }
  void Record(const std::string& failure) { Record(Var(failure)); }
  void Record(const char* failure) { Record(Var(std::string(failure))); }
  // Stages are stored as integers and failures as text, which is how Progress tells them apart. A
  // failed write is only logged: the run matters more than its progress.
  void Record(const Var& v) {
    if (auto st = s_->cache->Set(ctx_, progress_key_, v, cache::Duration(0));
        !st) {
      VLOG_WARN("auto deploy progress {}: {}", progress_key_,
                st.error().ToString());
    }
  }
  void Failed(const char* step, const Error& e) {
    VLOG_ERROR("auto deploy {} failed: {}", step, e.ToString());
    Record(std::string(kDeployFailedPrefix) + e.message);
  }

  std::shared_ptr<AutoDeploy::Shared> s_;
  const Context ctx_;  // the process's background, not the request's
  AutoDeployDeviceInput in_;
  std::vector<iot::model::Device> devices_;
  std::vector<std::string> uids_;
  std::string progress_key_;
};

}  // namespace

// ---- AutoDeploy ----

AutoDeploy::AutoDeploy(cache::Cache cache, const Clock& clock,
                       RegisterEventCallback register_callback,
                       RemoveEventCallback remove_callback,
                       AutoDeployOptions opts)
    : shared_(std::make_shared<Shared>(
          std::move(cache), clock, std::move(register_callback),
          std::move(remove_callback), std::move(opts))) {}

// Closing cuts short the wait between polls; a run past measuring finishes its remaining stages
// first. The renewal task ends once its worker has, so WaitIdle covers both.
AutoDeploy::~AutoDeploy() {
  shared_->closing.Raise();
  WaitIdle();
}

void AutoDeploy::WaitIdle() {
  std::unique_lock lock(shared_->tasks_mu);
  shared_->tasks_cv.wait(lock, [this] { return shared_->tasks == 0; });
}

// Returns OK once the run has been started, not when it is done; what happens later shows only in
// Progress. Refusals made here come back as errors and are not recorded as progress.
Status AutoDeploy::Start(const Context& ctx, const AutoDeployDeviceInput& in) {
  const std::string lock_key = AutoDeployLockKey(in.SidGroup);
  const AutoDeployTiming& t = shared_->opts.timing;
  // Taking the lock is one set-if-absent step, so of two simultaneous starts for a group only one
  // goes on.
  ASSIGN_OR_RETURN_AS(
      bool taken,
      shared_->cache->SetIfNotExist(ctx, lock_key, Var(int64_t{1}), t.lock_ttl),
      Code::kInternalError);
  if (!taken) return Error(Code::kPreconditionFailed, kDeployRunning);

  // The lock is left to lapse on every refusal below.
  iot::model::SearchDevicesInput q;
  q.Uids = in.DeviceUids;
  q.Kind = DeviceType::kAnchor;
  q.Online = true;
  q.page_size = 0;
  ASSIGN_OR_RETURN(iot::model::SearchDevicesOutput found,
                   service::Device().Search(ctx, q));
  const size_t n = found.Records.size();
  // The search asks for online anchors only, so a shorter result means that some requested device
  // did not qualify: 3 asked for and 2 found is refused. Without requested uids there is no count
  // to compare, and only the limits of 2 and 9 apply.
  if (!in.DeviceUids.empty() && n != in.DeviceUids.size()) {
    return Error(Code::kBusinessValidationFailed, kDeployPartOffline);
  }
  if (n < 2) return Error(Code::kBusinessValidationFailed, kDeployTooFew);
  if (n > kMaxAnchors) {
    return Error(Code::kBusinessValidationFailed, kDeployTooMany);
  }

  auto stop = std::make_shared<Flag>();
  // Renews the lock at once and then every lock_renewal, so it outlasts a run longer than
  // lock_ttl. The raw pointer is enough because the task made by Go holds a shared owner while the
  // body runs.
  Shared::Go(
      shared_, "auto deploy heartbeat", [s = shared_.get(), stop, lock_key] {
        const Context bg;
        const AutoDeployTiming& t = s->opts.timing;
        while (true) {
          if (auto st =
                  s->cache->Set(bg, lock_key, Var(int64_t{1}), t.lock_ttl);
              !st) {
            VLOG_WARN("auto deploy heartbeat {}: {}", lock_key,
                      st.error().ToString());
          }
          if (stop->WaitFor(s->clock, t.lock_renewal)) return;
        }
      });
  auto worker = std::make_shared<Worker>(shared_, in, std::move(found.Records));
  Shared::Go(shared_, "auto deploy cal pos", [worker, stop] {
    // The canceller: the keeper stops however the worker ends.
    struct Cancel {
      std::shared_ptr<Flag> stop;
      ~Cancel() { stop->Raise(); }
    } cancel{stop};
    worker->Run();
  });
  return OkStatus();
}

// Reads two independent keys. Doing follows the lock, which is never deleted here but lapses, so
// it can stay true for up to lock_ttl after a run has ended; the last stage or failure is reported
// either way.
Result<AutoDeployDeviceProgressOutput> AutoDeploy::Progress(
    const Context& ctx, const AutoDeployDeviceProgressInput& in) {
  AutoDeployDeviceProgressOutput out;
  ASSIGN_OR_RETURN_AS(auto lock,
                      shared_->cache->Get(ctx, AutoDeployLockKey(in.SidGroup)),
                      Code::kInternalError);
  out.Doing = lock.has_value() && !lock->IsEmpty();
  ASSIGN_OR_RETURN_AS(
      auto progress,
      shared_->cache->Get(ctx, AutoDeployProgressKey(in.SidGroup)),
      Code::kInternalError);
  if (!progress.has_value()) return out;
  const Var& v = *progress;
  // A non-zero integer is a stage and other non-nil values are returned as the failure text, so
  // Stage and FailMsg are never both set.
  if (v.json().is_number_integer() && v.Int64() != 0) {
    out.Stage = static_cast<AutoDeployStage>(v.Int64());
  } else if (!v.IsNil()) {
    out.FailMsg = v.String();
  }
  return out;
}

// ---- sLocation ----

Status sLocation::AutoDeploy(const Context& ctx,
                             const AutoDeployDeviceInput& in) {
  return deploy_.Start(ctx, in);
}

Result<AutoDeployDeviceProgressOutput> sLocation::AutoDeployProgress(
    const Context& ctx, const AutoDeployDeviceProgressInput& in) {
  return deploy_.Progress(ctx, in);
}

}  // namespace vek::location
