// The direct path: every directly connected device gets its own transfer of
// the frames.
#include <set>
#include <utility>

#include "common/core/log.h"
#include "common/utils/wait/wait.h"
#include "internal/iot/logic/device/upgrade.h"

namespace vek::iot::device {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kPrepareTries = 5;
constexpr seconds kPrepareWait{5};
// Spaces both the looks at the stored flag and the read requests that ride on frames. The
// comparison is strict and in whole seconds: after a poll at second 100 the next comes at 106.
constexpr int64_t kPollEverySec = 5;
constexpr int kCheckTries = 5;
constexpr seconds kCheckWait{2};
constexpr int kSendTries = 3;
constexpr seconds kSendRetryWait{1};
constexpr int64_t kFrameSize = 64;
constexpr int64_t kRestartDelaySec = 3;

}  // namespace

// Both callers fetch and slice the image once per run, and all transfers of that run share the
// same const frames.
Result<std::shared_ptr<const SliceFirmware>> FirmwareUpgrades::Frames(
    const Context& ctx, const model::UpgradeFirmwareParam& p) {
  ASSIGN_OR_RETURN(FirmwareImage image,
                   env_.get_firmware(ctx, p.DeviceType, p.Series, p.Version));
  return NewSliceFirmware(kFrameSize, p.Series, p.Version, image.CheckSum,
                          image.Data);
}

// Runs one transfer as a task counted in `group`. The task shares ownership of the stop flag and
// the frames but holds a plain `this`, so the object must outlive it.
void FirmwareUpgrades::StartTransfer(std::shared_ptr<StopFlag> stop,
                                     std::shared_ptr<WaitGroup> group,
                                     DeviceType kind, std::string uid,
                                     std::shared_ptr<const SliceFirmware> fw,
                                     int64_t rounds, int64_t interval_ms,
                                     std::function<void()> finally) {
  // Counted before the task starts, so a Wait() on the group cannot slip past a transfer that was
  // handed over but has not run yet.
  group->Add();
  Go(
      "direct device upgrade",
      [this, stop, kind, uid, fw, rounds, interval_ms] {
        Status st = DirectDeviceUpgradeHandler(Context(), *stop, kind, uid, fw,
                                               rounds, interval_ms);
        if (st) return;
        if (st.error().code == Code::kInternalError) {
          VLOG_ERROR("direct device upgrade, exception {}", st.error());
        } else {
          VLOG_WARN("direct device upgrade of {} ended: {}", uid, st.error());
        }
      },
      [group, finally = std::move(finally)] {
        // Runs before Done(), so whoever waits on the group finds this clean-up finished. It is
        // empty for a manual run.
        if (finally) finally();
        group->Done();
      });
}

// Returns once the transfers are started, so OK says nothing about their outcome. Failing to load
// the frames or to query the devices is reported before any transfer starts.
Status FirmwareUpgrades::DirectDeviceUpgrade(
    const Context& ctx, RunHandle run, const model::UpgradeFirmwareParam& p) {
  const int64_t interval = UpgradeIntervalMs(p.IntervalMs);
  const int64_t rounds = UpgradeRounds(p.Count);
  ASSIGN_OR_RETURN(std::shared_ptr<const SliceFirmware> fw, Frames(ctx, p));
  ASSIGN_OR_RETURN(
      std::vector<model::Device> devices,
      QueryUpgradeDevices(ctx, p.NodeType, p.DeviceType, p.Series, p.Version));
  for (const model::Device& d : devices) {
    StartTransfer(run.stop, run.group, p.DeviceType, d.Uid, fw, rounds,
                  interval, nullptr);
  }
  return OkStatus();
}

// Queries for devices again and again until the stop flag is raised or a query fails. A uid stays
// in `running` while its transfer lasts, so being listed again does not start a second one; after
// a failed transfer, a device that is still listed gets a new try.
Status FirmwareUpgrades::DirectDeviceAutoUpgrade(
    const Context& ctx, RunHandle run, const model::UpgradeFirmwareParam& p) {
  ASSIGN_OR_RETURN(std::shared_ptr<const SliceFirmware> fw, Frames(ctx, p));
  const int64_t interval = UpgradeIntervalMs(p.IntervalMs);
  const int64_t rounds = UpgradeRounds(p.Count);
  run.group->Add();
  Go(
      "direct device auto upgrade",
      [this, run, p, fw, interval, rounds] {
        const Context bg;
        struct Running {
          std::mutex mu;
          std::set<std::string> uids;  // guarded by mu
        };
        auto running = std::make_shared<Running>();
        auto transfers = std::make_shared<WaitGroup>();
        while (!run.stop->Raised()) {
          Result<std::vector<model::Device>> devices = QueryUpgradeDevices(
              bg, p.NodeType, p.DeviceType, p.Series, p.Version);
          if (!devices) break;
          for (const model::Device& d : *devices) {
            {
              std::lock_guard lock(running->mu);
              if (!running->uids.insert(d.Uid).second) continue;
            }
            StartTransfer(run.stop, transfers, p.DeviceType, d.Uid, fw, rounds,
                          interval, [running, uid = d.Uid] {
                            std::lock_guard lock(running->mu);
                            running->uids.erase(uid);
                          });
          }
          Sleep(seconds(5), run.stop.get());
        }
        // The transfers count in their own group. Waiting for them here, before run.group->Done(),
        // makes the end of the run include them, even when a failed query ended the loop.
        transfers->Wait();
      },
      [group = run.group] { group->Done(); });
  return OkStatus();
}

