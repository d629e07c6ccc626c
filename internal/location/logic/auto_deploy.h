// AutoDeploy: the anchor self-calibration runs of sLocation.
//
// A run takes 2 to 9 online anchors, links every pair of them for location,
// writes the map's parameters to the gateway so that the anchors range each
// other, collects the "AnchorRange" events of the device protocol per pair,
// averages them, solves the anchors' plane coordinates (auto_deploy_ekf.h),
// stores them as the anchors' coordinates on the map and writes the map
// again.
//
// One run at a time per short-id group: the lock key "iot_auto_deploying_<g>"
// (1, 5 s) is taken with set-if-absent and set again every second by the
// run's lock keeper while its worker lives; a refused start leaves it to
// lapse. The worker records under "iot_auto_deploy_progress_<g>" (no expiry)
// its stage as an integer (1 link synchronisation, 2 measuring, 3 computing,
// 4 once the coordinates are stored and the final write was handed over) or,
// when it ends on a failure, a text:
//  - kDeployFailedPrefix + the error's message when linking, the first or
//    the final map write or storing the coordinates fails;
//  - kDeployRangeLost when a pair was never measured, overwritten at once by
//  - kDeployRangeFailed, also for a distance below 0.01 m or not finite;
//  - kDeployCalAbnormal when the solver fails.
// Options naming anchors outside the run are dropped (WARN): distance options
// before measuring, coordinate options before solving.
//
// The worker and the lock keeper are threads of their own, not bound to the
// starting request; the keeper stops when the worker ends by any path.
// Services are reached through the registry: Search of IDevice; UpsetLinks,
// Valid and UpdateCoordinate of ILocation.
//
// Thread-safe. Destroying an AutoDeploy ends a running run at its next wait
// (without recording anything) and waits for its tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/cache/cache.h"
#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "common/utils/map/hmap.h"
#include "internal/location/logic/auto_deploy_ekf.h"
#include "internal/location/logic/event_callbacks.h"
#include "internal/location/model/auto_deploy.h"

namespace vek::location {

inline constexpr char kDeployRunning[] = "部署任务已经在进行中";
inline constexpr char kDeployPartOffline[] = "部分设备不在线";
inline constexpr char kDeployTooFew[] = "在线设备数量小于2个";
inline constexpr char kDeployTooMany[] = "不支持在线设备数量大于9个";
inline constexpr char kDeployRangeLost[] =
    "信标间测距丢失，请检查信标间是否存在遮挡";
inline constexpr char kDeployRangeFailed[] =
    "Device range failed，please check whether there is any obstruction "
    "between the beacons";
inline constexpr char kDeployCalAbnormal[] =
    "The beacon calibration is abnormal. Please check whether there are any "
    "obstructions between the beacons";
inline constexpr char kDeployFailedPrefix[] = "auto deploy failed: ";
// The key of the run's event callback.
inline constexpr char kDeployCallbackKey[] = "autoDeploy";

std::string AutoDeployLockKey(const std::string& sid_group);
std::string AutoDeployProgressKey(const std::string& sid_group);

// One measured (or given) distance and its standard deviation.
struct MeasureValue {
  double Dis = 0;  // "dis"
  double Std = 0;  // "std"
};
// What a pair collected; `Optimize` marks a distance the user gave.
struct Measures {
  bool Optimize = false;             // "Optimize"
  std::vector<MeasureValue> Values;  // "Values"
};
using MeasureTable =
    std::map<std::pair<std::string, std::string>, Measures>;  // lower, higher

// The pair table of one run, filled by the event callback while the worker
// polls it. Pairs are (lower uid, higher uid), uids compared byte by byte.
// Thread-safe: mu_ guards pairs_ (appends take it exclusively, the poller's
// reads shared); the pair count is read without it.
class PairTable {
 public:
  // The pair of a user-given distance, replacing what the pair held.
  void SetGiven(const std::string& a, const std::string& b, double dis);
  // Appends a measured distance; a pair of a given distance is left alone.
  void Append(const std::string& a, const std::string& b, double dis);
  int32_t Count() const { return pairs_.Len(); }
  // The fewest values over the measured pairs; none when no pair is measured.
  std::optional<size_t> FewestMeasured() const;
  MeasureTable Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  CascadeMap<std::string, std::string, Measures> pairs_;  // guarded by mu_
};

// The statistic of every pair for the solver: a given distance or a single
// value with std 0.15, the mean of k >= 2 values with std = sqrt(sample
// variance) + 0.1. None when the table is empty or any distance is below
// 0.01 m or not finite.
std::optional<PairStats> checkAndCalMean(const MeasureTable& table);

struct AutoDeployTiming {
  std::chrono::milliseconds lock_ttl{5000};
  std::chrono::milliseconds lock_renewal{1000};
  std::chrono::milliseconds poll{5000};
  int max_polls = 36;   // measuring gives up after this many polls
  int empty_polls = 6;  // ... or after this many while no pair has a value
};

// Waits `d`; true when the wait ended because the runs are closing.
using DeploySleep = std::function<bool(std::chrono::milliseconds d)>;
// The solver: uids in run order, pair statistics, coordinate options, height.
using DeploySolve = std::function<Result<SolvedPositions>(
    const std::vector<std::string>& uids, const PairStats& stats,
    const std::vector<CoordinateOption>& options, double z)>;

struct AutoDeployOptions {
  AutoDeployTiming timing;
  // The measuring polls' waits; empty: waits on the clock.
  DeploySleep poll_sleep;
  // Empty: calAndCheckAnchorPos with a generator seeded from `seed`, or
  // from std::random_device when none.
  DeploySolve solve;
  std::optional<uint64_t> seed;
};

class AutoDeploy {
 public:
  // `clock` must outlive the runs. Without `register_callback` a run that
  // has to measure receives nothing and fails after its empty polls.
  AutoDeploy(cache::Cache cache, const Clock& clock,
             RegisterEventCallback register_callback,
             RemoveEventCallback remove_callback, AutoDeployOptions opts = {});
  ~AutoDeploy();
  AutoDeploy(const AutoDeploy&) = delete;
  AutoDeploy& operator=(const AutoDeploy&) = delete;

  // ILocation's AutoDeploy and AutoDeployProgress (see there).
  Status Start(const Context& ctx, const AutoDeployDeviceInput& in);
  Result<AutoDeployDeviceProgressOutput> Progress(
      const Context& ctx, const AutoDeployDeviceProgressInput& in);

  // Waits until every task started so far has ended. For tests.
  void WaitIdle();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vek::location
