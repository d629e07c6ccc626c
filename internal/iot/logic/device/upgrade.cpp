/*
 * Runs firmware upgrades in background tasks and keeps their lock, target and progress in the
 * cache, where the load methods read them. UpgradeFirmware takes the lock, starts a heartbeat that
 * renews it, resets the status and progress, then hands a RunHandle to a delivery path or to the
 * automatic loop. A waiter raises `done` once the run's group is empty, which ends the heartbeat
 * and lets the lock expire. Tasks start through Go, which counts them in tasks_, and stop flags
 * are registered with Track, so Close can wake what sleeps and wait for what runs.
 */
#include "internal/iot/logic/device/upgrade.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "common/core/log.h"
#include "common/core/thread.h"
#include "internal/iot/logic/device/errors.h"

namespace vek::iot::device {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// With a renewal every 2 s, one failed beat is survivable: if the one at 2 s fails, the one at 4 s
// still comes before the expiry at 5 s.
constexpr seconds kLockTtl{5};
constexpr seconds kLockRenewal{2};
constexpr char kAnchorAutoSeries[] = "TDOA";
constexpr char kTagAutoSeries[] = "ZX_SERIES";

int KindNumber(DeviceType kind) { return static_cast<int>(kind); }

// Kind 4 and series "TDOA" under the lock prefix give "iot_firmware_updating_4_TDOA". The enum's
// number is part of the key, so renumbering DeviceType would orphan stored entries.
std::string Key(const char* prefix, DeviceType kind,
                const std::string& series) {
  return fmt::format("{}{}_{}", prefix, KindNumber(kind), series);
}

// Keeps the cause as text; the caller sees kUnknown instead of the store's own code.
Error Unknown(const Error& cause) {
  return Error(Code::kUnknown, "", cause.ToString());
}

// Kinds 1 and 4 are reached directly, 2, 3 and 5 through a relay.
NodeType DefaultNodeType(DeviceType kind) {
  switch (kind) {
    case DeviceType::kGateway:
    case DeviceType::kAnchor:
      return NodeType::kDirect;
    case DeviceType::kBeacon:
    case DeviceType::kBeaconTag:
    case DeviceType::kTag:
      return NodeType::kIndirect;
    // With kNone a manual run finds no path and succeeds without sending, whereas the automatic
    // loop treats whatever is not kDirect as multicast.
    default:
      return NodeType::kNone;
  }
}

// Alternating field and value of HGetAll as a map.
std::map<std::string, Var> Fields(const std::vector<Var>& flat) {
  std::map<std::string, Var> out;
  // Testing i + 1 drops a trailing field without a value and, unlike size() - 1, cannot wrap
  // around on an empty vector.
  for (size_t i = 0; i + 1 < flat.size(); i += 2) {
    out[flat[i].String()] = flat[i + 1];
  }
  return out;
}

// An entry that is no JSON object, or lacks the name, reads as 0, so it counts as no progress and
// no flags.
int64_t Member(const Var& entry, const char* name) {
  const Json& j = entry.json();
  if (!j.is_object()) return 0;
  auto it = j.find(name);
  return it == j.end() ? 0 : Var(*it).Int64();
}

}  // namespace

std::string UpgradeLockKey(DeviceType kind, const std::string& series) {
  return Key("iot_firmware_updating_", kind, series);
}
std::string UpgradeStatusKey(DeviceType kind, const std::string& series) {
  return Key("iot_firmware_update_status_", kind, series);
}
std::string UpgradeProgressKey(DeviceType kind, const std::string& series) {
  return Key("iot_firmware_upgrade_progress_", kind, series);
}
std::string WriteProgressKey(DeviceType kind, const std::string& series) {
  return Key("iot_firmware_write_progress_", kind, series);
}

std::string UpgradeCallbackKey(DeviceType kind, const std::string& series) {
  return ToString(kind) + "_" + series;
}

int64_t UpgradeRounds(int64_t count) { return count < 1 ? 3 : count; }
int64_t UpgradeIntervalMs(int64_t interval_ms) {
  return interval_ms < 1 ? 20 : interval_ms;
}

// ---- StopFlag, WaitGroup ----

void StopFlag::Raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  // Wakes all waiters, since several tasks of a run may sleep on the same flag.
  cv_.notify_all();
}

