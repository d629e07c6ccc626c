// Firmware upgrades: one run upgrades every online device of one kind and one
// firmware series to one version.
//
// A run holds the lock "iot_firmware_updating_<kind>_<series>" (1, 5 s,
// renewed to 5 s every 2 s while any task of the run lives), writes its
// target into "iot_firmware_update_status_<kind>_<series>" {"deviceType",
// "series", "version"} and empties the two progress hashes of the kind and
// series: "iot_firmware_upgrade_progress_<kind>_<series>" (device or gateway
// uid → {"progress"}) and "iot_firmware_write_progress_<kind>_<series>"
// (device uid → {"progress", "flag"}, the write-state bits below).
//
// Delivery paths: direct (one transfer task per directly connected device,
// upgrade_direct.cpp), multicast through the hardware gateways (one transfer
// task per gateway, upgrade_multicast.cpp) and the two software-gateway
// paths, which hand the whole image to the gateway companion and follow its
// progress events (upgrade_soft_gateway.cpp). An automatic run (CheckFirmware)
// is a loop per expected-firmware setting that lives as long as the process and
// keeps the online devices of its kind and series on the expected version; its
// lock is held for as long, so a manual request for that kind and series
// answers 1003 (change the expected version instead).
//
// Every task of a run is a detached thread of its own (they sleep most of
// the time and must not hold the short-task pool); all of a run's state is
// in shared objects the tasks hold, never in the starting request.
//
// Thread-safe: the operations may be called from any thread; the memory
// store's hash writes replace one field whole, so transfers and the packet
// processor write the same hashes concurrently.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cache/cache.h"
#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/iot/logic/device/firmware_client.h"
#include "internal/iot/model/device.h"
#include "internal/iot/model/device_ops.h"
#include "internal/iot/protocol/handler/callbacks.h"
#include "internal/iot/protocol/sender/sender.h"

namespace vek::iot::device {

// Write-state bits of a write-progress entry's "flag".
inline constexpr int64_t kFlagCanCheck = 0x10000;
inline constexpr int64_t kFlagCheckOk = 0x20000;
inline constexpr int64_t kFlagCanWrite = 0x40000;
inline constexpr int64_t kFlagEntered = 0x80000;

inline constexpr char kUpgradeRunning[] =
    "Already exists a firmware upgrading task.";
inline constexpr char kNoDeviceToUpgrade[] =
    "设备不在线或者当前设备固件版本与升级固件版本一致";
inline constexpr char kNoDirectDevice[] = "当前设备未连接到网口或串口";
inline constexpr char kNoGatewayOnline[] = "当前网关不在线";
inline constexpr char kPrepareTimeout[] = "prepare upgrade timeout";
inline constexpr char kUpgradesClosed[] = "firmware upgrades are closed";

// The memory-store keys of (kind, series).
std::string UpgradeLockKey(DeviceType kind, const std::string& series);
std::string UpgradeStatusKey(DeviceType kind, const std::string& series);
std::string UpgradeProgressKey(DeviceType kind, const std::string& series);
std::string WriteProgressKey(DeviceType kind, const std::string& series);

// A flag that tasks poll and sleeps wake up for. Thread-safe.
class StopFlag {
 public:
  void Raise();
  void Lower();
  bool Raised() const { return raised_.load(); }
  // Waits until `clock` has moved `d` on or the flag is raised; true when
  // raised.
  bool WaitFor(const Clock& clock, std::chrono::milliseconds d);

