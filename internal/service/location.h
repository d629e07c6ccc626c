// The service interface of the location configuration and position
// processing. Implementations are registered through services.h and are
// thread-safe. The location issues add their operations here as they build
// them, each with its records in internal/location/model.
#pragma once

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "internal/location/model/device_offline.h"

namespace vek {

class ILocation {
 public:
  virtual ~ILocation() = default;

  // Clears the wall-matching state of a tag or beacon tag that went offline;
  // other kinds and unknown uids are ignored. Never fails.
  virtual Result<location::ProcessDeviceOfflineOutput> ProcessDeviceOffline(
      const Context& ctx, const location::ProcessDeviceOfflineInput& in) = 0;
  // Post-processes one "Pos" event {"uid", "name": "Pos", "data"} of a tag
  // and fans it out (websocket, open API, position recorder). Runs on the
  // caller's task and returns when the pipeline has run, without waiting for
  // the receivers of the fan-out. The event is only read; an implementation
  // that keeps it copies it.
  virtual void ProcessPosEvent(const Context& ctx, const Json& event) = 0;
};

}  // namespace vek
