// The helpers of the frame paths: the frame cutter, the devices and gateways
// of a run, and the task group of a gateway run.
#include <utility>

#include "internal/iot/logic/device/errors.h"
#include "internal/iot/logic/device/upgrade.h"

namespace vek::iot::device {

namespace {
// The loop sleeps before it asks, so the first stop check comes one interval after the start, not
// at once.
constexpr std::chrono::seconds kStopCheckEvery{5};
}  // namespace

// A size of zero or less returns with no frames, which also keeps the count below from dividing by
// zero.
std::shared_ptr<const SliceFirmware> NewSliceFirmware(
    int64_t size, const std::string& series, const std::string& version,
    const std::string& checksum, std::string_view image) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto fw = std::make_shared<SliceFirmware>();
  fw->Series = series;
  fw->Version = version;
  fw->Checksum = checksum;
  fw->SliceSize = size;
  fw->TotalSize = static_cast<int64_t>(image.size());
  if (size <= 0) return fw;
  // Rounds up so that a partial tail gets its own frame: 130 bytes at 64 give (130 + 63) / 64 = 3,
  // 128 bytes give 2 and an empty image gives 0.
  fw->SliceCount = (fw->TotalSize + size - 1) / size;
  fw->Slices.reserve(static_cast<size_t>(fw->SliceCount));
  for (int64_t i = 0; i < fw->SliceCount; ++i) {
    std::string text(static_cast<size_t>(size) * 2, 'f');  // 0xFF padding
    const size_t begin = static_cast<size_t>(i * size);
    // The count above keeps begin below the image size, so the subtraction cannot wrap. For 130
    // bytes at 64 the last frame has begin 128 and n 2, which leaves 124 of its 128 digits as
    // padding.
    const size_t n = std::min(static_cast<size_t>(size), image.size() - begin);
    for (size_t b = 0; b < n; ++b) {
      // Where plain char is signed, a byte such as 0xAB would be negative and so would the index
      // from its shift.
      const auto byte = static_cast<unsigned char>(image[begin + b]);
      text[2 * b] = kHex[byte >> 4];
      text[2 * b + 1] = kHex[byte & 0x0F];
    }
    fw->Slices.push_back(std::move(text));
  }
  return fw;
}

sender::Message PrepareUpgradeMessage(const SliceFirmware& fw) {
  return {"PrepareUpgrade",
          {{"series", fw.Series},
           {"version", fw.Version},
           {"frameCount", fw.SliceCount},
           {"frameSize", fw.SliceSize},
           {"totalSize", fw.TotalSize},
           {"checksum", fw.Checksum}}};
}

// The index counts from 0 to SliceCount - 1; at() throws std::out_of_range for others.
sender::Message FrameMessage(const SliceFirmware& fw, int64_t i) {
  return {"DoingUpgrade",
          {{"series", fw.Series},
           {"version", fw.Version},
           {"frameCount", fw.SliceCount},
           {"frameCnt", i},
           {"data", fw.Slices.at(static_cast<size_t>(i))}}};
}

sender::Message ReadWriteProgressMessage() {
  return {"ReadWriteProgress", Json()};
}

sender::Message RestartMessage(int64_t delay_sec) {
  return {"Restart", {{"delay", delay_sec}, {"checkChanged", true}}};
}

// The returned function holds this, so it must not outlive the object. The cast drops fractions of
// a millisecond.
std::function<void(std::chrono::nanoseconds)> FirmwareUpgrades::RetrySleeper() {
  return [this](std::chrono::nanoseconds d) {
    Sleep(std::chrono::duration_cast<std::chrono::milliseconds>(d), nullptr);
  };
}

// Filters by node type just for a direct run; other runs get every device found, direct ones
// included. An empty query and an empty filter result give different messages.
Result<std::vector<model::Device>> FirmwareUpgrades::QueryUpgradeDevices(
    const Context& ctx, NodeType node_type, DeviceType kind,
    const std::string& series, const std::string& version) {
  ASSIGN_OR_RETURN(std::vector<model::Device> devices,
                   env_.query_upgrade_devices(ctx, kind, series, version));
  if (devices.empty()) {
    return Error(Code::kOperationFailed, kNoDeviceToUpgrade);
  }
  if (node_type != NodeType::kDirect) return devices;
  std::vector<model::Device> direct;
  for (model::Device& d : devices) {
    Result<NodeType> nt = env_.node_type(ctx, d.Uid);
    // One failed lookup ends the whole selection; no partial list is returned.
    if (!nt) return InternalError(nt.error());
    if (*nt == NodeType::kDirect) direct.push_back(std::move(d));
  }
  if (direct.empty()) return Error(Code::kOperationFailed, kNoDirectDevice);
  return direct;
}

Result<std::vector<std::string>>
FirmwareUpgrades::QueryIndirectDeviceUpgradeGateway(const Context& ctx,
                                                    DeviceType gateway_kind) {
  Result<std::vector<std::string>> uids = env_.online_uids(ctx, gateway_kind);
  if (!uids) return InternalError(uids.error());
  if (uids->empty()) return Error(Code::kOperationFailed, kNoGatewayOnline);
  return uids;
}

// Start runs on the caller's thread and must add its tasks to the inner group before it returns,
// or the waiter could see an empty group and finish early.
void FirmwareUpgrades::IndirectDeviceUpgradeProcessor(
    const Context& /*ctx*/, RunHandle run,
    const std::function<void(std::shared_ptr<WaitGroup>)>& start,
    std::function<void()> done, std::function<bool()> stop_check) {
  auto inner = std::make_shared<WaitGroup>();
  start(inner);
  auto finished = std::make_shared<StopFlag>();
  // Joined before the task is launched, so that nobody waiting on the run's group can miss it.
  run.group->Add();
  Go(
      "indirect device upgrade waiting",
      [inner, done = std::move(done)] {
        inner->Wait();
        if (done) done();
      },
      [finished, group = run.group] {
        // Raised before the group is left, so that the stop-check task wakes from its sleep and
        // ends too.
        finished->Raise();
        group->Done();
      });
  if (!stop_check) return;
  run.group->Add();
  Go(
      "indirect device upgrade stop check",
      [this, run, finished, stop_check = std::move(stop_check)] {
        while (!finished->Raised()) {
          if (Sleep(kStopCheckEvery, finished.get())) break;
          if (!stop_check()) continue;
          run.stop->Raise();
          // The raised stop flag asks the transfers to end; this task then keeps its place in the
          // group until the waiter has finished or the object is closing.
          while (!finished->Raised() && !Closing()) {
            Sleep(std::chrono::seconds(1), finished.get());
          }
          break;
        }
      },
      [group = run.group] { group->Done(); });
}

}  // namespace vek::iot::device
