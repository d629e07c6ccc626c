// The periodic jobs of the device module, each on its own thread of a timer:
//
//   online check           1 s  CheckOnline       "online check err <error>"
//   retrying tasks         3 s  CheckTasks        "check tasks err <error>"
//   shadow synchronisation 1 s  CheckShadowSync   "sync shadows err <error>"
//   firmware check         5 s  CheckFirmware(4)  "check firmware err <error>"
//   parameter sync         1 s  CheckParamSync    "sync params err <error>"
//   device-log expiry      1 h  DeleteExpiredLog
//                                 "check device log expired err <error>"
//
// A job first runs one interval after it was added; the next run is at the
// next interval boundary, and boundaries missed while a run was in progress
// are skipped. Every run looks the device service up anew, calls it with the
// context given to Init, and logs one ERROR line when it failed (nothing when
// it succeeded); there is no retry within a run. A job never ends: a failing
// or throwing operation is logged and the job runs again at its next
// boundary.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/timer/timer.h"
#include "internal/service/device.h"

namespace vek::iot::job {

struct DeviceJob {
  std::string_view name;
  std::chrono::milliseconds interval;
  // The start of the ERROR line; the error's text follows after a space.
  std::string_view error_line;
  Status (*run)(IDevice& device, const Context& ctx);
};

// The six jobs in the order Init adds them.
const std::vector<DeviceJob>& Jobs();

// One run of `job`: never throws, always true (the job goes on).
bool RunJob(const Context& ctx, const DeviceJob& job);

// Adds `job` to `timer` with the interval `interval` (the job's own one in
// the running program).
Timer::JobId AddJob(const Context& ctx, Timer& timer, const DeviceJob& job,
                    std::chrono::milliseconds interval);

// Adds every job of Jobs() to `timer`, in order, with its own interval;
// returns their ids.
std::vector<Timer::JobId> Init(const Context& ctx,
                               Timer& timer = DefaultTimer());

}  // namespace vek::iot::job
