// The service interface of the start-time status: the moment the server
// process started, kept alive in the memory store. Implementations are
// registered through services.h and are thread-safe.
#pragma once

#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/system/model/status.h"

namespace vek {

class IStatus {
 public:
  virtual ~IStatus() = default;

  // The start time under "system_start_time"; 0 when the key is absent (the
  // keepalive stopped). A memory-store failure is returned.
  virtual Result<system::LoadStartTimeOutput> LoadStartTime(
      const Context& ctx) = 0;
};

}  // namespace vek
