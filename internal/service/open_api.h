// The service interface of the open API. Implementations are registered
// through services.h and are thread-safe.
#pragma once

#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/open_api/model/open_api.h"

namespace vek {

class IOpenApi {
 public:
  virtual ~IOpenApi() = default;

  // Starts the outward MQTT connection task. Always succeeds.
  virtual Status Init(const Context& ctx) = 0;
  // Queues the message for every outward transport (MQTT, UDP, web hook)
  // and returns at once: it never waits for input or output and always
  // succeeds.
  virtual Result<open_api::PushJsonOutput> PushJson(
      const Context& ctx, const open_api::PushJsonInput& in) = 0;
  // Whether a message pushed now would reach any transport, as the push
  // itself last looked at the settings: a producer may skip making a
  // message that nobody would receive. Never waits.
  virtual bool HasTarget(const Context& ctx) = 0;
  // The device search of the open API, with the coordinates of anchors and
  // beacons attached.
  virtual Result<open_api::SearchDevicesOutput> SearchDevices(
      const Context& ctx, const open_api::SearchDevicesInput& in) = 0;
};

}  // namespace vek