 private:
  std::atomic<bool> raised_{false};
  std::mutex mu_;  // taken to notify, so a waiter never misses a raise
  std::condition_variable cv_;
};

// Counts live tasks. Thread-safe.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

// What a delivery run gets of its starter: the flag that ends its tasks and
// the group that counts them.
struct RunHandle {
  std::shared_ptr<StopFlag> stop;
  std::shared_ptr<WaitGroup> group;
};

// Waits `d`, or less when `stop` (may be null) is raised; true when it was.
using UpgradeSleeper =
    std::function<bool(std::chrono::milliseconds d, StopFlag* stop)>;
// Waits on `clock` (a fake clock's jumps wake it).
UpgradeSleeper ClockSleeper(const Clock& clock);

// An image cut into frames of `SliceSize` bytes, each as lower-case hex.
struct SliceFirmware {
  std::string Series;
  std::string Version;
  std::string Checksum;
  int64_t TotalSize = 0;
  int64_t SliceSize = 64;
  int64_t SliceCount = 0;
  std::vector<std::string> Slices;
  std::string Data;  // left empty: the frames carry the image
};

// TotalSize is the image length; the last frame is padded with 0xFF. An
// empty image has no frames.
std::shared_ptr<const SliceFirmware> NewSliceFirmware(
    int64_t size, const std::string& series, const std::string& version,
    const std::string& checksum, std::string_view image);

// The messages of the frame paths: the prepare announcement and frame `i`
// of `fw`, the request for a write-progress report, and the restart after
// `delay_sec` seconds that applies a checked image.
sender::Message PrepareUpgradeMessage(const SliceFirmware& fw);
sender::Message FrameMessage(const SliceFirmware& fw, int64_t i);
sender::Message ReadWriteProgressMessage();
sender::Message RestartMessage(int64_t delay_sec);

// The progress records of a run, written to `cache` (the operations of
// the same names write through these).
Status RecordUpgradeProgress(
    const cache::Cache& cache, const Context& ctx,
    const model::UpdateDeviceFirmwareUpgradeProgressInput& in);
Status RecordWriteProgress(
    const cache::Cache& cache, const Context& ctx,
    const model::UpdateDeviceFirmwareWriteProgressInput& in);

// The event-callback key of a software-gateway run: the kind's word, "_"
// and the series ("基站_TDOA").
std::string UpgradeCallbackKey(DeviceType kind, const std::string& series);

// One delivery path: starts its tasks in `run` and returns.
using UpgradePath = std::function<Status(const Context&, RunHandle run,
                                         const model::UpgradeFirmwareParam&)>;

// The collaborators of the upgrade runs; the composition passes the device
// service's own, tests fakes.
struct UpgradeEnv {
  cache::Cache cache;
  const Clock& clock;
  // The pacing of the paths and the automatic loop; null: ClockSleeper.
  UpgradeSleeper sleep;
  // Messages to one device.
  std::function<Status(const Context&, NodeType, const std::string&,
                       std::vector<sender::Message>)>
      send;
  // The image of (kind, series, version).
  std::function<Result<FirmwareImage>(const Context&, DeviceType,
                                      const std::string&, const std::string&)>
      get_firmware;
  // The online devices of (kind, series) whose version is not the given one
  // (every version for "").
  std::function<Result<std::vector<model::Device>>(
      const Context&, DeviceType, const std::string&, const std::string&)>
      query_upgrade_devices;
  std::function<Result<NodeType>(const Context&, const std::string&)> node_type;
  // The uids of the online devices of a kind.
  std::function<Result<std::vector<std::string>>(const Context&, DeviceType)>
      online_uids;
  // Every expected-firmware setting, and the expected version of one kind
  // and series ("" when none).
  std::function<Result<std::vector<model::FirmwareVersion>>(const Context&)>
      expected_firmwares;
  std::function<Result<std::string>(const Context&, DeviceType,
                                    const std::string&)>
      expected_firmware;
  // "firmware.test": the last frame of every round is not sent.
  std::function<bool(const Context&)> test_mode;
  // Messages to the devices of group (kind, id) through the given gateways.
  std::function<Status(const Context&, const std::vector<model::Device>&,
                       DeviceType, const std::string&,
                       std::vector<sender::Message>)>
      send_group;
  // Service invocation: without waiting, and waiting up to the input's
  // time-out for the acknowledgement. `wake` is a flag of this one call: the
  // acknowledgement raises it, and so does Close(); raised without an
  // acknowledgement, the wait ends at once with kOperationTimeout.
  std::function<Status(const Context&,
                       const model::AsyncInvokeDeviceServiceInput&)>
      async_invoke;
  std::function<Status(const Context&, const model::InvokeDeviceServiceInput&,
                       std::shared_ptr<StopFlag> wake)>
      invoke;
  // Where the software-gateway runs register their progress-event
  // callbacks; null: handler::Default(). Must outlive the runs.
  handler::Callbacks* callbacks = nullptr;
  // Replacements of the paths (tests); null: the built-in ones.
  UpgradePath direct, direct_auto, multicast, soft_gateway_anchors,
      soft_gateway_tags;
};

class FirmwareUpgrades {
 public:
  explicit FirmwareUpgrades(UpgradeEnv env);
  // Close().
  ~FirmwareUpgrades();
  FirmwareUpgrades(const FirmwareUpgrades&) = delete;
  FirmwareUpgrades& operator=(const FirmwareUpgrades&) = delete;

