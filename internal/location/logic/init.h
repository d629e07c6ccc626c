// The start of the location module, run once at the "location" place of the
// console's start (after the maps, devices and fences, before the open API),
// with the registered location service, in this order:
//   1. Migrate; a failure ends the start: "migrate old data err <error>";
//   2. the device-online reaction (OnDeviceOnline) on "device_online";
//   3. ShowAnchorDiag, then ShowTagDiag;
//   4. ValidAllMapWall (its error is logged and passed over);
//   5. with the configuration-file option "debug.tag" set, the UDP debug
//      input (debug_udp.h) on a task of its own, 5 s later;
//   6. the setting "open.tag.location.anchors" deleted, then
//      "open.tag.location.output" and "open.enable.zero.dim.location"
//      registered with one Add (stored values of existing fields kept); both
//      errors are passed over;
//   7. the backup job: every 3 s CheckBackup, one run at a time, for as long
//      as the process runs; an error is logged "check backup err <error>",
//      and neither an error nor an exception ends the job.
// The settings, device and location services must be registered.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/timer/timer.h"
#include "internal/eventbus/device_online/device_online.h"
#include "internal/location/logic/debug_udp.h"
#include "internal/system/model/config.h"

namespace vek::location {

inline constexpr char kOldAnchorsSetting[] = "open.tag.location.anchors";
inline constexpr auto kBackupEvery = std::chrono::seconds(3);
inline constexpr auto kDebugUdpDelay = std::chrono::seconds(5);

// The two settings of the module, in the order they are added.
std::vector<system::Config> DefaultLocationSettings();

// Runs `fn` as a task of its own (by default, of the default pool; the
// delayed start of the debug UDP input then gets a thread of its own).
using Go = std::function<void(std::function<void()> fn)>;

// The reaction to one "device_online" event, on the publisher's thread; every
// error is passed over:
//   offline (any kind)  ProcessDeviceOffline {kind, uid};
//   anchor online       tasks "ReadDeviceInfo" and "ReadNetParam" (5 s, 5
//                       tries each);
//   tag online          SyncParam ["TagParam"], task "ReadDeviceInfo" (15 s,
//                       3 tries);
//   software gateway    on `go`: Valid of every map, task "ReadStatus" (5 s,
//                       5 tries), the anchor firmware upgrade; a failure is
//                       logged "process gateway online exception: <what>";
//   location engine     on `go`: Valid of every map; a failure is logged
//                       "process location online exception: <what>";
//   other kinds         nothing.
void OnDeviceOnline(const Context& ctx, const device_online::EventMsg& msg,
                    const Go& go);

// What the start-up uses; members left empty take the process-wide ones.
struct InitDeps {
  std::function<void(const Context&, device_online::Handler)> subscribe_online;
  Timer* timer = nullptr;
  const Clock* clock = nullptr;  // the 5-s wait of the UDP input
  Go go;
  // Called with the open UDP input once it reads (tests).
  std::function<void(DebugUdpInput&)> udp_opened;
};

Status Init(const Context& ctx, InitDeps deps = {});

// One run of the backup job: CheckBackup, its error or exception logged;
// always true, so the timer never ends the job.
bool RunBackupOnce(const Context& ctx);

// Ends the backup job and the UDP debug input (the orderly exit calls it).
// Idempotent.
void StopModule();

}  // namespace vek::location