// A waiter that has not yet rechecked the flag after a raise sleeps on once it is lowered, so
// lower it only when the tasks it was meant to stop have ended.
void StopFlag::Lower() {
  std::lock_guard lock(mu_);
  raised_ = false;
}

bool StopFlag::WaitFor(const Clock& clock, milliseconds d) {
  std::unique_lock lock(mu_);
  // The deadline is fixed once, so early wake-ups do not lengthen the wait.
  return WaitUntil(clock, cv_, lock, clock.MonotonicNow() + d,
                   [this] { return raised_.load(); });
}

// Must precede the start of the task it counts: Wait returns at once on a count of 0.
void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ <= 0; });
}

// Holds the clock by reference, so the clock must outlive the sleeper. With a null `stop` the wait
// uses a private flag that nobody raises and lasts the full time.
UpgradeSleeper ClockSleeper(const Clock& clock) {
  return [&clock](milliseconds d, StopFlag* stop) {
    if (stop) return stop->WaitFor(clock, d);
    StopFlag never;
    return never.WaitFor(clock, d);
  };
}

// ---- FirmwareUpgrades ----

FirmwareUpgrades::FirmwareUpgrades(UpgradeEnv env)
    : env_(std::move(env)),
      sleep_(env_.sleep ? env_.sleep : ClockSleeper(env_.clock)) {
  // Calling an empty std::function throws, so a missing test_mode becomes one that answers false.
  if (!env_.test_mode) env_.test_mode = [](const Context&) { return false; };
}

// Tasks capture `this`, so they must have ended before the members are destroyed.
FirmwareUpgrades::~FirmwareUpgrades() { Close(); }

void FirmwareUpgrades::Close() {
  // Raised before the flags are copied: a flag tracked before the copy is in it, and one tracked
  // later finds closing_ raised and is raised by Track itself.
  closing_->Raise();
  // Strong references taken under the lock keep the flags alive while they are raised outside it.
  std::vector<std::shared_ptr<StopFlag>> live;
  {
    std::lock_guard lock(flags_mu_);
    for (const auto& w : flags_) {
      if (auto f = w.lock()) live.push_back(std::move(f));
    }
  }
  for (const auto& f : live) f->Raise();
  // Calling Close from inside a task would deadlock, because that task stays counted until its
  // body returns.
  tasks_->Wait();
}

void FirmwareUpgrades::Track(std::shared_ptr<StopFlag> flag) {
  std::lock_guard lock(flags_mu_);
  // Each run adds flags; dropping those of ended runs keeps the list from growing with every
  // upgrade.
  std::erase_if(flags_, [](const auto& w) { return w.expired(); });
  flags_.push_back(flag);
  // A run started while closing ends at once.
  if (closing_->Raised()) flag->Raise();
}

void FirmwareUpgrades::Go(std::string what, std::function<void()> body,
                          std::function<void()> finally) {
  // Counted on the calling thread, so WaitIdle and Close see the task even before its thread runs.
  tasks_->Add();
  // Close() raises its flag before it waits for the count: a task counted
  // too late for that wait sees the flag here and does not start.
  if (Closing()) {
    if (finally) finally();
    tasks_->Done();
    return;
  }
  // The task shares ownership of the wait group: its Done may let Close return and the object be
  // destroyed while Done is still unlocking the mutex.
  GoGuarded(what, [what, body = std::move(body), finally = std::move(finally),
                   tasks = tasks_] {
    // An exception leaving the body would skip `finally` and Done, and Close would then wait
    // forever.
    try {
      body();
    } catch (const std::exception& e) {
      VLOG_ERROR("{}, exception {}", what, e.what());
    } catch (...) {
      VLOG_ERROR("{}, exception unknown", what);
    }
    // Runs outside the try block, so it must not throw. It comes before Done so that its effects
    // are complete when Close returns.
    if (finally) finally();
    tasks->Done();
  });
}

void FirmwareUpgrades::WaitThen(std::shared_ptr<WaitGroup> group,
                                std::string what, std::function<void()> then) {
  // The group must already count its tasks here, or `then` runs too early. After Close(), `then`
  // runs at once without waiting for the group.
  Go(
      std::move(what), [group] { group->Wait(); }, std::move(then));
}