  // Ends every run: raises their flags, wakes every sleep and every wait for
  // an acknowledgement, and waits for all tasks. A transfer ends after its
  // current frame; no task starts afterwards, and a run asked for afterwards
  // is refused. The orderly exit calls it while the sender, the broker and
  // the database are still up. Idempotent.
  void Close();
  // Waits until every task has ended, without ending any (an automatic run
  // never does).
  void WaitIdle() { tasks_->Wait(); }

  // Starts a run. Errors: kInvalidOperation (55) kUpgradesClosed for a
  // manual request after Close() (an automatic one answers success);
  // kInternalError (50) wrapping a lock failure;
  // kPreconditionFailed (1003) kUpgradeRunning for a manual request while a
  // run of the kind and series lives (an automatic one answers success);
  // kUnknown (64) wrapping a status or progress write failure; the manual
  // path's start error (the image fetch and device selection run on the
  // caller's thread).
  Status UpgradeFirmware(const Context& ctx,
                         const model::UpgradeDeviceFirmwareInput& in);
  // Starts the automatic run of every expected-firmware setting (of every
  // kind, whatever the input says). Errors: the listing's.
  Status CheckFirmware(const Context& ctx,
                       const model::CheckDeviceFirmwareInput& in);
  Status UpdateUpgradeProgress(
      const Context& ctx,
      const model::UpdateDeviceFirmwareUpgradeProgressInput& in);
  Status UpdateWriteProgress(
      const Context& ctx,
      const model::UpdateDeviceFirmwareWriteProgressInput& in);
  // Errors: kInternalError wrapping a store error.
  Result<model::LoadDeviceFirmwareUpgradeStatusOutput> LoadUpgradeStatus(
      const Context& ctx,
      const model::LoadDeviceFirmwareUpgradeStatusInput& in);
  // `out` holds the fields read before a store error (kInternalError).
  Status LoadProgress(const Context& ctx,
                      const model::LoadDeviceFirmwareProgressInput& in,
                      model::LoadDeviceFirmwareProgressOutput& out);

  // ---- used by the paths ----

