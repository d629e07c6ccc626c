// The software-gateway paths: the gateway companion gets the whole image as
// the target firmware of anchors or tags, is told to start (each anchor, or
// the gateway itself for the tags) and reports the progress as events.
//
// The event callbacks run on the packet processor's delivery threads, also
// after their task removed them (a fan-out may hold them a little longer):
// they keep what they share with the task in a shared object of their own
// and write through a copy of the store handle, never through the run.
#include <atomic>
#include <utility>

#include "common/core/log.h"
#include "common/utils/map/sync_map.h"
#include "common/utils/wait/wait.h"
#include "internal/iot/logic/device/upgrade.h"

namespace vek::iot::device {

namespace {

using std::chrono::seconds;

constexpr int kWriteTries = 3;
constexpr seconds kWriteRetryWait{1};
constexpr seconds kStartPause{3};
constexpr int64_t kAnswerTimeoutSec = 3;
constexpr seconds kRoundEvery{5};
constexpr int64_t kHoldOffSec = 5;
constexpr int64_t kHoldOffDoneSec = 1000;
constexpr int64_t kTagQuietSec = 5;

// The member `name` of an object; null for anything else.
const Json& At(const Json& j, const char* name) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(name);
  return it == j.end() ? kNull : *it;
}

// The data of event `ev` when it is named `name`, is of `series` and names
// its device.
const Json* DataOf(const Json& ev, const char* name,
                   const std::string& series) {
  if (Var(At(ev, "name")).String() != name) return nullptr;
  if (Var(At(ev, "uid")).String().empty()) return nullptr;
  const Json& data = At(ev, "data");
  if (Var(At(data, "series")).String() != series) return nullptr;
  return &data;
}

// Removes an event callback when the scope ends.
class RemoveCallbackOnExit {
 public:
  RemoveCallbackOnExit(handler::Callbacks& callbacks, std::string key)
      : callbacks_(callbacks), key_(std::move(key)) {}
  ~RemoveCallbackOnExit() { callbacks_.RemoveCallback(key_); }
  RemoveCallbackOnExit(const RemoveCallbackOnExit&) = delete;
  RemoveCallbackOnExit& operator=(const RemoveCallbackOnExit&) = delete;

 private:
  handler::Callbacks& callbacks_;
  std::string key_;
};

}  // namespace

Status FirmwareUpgrades::WriteTargetFirmware(
    const Context& ctx, DeviceType kind,
    const std::vector<std::string>& gateways, const std::string& series,
    const std::string& version) {
  ASSIGN_OR_RETURN(FirmwareImage image,
                   env_.get_firmware(ctx, kind, series, version));
  model::AsyncInvokeDeviceServiceInput in;
  in.Name =
      kind == DeviceType::kAnchor ? "WriteAnchorFirmware" : "WriteTagFirmware";
  // The image travels as bytes (a binary value), not as text.
  in.Data = {{"series", series},
             {"version", version},
             {"data", Json::binary(std::vector<std::uint8_t>(
                          image.Data.begin(), image.Data.end()))},
             {"checksum", image.CheckSum}};
  const utils::Sleeper retry_sleep = RetrySleeper();
  for (const std::string& gw : gateways) {
    in.Uid = gw;
    RETURN_IF_ERROR(utils::RetryTimes(
        [&]() -> Status {
          if (Closing()) return Error(Code::kInvalidOperation, kUpgradesClosed);
          return env_.async_invoke(ctx, in);
        },
        kWriteTries, kWriteRetryWait, retry_sleep));
  }
  return OkStatus();
}

Status FirmwareUpgrades::Invoke(const Context& ctx,
                                const model::InvokeDeviceServiceInput& in) {
  if (Closing()) return Error(Code::kInvalidOperation, kUpgradesClosed);
  auto wake = std::make_shared<StopFlag>();
  Track(wake);
  return env_.invoke(ctx, in, std::move(wake));
}

std::optional<std::vector<std::string>> FirmwareUpgrades::HandOver(
    const Context& ctx, const model::UpgradeFirmwareParam& p) {
  Result<std::vector<std::string>> gateways =
      QueryIndirectDeviceUpgradeGateway(ctx, DeviceType::kSoftGateway);
  if (!gateways) {
    VLOG_WARN("software gateway upgrade {} {}: {}", ToString(p.DeviceType),
              p.Series, gateways.error());
    return std::nullopt;
  }
  if (auto st = WriteTargetFirmware(ctx, p.DeviceType, *gateways, p.Series,
                                    p.Version);
      !st) {
    VLOG_WARN("software gateway upgrade {} {}: hand-over: {}",
              ToString(p.DeviceType), p.Series, st.error());
    return std::nullopt;
  }
  return std::move(*gateways);
}

Status FirmwareUpgrades::SoftwareGatewayDirectUpgrade(
    const Context& ctx, RunHandle run, const model::UpgradeFirmwareParam& p) {
  IndirectDeviceUpgradeProcessor(
      ctx, run,
      [this, &run, &p](std::shared_ptr<WaitGroup> inner) {
        inner->Add();
        Go(
            "software gateway anchor upgrade",
            [this, run, p] { SoftGatewayAnchors(run, p); },
            [inner] { inner->Done(); });
      },
      nullptr, nullptr);
  return OkStatus();
}

