// The device-status push job: while the setting "open.device.status.push"
// switches it on, every cycle it pushes one Open-API message {"uid",
// "name": "Device", "data": the device item} per device (online devices
// only, unless "onlyOnline" is false) through PushJson, with a pause after
// each device so that a large installation does not flood the push queues.
// The gateway and location companion programs (kinds 6 and 7) are never
// pushed and cost no pause. A cycle is measured from its start; one that
// takes longer than "cycleSeconds" is followed at once by the next. Changes
// of the setting take effect at the next cycle, or within a second while
// the job is off. The job is a chain of turns, each handing its wait to the
// delay queue: it holds no thread while it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/utils/executor/task_pool.h"
#include "internal/open_api/logic/support.h"
#include "internal/service/open_api.h"
#include "internal/system/model/config.h"

namespace vek::open_api {

inline constexpr char kDeviceStatusSettingKey[] = "open.device.status.push";
inline constexpr int64_t kMinPushIntervalMs = 10;
inline constexpr auto kJobRetryWait = std::chrono::seconds(1);

// The setting with its defaults: off, 20 ms, online devices only.
system::Config DefaultDeviceStatusSetting();

struct DeviceStatusPushCfg {
  int64_t cycle_seconds = 0;  // 0 or less: off (the others then zero)
  int64_t interval_ms = 0;    // at least kMinPushIntervalMs when on
  bool only_online = false;
};

// Reads the setting through `read`. A missing setting is off; a read error
// is logged and returned.
Result<DeviceStatusPushCfg> LoadDeviceStatusPushCfg(const Context& ctx,
                                                    const SettingReader& read);

struct DeviceStatusJobDeps {
  SettingReader read_setting;    // empty: the settings cache
  const Clock* clock = nullptr;  // null: the system clock
  IOpenApi* api = nullptr;       // null: the registered open-API service
  // Every wait of the job: the pause after a device, the rest of a cycle,
  // the second after a failure or while off. Empty: an entry of the default
  // pool's delay queue, refused once the process stops. No thread waits.
  RunAfterFn after;
  // Runs the job's first turn; empty: a task of the default pool.
  std::function<void(std::function<void()>)> go;
};

// One turn of the job from the start of a cycle: loads the setting,
// searches and pushes up to the first wait, which it hands to `after` with
// the rest of the job; false when the job ended (`after` refused, or an
// exception, logged WARN). Every member of `deps` must be set.
bool RunDeviceStatusCycle(const Context& ctx, const DeviceStatusJobDeps& deps);

// Registers the setting with its defaults (stored values kept) and, when
// that succeeds, starts the job; returns the registration's error.
Status InitDeviceStatusPushJob(const Context& ctx,
                               DeviceStatusJobDeps deps = {});

}  // namespace vek::open_api