  struct WriteEntry {
    int64_t progress = 0;
    int64_t flag = 0;
  };
  // The write-progress entries of the uids that have one.
  Result<std::map<std::string, WriteEntry>> LoadWriteProgress(
      const Context& ctx, DeviceType kind, const std::string& series,
      const std::vector<std::string>& uids);
  // The online devices of the run whose version differs from `version`;
  // for a direct run only those connected directly. Errors:
  // kOperationFailed (60) kNoDeviceToUpgrade / kNoDirectDevice,
  // kInternalError wrapping a node-type lookup error, the query's error.
  Result<std::vector<model::Device>> QueryUpgradeDevices(
      const Context& ctx, NodeType node_type, DeviceType kind,
      const std::string& series, const std::string& version);
  // Every write-progress entry of (kind, series).
  Result<std::map<std::string, WriteEntry>> LoadAllWriteProgress(
      const Context& ctx, DeviceType kind, const std::string& series);
  // The uids of the online gateways of `gateway_kind`. Errors:
  // kInternalError wrapping the search's, kOperationFailed kNoGatewayOnline.
  Result<std::vector<std::string>> QueryIndirectDeviceUpgradeGateway(
      const Context& ctx, DeviceType gateway_kind);
  // The task group of a gateway run: `start` starts the transfers counted in
  // the inner group it is given; a waiter (in `run`) waits for them and
  // calls `done`; with `stop_check`, a checker (in `run`) asks it every 5 s
  // until the transfers ended and raises the run's stop flag when it says
  // true.
  void IndirectDeviceUpgradeProcessor(
      const Context& ctx, RunHandle run,
      const std::function<void(std::shared_ptr<WaitGroup>)>& start,
      std::function<void()> done, std::function<bool()> stop_check);

  Status DirectDeviceUpgrade(const Context& ctx, RunHandle run,
                             const model::UpgradeFirmwareParam& p);
  Status DirectDeviceAutoUpgrade(const Context& ctx, RunHandle run,
                                 const model::UpgradeFirmwareParam& p);
  // The transfer to one device: prepare, `rounds` rounds of every frame,
  // check, restart. Errors: kOperationFailed kPrepareTimeout; kInternalError
  // for an image without frames; a send's error.
  Status DirectDeviceUpgradeHandler(
      const Context& ctx, StopFlag& stop, DeviceType kind,
      const std::string& uid, const std::shared_ptr<const SliceFirmware>& fw,
      int64_t rounds, int64_t interval_ms);

  // Beacons and beacon tags: every online hardware gateway multicasts the
  // frames to all devices of the kind; the stop check restarts each device
  // that reports its image checked. Errors: the image fetch's, the device
  // and the gateway selection's.
  Status HardwareGatewayIndirectDeviceUpgrade(
      const Context& ctx, RunHandle run, const model::UpgradeFirmwareParam& p);
  // The transfer through `gateway` to every device of `kind` (group id "0");
  // its progress is recorded under the gateway's uid. Errors:
  // kInternalError for an image without frames (after the prepare phase).
  Status IndirectDeviceUpgradeHandler(
      const Context& ctx, StopFlag& stop, const std::string& gateway,
      DeviceType kind, const std::vector<std::string>& uids,
      const std::shared_ptr<const SliceFirmware>& fw, int64_t rounds,
      int64_t interval_ms);
  // The stop check of a multicast run over the devices `uids`: restarts
  // (once each) every device whose write progress says checked, and says
  // true once every one of `uids` did. Runs on one task.
  std::function<bool()> UpgradeStopHandler(
      DeviceType kind, const std::string& series,
      const std::vector<std::string>& uids);

  // Anchors through the software gateways: one task hands the image over,
  // then asks every anchor still on another version to upgrade, every 5 s
  // until none is left. Answers success once the task started.
  Status SoftwareGatewayDirectUpgrade(const Context& ctx, RunHandle run,
                                      const model::UpgradeFirmwareParam& p);
  // Tags through the software gateways: one task hands the image over, asks
  // each gateway once to upgrade the tags and lasts while their progress
  // events come. Answers success once the task started.
  Status SoftwareGatewayIndirectUpgrade(const Context& ctx, RunHandle run,
                                        const model::UpgradeFirmwareParam& p);
  // Hands the image of (kind, series, version) to every gateway in turn as
  // "WriteAnchorFirmware" (kind 4) or "WriteTagFirmware" (any other kind),
  // up to 3 tries 1 s apart each. Errors: the image fetch's; the last try's
  // error of the first gateway that failed them all (later gateways get
  // nothing).
  Status WriteTargetFirmware(const Context& ctx, DeviceType kind,
                             const std::vector<std::string>& gateways,
                             const std::string& series,
                             const std::string& version);