Status FirmwareUpgrades::UpgradeFirmware(
    const Context& ctx, const model::UpgradeDeviceFirmwareInput& in) {
  if (Closing()) {
    if (in.Auto) return OkStatus();
    return Error(Code::kInvalidOperation, kUpgradesClosed);
  }
  model::UpgradeFirmwareParam p = in;
  if (p.NodeType == NodeType::kNone) p.NodeType = DefaultNodeType(p.DeviceType);
  const DeviceType kind = p.DeviceType;
  const std::string lock_key = UpgradeLockKey(kind, p.Series);

  // Setting and testing in one step lets just one of several concurrent requests start a run.
  Result<bool> taken =
      env_.cache->SetIfNotExist(ctx, lock_key, Var(int64_t{1}), kLockTtl);
  if (!taken) return InternalError(taken.error());
  if (!*taken) {
    if (in.Auto) return OkStatus();
    return Error(Code::kPreconditionFailed, kUpgradeRunning);
  }

  // The lock lives while `done` is down.
  auto done = std::make_shared<StopFlag>();
  Track(done);
  // Started before the cache writes and the path's image fetch, so the lock cannot run out while
  // those are slow.
  Go("firmware upgrade heartbeat", [this, done, lock_key] {
    // A context of its own, because the heartbeat outlives the request behind `ctx`.
    const Context bg;
    while (!done->Raised()) {
      if (auto r = env_.cache->UpdateExpire(bg, lock_key, kLockTtl); !r) {
        VLOG_WARN("firmware upgrade heartbeat {}: {}", lock_key, r.error());
      }
      if (done->WaitFor(env_.clock, kLockRenewal)) break;
    }
  });

  if (auto r = env_.cache->HSet(ctx, UpgradeStatusKey(kind, p.Series),
                                {{"deviceType", Var(KindNumber(kind))},
                                 {"series", Var(p.Series)},
                                 {"version", Var(p.Version)}});
      !r) {
    // This ends the heartbeat but does not delete the lock: a retry is answered kUpgradeRunning
    // until the rest of the 5 s has passed.
    done->Raise();
    return Unknown(r.error());
  }
  // Cleared before a delivery starts; otherwise entries of an earlier run would enter the averages
  // of LoadProgress.
  if (auto r = env_.cache->Remove(ctx, {UpgradeProgressKey(kind, p.Series),
                                        WriteProgressKey(kind, p.Series)});
      !r) {
    done->Raise();
    return Unknown(r.error());
  }

  // Separate from `done`: stopping the deliveries must not drop the lock while their tasks are
  // still winding down.
  RunHandle run{std::make_shared<StopFlag>(), std::make_shared<WaitGroup>()};
  Track(run.stop);
  Status started = OkStatus();
  if (in.Auto) {
    AutoUpgradeFirmware(ctx, run, p);
  } else {
    started = UpgradePathFor(ctx, run, p);
  }
  // Comes after the path has added its tasks to the group. If it started none, the waiter raises
  // `done` right away.
  WaitThen(run.group, "firmware upgrade wait", [done] { done->Raise(); });
  if (!started) done->Raise();
  return started;
}

UpgradePath FirmwareUpgrades::PathOf(const UpgradePath& override_path,
                                     OwnPath own) {
  if (override_path) return override_path;
  return [this, own](const Context& c, RunHandle r,
                     const model::UpgradeFirmwareParam& q) {
    return (this->*own)(c, std::move(r), q);
  };
}

Status FirmwareUpgrades::UpgradePathFor(const Context& ctx, RunHandle run,
                                        const model::UpgradeFirmwareParam& p) {
  UpgradePath path;
  // A direct run takes this path whatever its kind.
  if (p.NodeType == NodeType::kDirect) {
    path = PathOf(env_.direct, &FirmwareUpgrades::DirectDeviceUpgrade);
  } else if (p.NodeType == NodeType::kIndirect) {
    switch (p.DeviceType) {
      case DeviceType::kBeacon:
      case DeviceType::kBeaconTag:
        path = PathOf(env_.multicast,
                      &FirmwareUpgrades::HardwareGatewayIndirectDeviceUpgrade);
        break;
      // Anchors default to kDirect, so a manual run gets here only when the request itself says
      // kIndirect.
      case DeviceType::kAnchor:
        path = PathOf(env_.soft_gateway_anchors,
                      &FirmwareUpgrades::SoftwareGatewayDirectUpgrade);
        break;
      case DeviceType::kTag:
        path = PathOf(env_.soft_gateway_tags,
                      &FirmwareUpgrades::SoftwareGatewayIndirectUpgrade);
        break;
      default:
        break;
    }
  }
  // A kind without a path has nothing to send.
  if (!path) return OkStatus();
  return path(ctx, std::move(run), p);
}

