// The device handlers that the open API serves too, free of the route table:
// the REST controller of the device module implements them, and the open
// API copies its own requests into these records and calls them.
// Implementations bring the uids into the installation's letter case and are
// thread-safe.
#pragma once

#include "api/iot/v1/device.h"
#include "api/iot/v1/operate.h"
#include "common/core/context.h"
#include "common/core/error.h"

namespace vek::api::iot::v1 {

class IIotV1 {
 public:
  virtual ~IIotV1() = default;

  virtual Status InvokeService(const Context& ctx,
                               const InvokeServiceReq& req) const = 0;
  virtual Status BatchInvokeService(const Context& ctx,
                                    const BatchInvokeServiceReq& req) const = 0;
  virtual Status BroadcastService(const Context& ctx,
                                  const BroadcastServiceReq& req) const = 0;
  virtual Status UpdateDevice(const Context& ctx,
                              const UpdateDeviceReq& req) const = 0;
};

}  // namespace vek::api::iot::v1