 private:
  using OwnPath = Status (FirmwareUpgrades::*)(
      const Context&, RunHandle, const model::UpgradeFirmwareParam&);
  // `override_path` when given, else this object's `own`.
  UpgradePath PathOf(const UpgradePath& override_path, OwnPath own);
  // The software-gateway tasks.
  void SoftGatewayAnchors(const RunHandle& run,
                          const model::UpgradeFirmwareParam& p);
  void SoftGatewayTags(const model::UpgradeFirmwareParam& p);
  // The online software gateways with the image handed over; none when
  // either step failed (logged).
  std::optional<std::vector<std::string>> HandOver(
      const Context& ctx, const model::UpgradeFirmwareParam& p);
  // Sleeps of the send retries.
  std::function<void(std::chrono::nanoseconds)> RetrySleeper();
  // env_.invoke with a wake flag that Close() raises; after Close()
  // kInvalidOperation kUpgradesClosed without sending.
  Status Invoke(const Context& ctx, const model::InvokeDeviceServiceInput& in);
  handler::Callbacks& EventCallbacks() const {
    return env_.callbacks ? *env_.callbacks : handler::Default();
  }
  // The path of (node type, kind); none: success without sending.
  Status UpgradePathFor(const Context& ctx, RunHandle run,
                        const model::UpgradeFirmwareParam& p);
  void AutoUpgradeFirmware(const Context& ctx, RunHandle run,
                           model::UpgradeFirmwareParam p);
  // Sleeps through the sleeper; a null `stop` wakes only at Close().
  bool Sleep(std::chrono::milliseconds d, StopFlag* stop) {
    return sleep_(d, stop ? stop : closing_.get());
  }
  bool Closing() const { return closing_->Raised(); }
  // Starts a detached task that runs `body`; whatever it throws is logged at
  // error level as "<what>, exception <text>"; `finally` runs after it in any
  // case (leaving a wait group). Close() waits for it. After Close() only
  // `finally` runs, on the calling thread.
  void Go(std::string what, std::function<void()> body,
          std::function<void()> finally = nullptr);
  // A task that waits for `group` to reach 0 and then runs `then`.
  void WaitThen(std::shared_ptr<WaitGroup> group, std::string what,
                std::function<void()> then);
  // Raised by Close().
  void Track(std::shared_ptr<StopFlag> flag);
  // The image of the run cut into frames.
  Result<std::shared_ptr<const SliceFirmware>> Frames(
      const Context& ctx, const model::UpgradeFirmwareParam& p);
  Status UpdateProgress(const Context& ctx, DeviceType kind,
                        const std::string& series, const std::string& uid,
                        int64_t progress);
  // One device's transfer as a task counted in `group`; `finally` runs
  // before the group is left.
  void StartTransfer(std::shared_ptr<StopFlag> stop,
                     std::shared_ptr<WaitGroup> group, DeviceType kind,
                     std::string uid, std::shared_ptr<const SliceFirmware> fw,
                     int64_t rounds, int64_t interval_ms,
                     std::function<void()> finally);

  UpgradeEnv env_;
  UpgradeSleeper sleep_;
  std::shared_ptr<StopFlag> closing_ = std::make_shared<StopFlag>();
  std::shared_ptr<WaitGroup> tasks_ = std::make_shared<WaitGroup>();
  std::mutex flags_mu_;
  std::vector<std::weak_ptr<StopFlag>> flags_;  // guarded by flags_mu_
};

// Rounds below 1 become 3; an interval below 1 ms becomes 20 ms.
int64_t UpgradeRounds(int64_t count);
int64_t UpgradeIntervalMs(int64_t interval_ms);

}  // namespace vek::iot::device
