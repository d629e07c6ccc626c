#include "internal/iot/logic/device/device_base.h"

namespace vek::iot::device {

#define VEK_IDEVICE_NOT_BUILT(Op, In, Out)                              \
  Result<model::Out> DeviceBase::Op(const Context&, const model::In&) { \
    return Error(Code::kNotImplemented);                                \
  }
VEK_IDEVICE_OPERATIONS(VEK_IDEVICE_NOT_BUILT)
#undef VEK_IDEVICE_NOT_BUILT

Status DeviceBase::AsyncBatchInvokeService(
    const Context&, const model::AsyncBatchInvokeDeviceServiceInput&,
    model::AsyncBatchInvokeDeviceServiceOutput& out) {
  out = {};
  return Error(Code::kNotImplemented);
}

}  // namespace vek::iot::device
