// GatewayChoice: through which hardware gateway a relayed device is reached.
//
// Memory-store keys of the relayed device:
//   "iot_gateway_status_<uid>"  sorted set, member "<gatewayUid>-<cnt>", score
//                               the Unix second of reception; expires one
//                               window after the last update
//   "iot_gateway_used_<uid>"    the gateway chosen last; expires one window
//                               after it was last chosen or kept
//
// The gateway in use is kept while it heard the device more than 0.8 times as
// often in the window as the best gateway (counts as 32-bit floats).
//
// Thread-safe: each operation on a set is atomic in the memory store.
#pragma once

#include "common/cache/cache.h"
#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/iot/model/status.h"

namespace vek::iot::device {

class GatewayChoice {
 public:
  // `clock` must outlive the object.
  GatewayChoice(cache::Cache cache, const Clock& clock)
      : cache_(std::move(cache)), clock_(clock) {}

  // Notes a reception and cuts the set to the window. Errors: the store's
  // (of the add, else of the removal of old members).
  Status UpdateGatewayStatus(const Context& ctx,
                             const model::UpdateGatewayStatusInput& in);
  // The gateway to use; empty when none heard the device in the window (the
  // used key is then left alone). Errors: the store's read errors.
  Result<model::LoadGatewayStatusOutput> LoadGatewayStatus(
      const Context& ctx, const model::LoadGatewayStatusInput& in);

 private:
  cache::Cache cache_;
  const Clock& clock_;
};

}  // namespace vek::iot::device
