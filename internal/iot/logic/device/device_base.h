// DeviceBase: an IDevice whose every operation answers kNotImplemented (58).
// The device service derives from it and overrides the operations that are
// built, so an operation whose part is not built yet answers 58 to the
// packet processor and the REST routes; test fakes of other modules derive
// from it and override what they capture.
//
// Thread-safe: it holds no state.
#pragma once

#include "internal/service/device.h"

namespace vek::iot::device {

class DeviceBase : public IDevice {
 public:
#define VEK_IDEVICE_NOT_BUILT(Op, In, Out) \
  Result<model::Out> Op(const Context& ctx, const model::In& in) override;
  VEK_IDEVICE_OPERATIONS(VEK_IDEVICE_NOT_BUILT)
#undef VEK_IDEVICE_NOT_BUILT

  // These clear `out` and answer 58.
#define VEK_IDEVICE_NOT_BUILT_OUT(Op, In, Out) \
  Status Op(const Context& ctx, const model::In& in, model::Out& out) override;
  VEK_IDEVICE_OUT_OPERATIONS(VEK_IDEVICE_NOT_BUILT_OUT)
#undef VEK_IDEVICE_NOT_BUILT_OUT
};

}  // namespace vek::iot::device
