// The device-status push job: while the setting "open.device.status.push"
// switches it on, every cycle it pushes one Open-API message {"uid",
// "name": "Device", "data": the device item} per device (online devices
// only, unless "onlyOnline" is false) through PushJson, with a pause after
// each device so that a large installation does not flood the push queues.
// The gateway and location companion programs (kinds 6 and 7) are never
// pushed and cost no pause. A cycle is measured from its start; one that
// takes longer than "cycleSeconds" is followed at once by the next. Changes
// of the setting take effect at the next cycle, or within a second while
// the job is off.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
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

// Waits the given time; false when the job is to end.
using JobSleeper = std::function<bool(std::chrono::milliseconds)>;

struct DeviceStatusJobDeps {
  SettingReader read_setting;    // empty: the settings cache
  const Clock* clock = nullptr;  // null: the system clock
  IOpenApi* api = nullptr;       // null: the registered open-API service
  JobSleeper sleep;              // empty: waits until the process stop
  // Runs the job's loop on a task of its own; empty: a detached thread.
  std::function<void(std::function<void()>)> go;
};

// One turn of the job (one cycle, or the wait while it is off or failed);
// false when the sleeper says the job is to end. Every member of `deps`
// must be set.
bool RunDeviceStatusCycle(const Context& ctx, const DeviceStatusJobDeps& deps);

// Turns until the sleeper ends the job; an exception is logged WARN and
// ends it.
void RunDeviceStatusJob(const Context& ctx, const DeviceStatusJobDeps& deps);

// Registers the setting with its defaults (stored values kept) and, when
// that succeeds, starts the job; returns the registration's error.
Status InitDeviceStatusPushJob(const Context& ctx,
                               DeviceStatusJobDeps deps = {});

}  // namespace vek::open_api
