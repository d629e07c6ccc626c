// The multicast path: beacons and beacon tags are reached only over the air,
// so every online hardware gateway multicasts the frames to all devices of
// the kind at once, while the run's stop check restarts each device that
// reports its image checked.
#include <algorithm>
#include <set>
#include <utility>

#include "common/core/log.h"
#include "internal/iot/logic/device/upgrade.h"

namespace vek::iot::device {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kGroupId[] = "0";
constexpr int kPrepareTries = 12;
constexpr seconds kPrepareWait{5};
constexpr int64_t kEnhancedEverySec = 5;
constexpr int64_t kPrepareEverySec = 5;
constexpr int kDoneWaits = 6;
constexpr seconds kDoneWait{5};
constexpr int64_t kRestartDelaySec = 10;
constexpr int64_t kEnhancedDurationSec = 15;

// The kind of the gateways that relay to devices of `kind`.
DeviceType GatewayKindOf(DeviceType kind) {
  switch (kind) {
    case DeviceType::kBeacon:
    case DeviceType::kBeaconTag:
      return DeviceType::kGateway;
    case DeviceType::kAnchor:
    case DeviceType::kTag:
      return DeviceType::kSoftGateway;
    default:
      return DeviceType::kNone;
  }
}

// The radio target of the gateway's enhanced mode for `kind`.
int64_t EnhancedTarget(DeviceType kind) {
  switch (kind) {
    case DeviceType::kBeacon:
      return 17;
    case DeviceType::kBeaconTag:
      return 18;
    default:
      return 0;
  }
}

}  // namespace

Status FirmwareUpgrades::HardwareGatewayIndirectDeviceUpgrade(
    const Context& ctx, RunHandle run, const model::UpgradeFirmwareParam& p) {
  const DeviceType kind = p.DeviceType;
  ASSIGN_OR_RETURN(std::shared_ptr<const SliceFirmware> fw, Frames(ctx, p));
  ASSIGN_OR_RETURN(
      std::vector<model::Device> devices,
      QueryUpgradeDevices(ctx, p.NodeType, kind, p.Series, p.Version));
  ASSIGN_OR_RETURN(std::vector<std::string> gateways,
                   QueryIndirectDeviceUpgradeGateway(ctx, GatewayKindOf(kind)));
  const int64_t interval = UpgradeIntervalMs(p.IntervalMs);
  const int64_t rounds = UpgradeRounds(p.Count);
  std::vector<std::string> uids;
  uids.reserve(devices.size());
  for (const model::Device& d : devices) uids.push_back(d.Uid);

  std::function<bool()> stop_check = UpgradeStopHandler(kind, p.Series, uids);
  auto start = [&](std::shared_ptr<WaitGroup> inner) {
    for (const std::string& gw : gateways) {
      inner->Add();
      Go(
          "indirect device upgrade",
          [this, stop = run.stop, gw, kind, uids, fw, rounds, interval] {
            Status st = IndirectDeviceUpgradeHandler(
                Context(), *stop, gw, kind, uids, fw, rounds, interval);
            if (st) return;
            VLOG_ERROR("indirect device upgrade, exception {}", st.error());
          },
          [inner] { inner->Done(); });
    }
  };
  // After the gateways are done the devices still get time to report their
  // image checked (and be restarted).
  auto done = [this, stop = run.stop] {
    for (int i = 0; i < kDoneWaits; ++i) {
      if (Sleep(kDoneWait, stop.get())) break;
    }
  };
  IndirectDeviceUpgradeProcessor(ctx, run, start, std::move(done),
                                 std::move(stop_check));
  return OkStatus();
}