Status FirmwareUpgrades::CheckFirmware(
    const Context& ctx, const model::CheckDeviceFirmwareInput& /*in*/) {
  ASSIGN_OR_RETURN(std::vector<model::FirmwareVersion> all,
                   env_.expected_firmwares(ctx));
  for (const model::FirmwareVersion& v : all) {
    model::UpgradeDeviceFirmwareInput in;
    in.NodeType = NodeType::kNone;
    in.DeviceType = v.DeviceType;
    in.Series = v.Series;
    in.Version = v.Version;
    in.Auto = true;
    // One setting's failure does not keep the others from starting. Calling this again is harmless
    // for live runs, whose lock makes the automatic request answer success.
    if (auto r = UpgradeFirmware(ctx, in); !r) {
      VLOG_WARN("automatic firmware upgrade {} {}: {}",
                KindNumber(v.DeviceType), v.Series, r.error());
    }
  }
  return OkStatus();
}

void FirmwareUpgrades::AutoUpgradeFirmware(const Context& /*ctx*/,
                                           RunHandle run,
                                           model::UpgradeFirmwareParam p) {
  // Added before UpgradeFirmware calls WaitThen; with an empty group the waiter would end the
  // heartbeat at once.
  run.group->Add();
  Go(
      "auto device upgrade",
      [this, run, p]() mutable {
        const Context bg;
        const DeviceType kind = p.DeviceType;
        const std::string series = p.Series;
        std::string last;
        auto idle = std::make_shared<std::atomic<bool>>(true);
        // Ends just the current delivery and is lowered again for the next one, while run.stop
        // ends the whole loop.
        auto interrupt = std::make_shared<StopFlag>();
        auto deliveries = std::make_shared<WaitGroup>();
        Track(interrupt);
        while (!run.stop->Raised()) {
          Result<std::string> expected =
              env_.expected_firmware(bg, kind, series);
          if (!expected) {
            Sleep(seconds(1), run.stop.get());
            continue;
          }
          const std::string e = *expected;
          if (e.empty()) {
            Sleep(seconds(5), run.stop.get());
            continue;
          }
          // An unchanged version with a delivery running needs nothing. When idle, the loop goes
          // on to look for devices that came online or are still on another version.
          if (e == last) {
            if (!idle->load()) {
              Sleep(seconds(5), run.stop.get());
              continue;
            }
          } else {
            // Written before the switch so that readers see the new target. On failure `last`
            // stays as it was, and the next pass tries the change again.
            if (auto r = env_.cache->HSet(bg, UpgradeStatusKey(kind, series),
                                          {{"version", Var(e)}});
                !r) {
              Sleep(seconds(1), run.stop.get());
              continue;
            }
            if (!idle->load()) {
              // Frames of two versions must not mix, so the old delivery has to end before the new
              // one starts.
              interrupt->Raise();
              while (!idle->load() && !Closing()) Sleep(seconds(1), nullptr);
              interrupt->Lower();
            }
          }
          Result<std::vector<model::Device>> devices =
              env_.query_upgrade_devices(bg, kind, series, "");
          if (!devices) {
            Sleep(seconds(1), run.stop.get());
            continue;
          }
          bool needed = false;
          for (const model::Device& d : *devices) {
            // With e = "1.2", devices on "1.2" and "1.1" get 100 and 0: `needed` becomes true and
            // LoadProgress shows an average of 50.
            const int64_t progress = d.Version == e ? 100 : 0;
            needed = needed || progress == 0;
            (void)UpdateProgress(bg, kind, series, d.Uid, progress);
            model::UpdateDeviceFirmwareWriteProgressInput w;
            w.Uid = d.Uid;
            w.DeviceType = kind;
            w.Series = series;
            w.Progress = progress;
            w.CheckOk = true;
            (void)UpdateWriteProgress(bg, w);
          }
          p.Version = e;

          UpgradePath path;
          bool start = false;
          if (kind == DeviceType::kAnchor && series == kAnchorAutoSeries) {
            // A new version is handed to the gateways even if no device is behind. On the first
            // pass `last` is empty, so this starts regardless of `needed`.
            start = needed || e != last;
            path = PathOf(env_.soft_gateway_anchors,
                          &FirmwareUpgrades::SoftwareGatewayDirectUpgrade);
          } else if (kind == DeviceType::kTag && series == kTagAutoSeries) {
            start = needed || e != last;
            path = PathOf(env_.soft_gateway_tags,
                          &FirmwareUpgrades::SoftwareGatewayIndirectUpgrade);
          } else if (needed) {
            start = true;
            path = p.NodeType == NodeType::kDirect
                       ? PathOf(env_.direct_auto,
                                &FirmwareUpgrades::DirectDeviceAutoUpgrade)
                       : PathOf(env_.multicast,
                                &FirmwareUpgrades::
                                    HardwareGatewayIndirectDeviceUpgrade);
          }
          if (start) {
            // A delivery that raised the flag by itself has ended (the loop
            // is idle here): the next one must not end before its first
            // frame.
            interrupt->Lower();
            Status st = path(bg, RunHandle{interrupt, deliveries}, p);
            if (!st) {
              VLOG_WARN("auto device upgrade {} {} {}: {}", KindNumber(kind),
                        series, e, st.error());
              // Skipping the assignment to `last` makes the next pass treat this version as new
              // and start it again.
              Sleep(seconds(1), run.stop.get());
              continue;
            }
            // Cleared before the waiter starts: if a short delivery set it to true first, this
            // store would overwrite that and the loop would stay busy for good.
            idle->store(false);
            WaitThen(deliveries, "auto device upgrade wait",
                     [idle] { idle->store(true); });
          }
          Sleep(seconds(5), run.stop.get());
          last = e;
        }
        // The run's group is left only after the deliveries end, so the lock covers their last
        // frames too.
        interrupt->Raise();
        deliveries->Wait();
      },
      [group = run.group] { group->Done(); });
}

