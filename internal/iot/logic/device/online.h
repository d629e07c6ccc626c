// OnlineTracker: a device is online while its packets keep coming. Every
// processed packet is a heartbeat that renews a memory-store key living one
// heartbeat period; a sweep every second declares offline the devices whose
// key ran out. Each change is published on "device_online" and written to the
// device row in the background through an OnlineRowWriter, in batches (not
// for the location engine, which has no row of its own).
//
// Memory-store keys (%s the uid):
//   iot_device_online_limit_%s        1 for 1 s: one heartbeat per second
//   iot_device_online_%s              1 while online; expires after the period
//                                     P (never when P is 0)
//   iot_device_heartbeat_period-%s    {"period": P, "time": Unix s when P was
//                                     last computed or confirmed}; no expiry
//   iot_device_online_time            sorted set: member "<kind>-<protocol>-
//                                     <uid>", score = the Unix second at which
//                                     the online key runs out
//
// The period by kind: anchors 3 × "anchorHeartbeatTimeout" of the software
// gateway's "GatewayParam" (10 when that is not positive or missing); tags
// 3 / rate + 0.5 from their "TagParam" ("staticFrequency", else "frequency"),
// at least 5; software gateway and location engine 10; relayed gateways,
// beacons and beacon tags 60, so a silent relayed device goes offline too;
// any other kind 0. Until a device's period is known the default is 60 for a
// relayed (node type 2) device or a tag, else 10. The period is recomputed
// in the background at most once every 30 s per device; a heartbeat never
// waits for the database.
//
// Thread-safe: all state lives in the store; exactly one heartbeat announces
// a device online (the online key's set-if-absent). The sweep takes no lock
// against heartbeats: one that arrives during a sweep lifts its member's
// score above now and survives the sweep's removal. Event handlers run on
// the caller's thread, outside any lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/cache/cache.h"
#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/log/line_budget.h"
#include "internal/eventbus/device_online/device_online.h"
#include "internal/iot/logic/device/online_rows.h"
#include "internal/iot/logic/device/task_runner.h"
#include "internal/iot/model/device_ops.h"

namespace vek::iot::device {

// The uid of the software gateway's own parameters, in the installation's
// uid case.
std::string GatewayPseudoUid();

// The registry operations the tracker calls.
using UpdateOnlineFn =
    std::function<Status(const Context&, const model::UpdateOnlineInput&)>;
using LoadParamsFn = std::function<Result<model::LoadDeviceSomeParamsOutput>(
    const Context&, const model::LoadDeviceSomeParamsInput&)>;

struct OnlineDeps {
  cache::Cache cache;
  const Clock& clock;
  device_online::Topic topic;
  UpdateOnlineFn update_online;
  // The rows of many devices in one go (one transaction); null: each row
  // through update_online.
  UpdateOnlineBatchFn update_online_batch;
  LoadParamsFn load_params;
  TaskRunner run = DefaultTaskRunner();
  DelayRunner after = DefaultDelayRunner();  // the retries of row writes
};

class OnlineTracker {
 public:
  explicit OnlineTracker(OnlineDeps deps);

  // Renews the device's online state. A second heartbeat of the uid within
  // one second does nothing; the first one of an offline device announces it
  // online. Errors: only the store's error of the sorted-set write.
  Status Heartbeat(const Context& ctx, const model::HeartbeatInput& in);
  // The device's period from memory (the default until it is computed);
  // starts the background recomputation when due. Never fails.
  Result<model::LoadHeartbeatOutput> LoadHeartbeat(
      const Context& ctx, const model::LoadHeartbeatInput& in);
  // The 1-s sweep: every device whose member is due and whose online key is
  // gone is announced offline at the member's score; due members whose key
  // is still there are checked again next second. Errors: the store's error
  // of the read or of the re-adding write.
  Status CheckOnline(const Context& ctx, const model::CheckOnlineInput& in);
  // Whether the tracker holds the device online: from the heartbeat that
  // announced it until its key runs out. The device row follows in the
  // background, so for a moment after the announcement this says online
  // while the row still says offline. Errors: the store's read.
  Result<bool> IsOnline(const Context& ctx, const std::string& uid) const;

  // Ends the background row writes (see OnlineRowWriter::Close); the owner
  // of the row functions calls it before it goes away.
  void StopRowWrites() { rows_.Close(); }

  // The period rule of the kind for the uid. Errors: the parameter read's.
  Result<int64_t> ComputePeriod(const Context& ctx, const std::string& uid,
                                DeviceType kind);

 private:
  void StartRecompute(const model::HeartbeatInput& in, int64_t t, bool first);
  void StartRowUpdate(const std::string& uid, DeviceType kind, bool online,
                      int64_t t);
  void Announce(const std::string& uid, const DeviceModel& model, bool online);

  cache::Cache cache_;
  const Clock& clock_;
  device_online::Topic topic_;
  UpdateOnlineFn update_online_;
  LoadParamsFn load_params_;
  TaskRunner run_;
  OnlineRowWriter rows_;
  // The "online" and "offline" lines, a few a second and then a summary
  // (written by CheckOnline each second at the latest).
  std::unique_ptr<log::LineBudget> online_lines_;
  std::unique_ptr<log::LineBudget> offline_lines_;
};

// A member of the sorted set split into kind, protocol and uid; the kind is
// 0 when its part is not an unsigned decimal number.
struct OnlineMember {
  DeviceType kind = DeviceType::kNone;
  std::string protocol;
  std::string uid;
  bool operator==(const OnlineMember&) const = default;
};
OnlineMember ParseOnlineMember(const std::string& member);

}  // namespace vek::iot::device