Status FirmwareUpgrades::IndirectDeviceUpgradeHandler(
    const Context& ctx, StopFlag& stop, const std::string& gateway,
    DeviceType kind, const std::vector<std::string>& uids,
    const std::shared_ptr<const SliceFirmware>& fw, int64_t rounds,
    int64_t interval_ms) {
  const int64_t r = UpgradeRounds(rounds);
  const milliseconds interval(UpgradeIntervalMs(interval_ms));
  const int64_t c = fw->SliceCount;
  std::vector<model::Device> via(1);
  via[0].Uid = gateway;
  auto multicast = [&](std::vector<sender::Message> messages) {
    if (auto st =
            env_.send_group(ctx, via, kind, kGroupId, std::move(messages));
        !st) {
      VLOG_WARN("multicast upgrade through {}: {}", gateway, st.error());
    }
  };
  auto can_write = [&] {
    Result<std::map<std::string, WriteEntry>> e =
        LoadWriteProgress(ctx, kind, fw->Series, uids);
    if (!e) return false;
    return std::any_of(e->begin(), e->end(), [](const auto& entry) {
      return (entry.second.flag & kFlagCanWrite) != 0;
    });
  };
  const Json enhanced = {{"enable", true},
                         {"periodMs", interval.count()},
                         {"duration", kEnhancedDurationSec},
                         {"target", EnhancedTarget(kind)}};

  // d progress, h last recorded, e last enhanced mode, g last prepare, i
  // frames handed out in this round, j finished rounds.
  int64_t d = 0, h = 0, e = 0, g = 0, i = 0, j = 0;
  bool transfer = false;
  std::vector<sender::Message> pending;
  while (!stop.Raised()) {
    const int64_t now = env_.clock.NowSec();
    if (d != h) {
      (void)UpdateProgress(ctx, kind, fw->Series, gateway, d);
      h = d;
    }
    if (now > e + kEnhancedEverySec) {
      if (auto st =
              env_.async_invoke(ctx, {gateway, "EnhancedMode", enhanced, {}});
          !st) {
        VLOG_WARN("enhanced mode of {}: {}", gateway, st.error());
      }
      e = now;
    }
    if (d == 100) break;

    if (!transfer) {
      // The stop flag does not cut the prepare phase short; without any
      // device ready the frames go out anyway.
      for (int t = 0; t < kPrepareTries && !Closing(); ++t) {
        multicast({ReadWriteProgressMessage(), PrepareUpgradeMessage(*fw)});
        Sleep(kPrepareWait, nullptr);
        if (can_write()) break;
      }
      if (c == 0) {
        return Error(Code::kInternalError, "",
                     "the firmware image has no frames");
      }
      pending = {FrameMessage(*fw, 0)};
      i = 1;
      d = 8;
      g = env_.clock.NowSec();
      transfer = true;
      continue;
    }

    multicast(pending);
    Sleep(interval, nullptr);
    const int64_t after = env_.clock.NowSec();
    if (after > g + kPrepareEverySec) {
      // Devices that missed the announcement join in.
      pending = {PrepareUpgradeMessage(*fw)};
      g = after;
      continue;
    }
    d = std::min<int64_t>(100, 10 + ((i + c * j) * 90 / r) / c);
    if (i < c) {
      pending = {FrameMessage(*fw, i)};
      ++i;
    } else if (j < r - 1) {
      pending = {PrepareUpgradeMessage(*fw)};
      i = 0;
      ++j;
    }
    // Otherwise the last round is complete and d is 100.
  }
  if (h != 100) (void)UpdateProgress(ctx, kind, fw->Series, gateway, 100);
  return OkStatus();
}

std::function<bool()> FirmwareUpgrades::UpgradeStopHandler(
    DeviceType kind, const std::string& series,
    const std::vector<std::string>& uids) {
  struct State {
    std::set<std::string> pending;
    std::set<std::string> restarted;
  };
  auto state = std::make_shared<State>();
  state->pending.insert(uids.begin(), uids.end());
  return [this, state, kind, series] {
    const Context bg;
    Result<std::map<std::string, WriteEntry>> all =
        LoadAllWriteProgress(bg, kind, series);
    if (!all) return false;
    for (const auto& [uid, entry] : *all) {
      if (!(entry.flag & kFlagCheckOk)) continue;
      // Devices outside the selection (left in the hash by the automatic
      // loop) are restarted too, but only the selected ones are waited for.
      if (state->restarted.insert(uid).second) {
        if (auto st = env_.send(bg, NodeType::kIndirect, uid,
                                {RestartMessage(kRestartDelaySec)});
            !st) {
          VLOG_WARN("restart after upgrade of {}: {}", uid, st.error());
        }
      }
      state->pending.erase(uid);
    }
    return state->pending.empty();
  };
}

}  // namespace vek::iot::device