// ---- progress ----

Status FirmwareUpgrades::UpdateProgress(const Context& ctx, DeviceType kind,
                                        const std::string& series,
                                        const std::string& uid,
                                        int64_t progress) {
  // The braces fill the input by position, so the order must follow the struct's field order.
  return UpdateUpgradeProgress(ctx, {kind, series, uid, progress});
}

Status RecordUpgradeProgress(
    const cache::Cache& cache, const Context& ctx,
    const model::UpdateDeviceFirmwareUpgradeProgressInput& in) {
  RETURN_IF_ERROR(cache->HSet(
      ctx, UpgradeProgressKey(in.DeviceType, in.Series),
      {{in.UidOrGatewayUid, Var(Json{{"progress", in.Progress}})}}));
  return OkStatus();
}

Status RecordWriteProgress(
    const cache::Cache& cache, const Context& ctx,
    const model::UpdateDeviceFirmwareWriteProgressInput& in) {
  // Built from zero on each write, so a bit not set in this input is cleared. CheckOk with
  // CanWrite gives 0x20000 | 0x40000 = 0x60000.
  int64_t flag = 0;
  if (in.CanCheck) flag |= kFlagCanCheck;
  if (in.CheckOk) flag |= kFlagCheckOk;
  if (in.CanWrite) flag |= kFlagCanWrite;
  if (in.Entered) flag |= kFlagEntered;
  RETURN_IF_ERROR(cache->HSet(
      ctx, WriteProgressKey(in.DeviceType, in.Series),
      {{in.Uid, Var(Json{{"progress", in.Progress}, {"flag", flag}})}}));
  return OkStatus();
}

Status FirmwareUpgrades::UpdateUpgradeProgress(
    const Context& ctx,
    const model::UpdateDeviceFirmwareUpgradeProgressInput& in) {
  return RecordUpgradeProgress(env_.cache, ctx, in);
}

Status FirmwareUpgrades::UpdateWriteProgress(
    const Context& ctx,
    const model::UpdateDeviceFirmwareWriteProgressInput& in) {
  return RecordWriteProgress(env_.cache, ctx, in);
}