// Blocks its caller through prepare, frames, check and restart. The device's answers are not taken
// from send(): they arrive as reports in the stored write state, where flag() looks for them.
Status FirmwareUpgrades::DirectDeviceUpgradeHandler(
    const Context& ctx, StopFlag& stop, DeviceType kind, const std::string& uid,
    const std::shared_ptr<const SliceFirmware>& fw, int64_t rounds,
    int64_t interval_ms) {
  const int64_t r = UpgradeRounds(rounds);
  const milliseconds interval(UpgradeIntervalMs(interval_ms));
  const int64_t c = fw->SliceCount;
  auto send = [&](std::vector<sender::Message> messages) {
    return env_.send(ctx, NodeType::kDirect, uid, std::move(messages));
  };
  // A failed load and a missing entry both give 0, which the loops below treat as no answer yet.
  auto flag = [&]() -> int64_t {
    Result<std::map<std::string, WriteEntry>> e =
        LoadWriteProgress(ctx, kind, fw->Series, {uid});
    if (!e) return 0;
    auto it = e->find(uid);
    return it == e->end() ? 0 : it->second.flag;
  };

  // Prepare: the stop flag does not cut it short.
  bool ready = false;
  for (int i = 0; i < kPrepareTries && !ready && !Closing(); ++i) {
    if (auto st =
            send({PrepareUpgradeMessage(*fw), ReadWriteProgressMessage()});
        !st) {
      VLOG_WARN("prepare upgrade of {}: {}", uid, st.error());
    }
    Sleep(kPrepareWait, nullptr);
    ready = (flag() & kFlagCanWrite) != 0;
  }
  if (!ready) return Error(Code::kOperationFailed, kPrepareTimeout);
  // The progress formula divides by c, so an image without frames has to end here.
  if (c == 0) {
    return Error(Code::kInternalError, "", "the firmware image has no frames");
  }

  // j is the next frame, k the round, w the progress to store and a the value of the pass before.
  // They start unequal so that the first pass stores 10.
  int64_t j = 0, k = 0, w = 10, a = 0, polled = 0, asked = 0;
  bool unchecked = true;
  const utils::Sleeper retry_sleep = RetrySleeper();
  while (!stop.Raised()) {
    const int64_t now = env_.clock.NowSec();
    if (now > polled + kPollEverySec) {
      if (flag() & kFlagCheckOk) {
        w = 100;
        unchecked = false;
      }
      polled = now;
    }
    if (w != a) (void)UpdateProgress(ctx, kind, fw->Series, uid, w);
    if (w == 100) break;
    // Scales the frames passed so far to 0..90 over all rounds. With c = 100, r = 3, k = 1 and j =
    // 50 this is 150 * 90 / 3 / 100 = 45, stored as 55 on the next pass. It reaches 90 only after
    // the last frame, which makes w 100 and ends the loop.
    const int64_t done = ((j + c * k) * 90 / r) / c;
    if (j < c) {
      std::vector<sender::Message> list{FrameMessage(*fw, j)};
      if (now > asked + kPollEverySec) {
        list.push_back(ReadWriteProgressMessage());
        asked = now;
      }
      ++j;
      // j is already advanced, so j == c means the last frame of a round. Test mode skips its
      // sending and its pause, while the progress still counts it.
      if (!(j == c && env_.test_mode(ctx))) {
        RETURN_IF_ERROR(utils::RetryTimes([&] { return send(list); },
                                          kSendTries, kSendRetryWait,
                                          retry_sleep));
        Sleep(interval, nullptr);
      }
    } else if (k < r - 1) {
      ++k;
      j = 0;
    }
    a = w;
    w = done + 10;
  }

  // Still true if the frames ran out or the stop flag ended the loop. In the latter case the check
  // loop makes no pass and the error reads "upgrade stopped".
  if (unchecked) {
    bool ok = false;
    for (int i = 0; i < kCheckTries && !stop.Raised(); ++i) {
      (void)send({ReadWriteProgressMessage()});
      if (Sleep(kCheckWait, &stop)) break;
      if (flag() & kFlagCheckOk) {
        ok = true;
        break;
      }
    }
    if (!ok) {
      return Error(Code::kOperationFailed,
                   stop.Raised() ? "upgrade stopped" : "upgrade check timeout");
    }
  }
  return send({RestartMessage(kRestartDelaySec)});
}

}  // namespace vek::iot::device
