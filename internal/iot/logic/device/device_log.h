// DeviceLog: the online/offline entries of the devices, searched by the REST
// API and expired by an hourly job after "open.device.log.live.duration"
// ({"days": d, "hours": h}; absent or zero keeps every entry).
//
// Errors are the persistence's (and the settings store's) unchanged.
// Thread-safe: the connection serialises statements.
#pragma once

#include <memory>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/iot/logic/rdbms/rdbms.h"
#include "internal/iot/model/link.h"

namespace vek::iot::device {

inline constexpr char kDeviceLogLiveDurationKey[] =
    "open.device.log.live.duration";

class DeviceLog {
 public:
  // `clock` must outlive the object.
  DeviceLog(std::shared_ptr<rdbms::Rdbms> rdbms, const Clock& clock)
      : rdbms_(std::move(rdbms)), clock_(clock) {}

  // Inserts one entry; empty or zero fields take the column defaults.
  Status AddLog(const Context& ctx, const model::AddDeviceLogInput& in);
  // The paged search, newest first; the total ignores paging.
  Result<model::SearchDeviceLogOutput> SearchLog(
      const Context& ctx, const model::SearchDeviceLogInput& in);
  // Deletes the entries at least the live duration old (read through the
  // settings service).
  Status DeleteExpiredLog(const Context& ctx,
                          const model::DeleteExpiredLogInput& in = {});

 private:
  std::shared_ptr<rdbms::Rdbms> rdbms_;
  const Clock& clock_;
};

}  // namespace vek::iot::device