Result<std::map<std::string, FirmwareUpgrades::WriteEntry>>
FirmwareUpgrades::LoadWriteProgress(const Context& ctx, DeviceType kind,
                                    const std::string& series,
                                    const std::vector<std::string>& uids) {
  ASSIGN_OR_RETURN(
      std::vector<Var> values,
      env_.cache->HMGet(ctx, WriteProgressKey(kind, series), uids));
  std::map<std::string, WriteEntry> out;
  // Values are matched to uids by position; the second bound covers an answer shorter than the
  // request.
  for (size_t i = 0; i < uids.size() && i < values.size(); ++i) {
    // Left out rather than stored as zeros, so callers can tell a device without a report from one
    // at 0.
    if (values[i].IsEmpty()) continue;
    out[uids[i]] = {Member(values[i], "progress"), Member(values[i], "flag")};
  }
  return out;
}

Result<std::map<std::string, FirmwareUpgrades::WriteEntry>>
FirmwareUpgrades::LoadAllWriteProgress(const Context& ctx, DeviceType kind,
                                       const std::string& series) {
  ASSIGN_OR_RETURN(std::vector<Var> flat,
                   env_.cache->HGetAll(ctx, WriteProgressKey(kind, series)));
  std::map<std::string, WriteEntry> out;
  for (auto& [uid, v] : Fields(flat)) {
    out[uid] = {Member(v, "progress"), Member(v, "flag")};
  }
  return out;
}

Result<model::LoadDeviceFirmwareUpgradeStatusOutput>
FirmwareUpgrades::LoadUpgradeStatus(
    const Context& ctx, const model::LoadDeviceFirmwareUpgradeStatusInput& in) {
  Result<bool> locked =
      env_.cache->Contains(ctx, UpgradeLockKey(in.DeviceType, in.Series));
  if (!locked) return InternalError(locked.error());
  model::LoadDeviceFirmwareUpgradeStatusOutput out;
  // The status hash outlasts its run, so without the lock its contents are not reported as a
  // running upgrade.
  if (!*locked) return out;
  out.Upgrading = true;
  Result<std::vector<Var>> status =
      env_.cache->HGetAll(ctx, UpgradeStatusKey(in.DeviceType, in.Series));
  if (!status) return InternalError(status.error());
  auto fields = Fields(*status);
  out.Series = fields["series"].String();
  out.Version = fields["version"].String();
  return out;
}

Status FirmwareUpgrades::LoadProgress(
    const Context& ctx, const model::LoadDeviceFirmwareProgressInput& in,
    model::LoadDeviceFirmwareProgressOutput& out) {
  out = {};
  const DeviceType kind = in.DeviceType;
  Result<bool> locked =
      env_.cache->Contains(ctx, UpgradeLockKey(kind, in.Series));
  if (!locked) return InternalError(locked.error());
  // Reading goes on without the lock, so the figures of a finished run stay available.
  out.Upgrading = *locked;

  Result<std::vector<Var>> status =
      env_.cache->HGetAll(ctx, UpgradeStatusKey(kind, in.Series));
  if (!status) return InternalError(status.error());
  auto fields = Fields(*status);
  out.Version = fields["version"].String();
  out.Series = fields["series"].String();
  out.DeviceType = static_cast<DeviceType>(fields["deviceType"].Int());

  Result<std::vector<Var>> progress =
      env_.cache->HGetAll(ctx, UpgradeProgressKey(kind, in.Series));
  if (!progress) return InternalError(progress.error());
  int64_t sum = 0, n = 0;
  // Fields sit at even positions and their values at odd ones, hence the start at 1.
  for (size_t i = 1; i < progress->size(); i += 2) {
    sum += Member((*progress)[i], "progress");
    ++n;
  }
  // Integer division rounds down: 100, 100 and 99 give 299 / 3 = 99, so one unfinished device
  // keeps the average below 100.
  out.Progress = n ? sum / n : 0;

  Result<std::vector<Var>> writes =
      env_.cache->HGetAll(ctx, WriteProgressKey(kind, in.Series));
  if (!writes) return InternalError(writes.error());
  sum = 0;
  n = 0;
  for (size_t i = 1; i < writes->size(); i += 2) {
    const int64_t p = Member((*writes)[i], "progress");
    const int64_t flag = Member((*writes)[i], "flag");
    sum += p;
    ++n;
    // The bit alone is not enough, because the automatic loop also sets CheckOk on entries with
    // progress 0.
    if ((flag & kFlagCheckOk) && p == 100) ++out.SucceedCount;
  }
  // Counts devices with a write-progress entry; one that has none yet is not in the total.
  out.TotalCount = n;
  out.WriteProgress = n ? sum / n : 0;
  return OkStatus();
}

}  // namespace vek::iot::device