Status FirmwareUpgrades::SoftwareGatewayIndirectUpgrade(
    const Context& ctx, RunHandle run, const model::UpgradeFirmwareParam& p) {
  IndirectDeviceUpgradeProcessor(
      ctx, run,
      [this, &p](std::shared_ptr<WaitGroup> inner) {
        inner->Add();
        Go(
            "tag device upgrade", [this, p] { SoftGatewayTags(p); },
            [inner] { inner->Done(); });
      },
      nullptr, nullptr);
  return OkStatus();
}

void FirmwareUpgrades::SoftGatewayAnchors(
    const RunHandle& run, const model::UpgradeFirmwareParam& p) {
  const Context bg;
  const DeviceType kind = p.DeviceType;
  if (!HandOver(bg, p)) return;
  Sleep(kStartPause, run.stop.get());

  // Anchor uid → Unix second before which it is not asked again.
  auto hold_off = std::make_shared<Map<std::string, int64_t>>();
  const std::string key = UpgradeCallbackKey(kind, p.Series);
  EventCallbacks().RegisterCallback(
      bg, key,
      [cache = env_.cache, clock = &env_.clock, hold_off, kind,
       series = p.Series](const Context& c, const Json& ev) {
        const Json* data = DataOf(ev, "AnchorWriteProgress", series);
        if (!data) return;
        const int64_t progress = Var(At(*data, "progress")).Int64();
        const std::string uid = Var(At(ev, "uid")).String();
        hold_off->Store(uid,
                        clock->NowSec() +
                            (progress == 100 ? kHoldOffDoneSec : kHoldOffSec));
        model::UpdateDeviceFirmwareWriteProgressInput w;
        w.Uid = uid;
        w.DeviceType = kind;
        w.Series = series;
        w.Progress = progress;
        w.CheckOk = Var(At(*data, "checkOk")).Bool();
        (void)RecordWriteProgress(cache, c, w);
        (void)RecordUpgradeProgress(cache, c, {kind, series, uid, progress});
      });
  RemoveCallbackOnExit remove(EventCallbacks(), key);

  const Json upgrade = {{"series", p.Series}, {"version", p.Version}};
  auto stopped = [&] { return run.stop->Raised() || Closing(); };
  while (!stopped()) {
    Result<std::vector<model::Device>> anchors =
        env_.query_upgrade_devices(bg, kind, p.Series, p.Version);
    if (!anchors) {
      VLOG_WARN("software gateway anchor upgrade {}: {}", p.Series,
                anchors.error());
      break;
    }
    if (anchors->empty()) break;
    for (const model::Device& a : *anchors) {
      if (stopped()) break;
      auto [until, held] = hold_off->Load(a.Uid);
      if (held && until > env_.clock.NowSec()) continue;
      // Both results are ignored: an anchor that did not answer is asked
      // again in a later round.
      (void)env_.async_invoke(bg, {a.Uid, "ReadDeviceInfo", Json(), {}});
      (void)Invoke(
          bg, {a.Uid, "UpgradeAnchorFirmware", kAnswerTimeoutSec, upgrade, {}});
    }
    Sleep(kRoundEvery, run.stop.get());
  }
}

void FirmwareUpgrades::SoftGatewayTags(const model::UpgradeFirmwareParam& p) {
  const Context bg;
  const DeviceType kind = p.DeviceType;
  std::optional<std::vector<std::string>> gateways = HandOver(bg, p);
  if (!gateways) return;
  if (Sleep(kStartPause, nullptr)) return;  // closing

  // The gateway acknowledges "UpgradeTagFirmware" under the uid "gateway"
  // (in the uid case of the process), while the wait below is keyed by the
  // uid the search returned: it is met only when the software gateway is
  // registered under that uid; otherwise every try times out.
  // The gateway counts the rounds itself: an automatic run's 0 goes as it
  // is.
  const Json start = {
      {"count", p.Count}, {"series", p.Series}, {"version", p.Version}};
  const utils::Sleeper retry_sleep = RetrySleeper();
  for (const std::string& gw : *gateways) {
    Status st = utils::RetryTimes(
        [&] {
          return Invoke(
              bg, {gw, "UpgradeTagFirmware", kAnswerTimeoutSec, start, {}});
        },
        kWriteTries, kWriteRetryWait, retry_sleep);
    if (!st) {
      VLOG_WARN("tag device upgrade {}: start on {}: {}", p.Series, gw,
                st.error());
      return;
    }
  }

  // Unix second of the last progress event of the run's series.
  auto last = std::make_shared<std::atomic<int64_t>>(env_.clock.NowSec());
  const std::string key = UpgradeCallbackKey(kind, p.Series);
  EventCallbacks().RegisterCallback(
      bg, key,
      [cache = env_.cache, clock = &env_.clock, last, kind, series = p.Series](
          const Context& c, const Json& ev) {
        const Json* data = DataOf(ev, "TagUpgradeProgress", series);
        if (!data) return;
        last->store(clock->NowSec());
        (void)RecordUpgradeProgress(cache, c,
                                    {kind, series, Var(At(ev, "uid")).String(),
                                     Var(At(*data, "progress")).Int64()});
      });
  RemoveCallbackOnExit remove(EventCallbacks(), key);
  // The run's stop flag is not consulted: the run lasts while the events
  // come (only closing ends it early).
  while (env_.clock.NowSec() < last->load() + kTagQuietSec) {
    if (Sleep(kRoundEvery, nullptr)) break;
  }
}

}  // namespace vek::iot::device
