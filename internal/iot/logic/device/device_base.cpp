/*
 * Generates the method bodies of DeviceBase by expanding the interface's two operation lists, so
 * an operation added to a list gets its stub without an edit here. Stubs with an output parameter
 * reset it first, so a caller never reads stale data after the error.
 */
#include "internal/iot/logic/device/device_base.h"

namespace vek::iot::device {

#define VEK_IDEVICE_NOT_BUILT(Op, In, Out)                              \
  Result<model::Out> DeviceBase::Op(const Context&, const model::In&) { \
    return Error(Code::kNotImplemented);                                \
  }
VEK_IDEVICE_OPERATIONS(VEK_IDEVICE_NOT_BUILT)
#undef VEK_IDEVICE_NOT_BUILT

#define VEK_IDEVICE_NOT_BUILT_OUT(Op, In, Out)                               \
  Status DeviceBase::Op(const Context&, const model::In&, model::Out& out) { \
    out = {};                                                                \
    return Error(Code::kNotImplemented);                                     \
  }
VEK_IDEVICE_OUT_OPERATIONS(VEK_IDEVICE_NOT_BUILT_OUT)
#undef VEK_IDEVICE_NOT_BUILT_OUT

}  // namespace vek::iot::device
