#include "internal/service/testing/fake_device.h"

namespace vek::testing {

#define VEK_FAKE_DEVICE_DEFINE(Op, In, Out)                          \
  void FakeDevice::On##Op(Op##Fn fn) {                               \
    std::lock_guard lock(mu_);                                       \
    Op##_fn_ = std::move(fn);                                        \
  }                                                                  \
  std::vector<iot::model::In> FakeDevice::Op##Calls() const {        \
    std::lock_guard lock(mu_);                                       \
    return Op##_calls_;                                              \
  }                                                                  \
  Result<iot::model::Out> FakeDevice::Op(const Context& ctx,         \
                                         const iot::model::In& in) { \
    Op##Fn fn;                                                       \
    {                                                                \
      std::lock_guard lock(mu_);                                     \
      calls_.push_back(#Op);                                         \
      Op##_calls_.push_back(in);                                     \
      fn = Op##_fn_;                                                 \
    }                                                                \
    if (!fn) return DeviceBase::Op(ctx, in);                         \
    return fn(in);                                                   \
  }
VEK_IDEVICE_OPERATIONS(VEK_FAKE_DEVICE_DEFINE)
#undef VEK_FAKE_DEVICE_DEFINE

void FakeDevice::OnAsyncBatchInvokeService(AsyncBatchInvokeServiceFn fn) {
  std::lock_guard lock(mu_);
  AsyncBatchInvokeService_fn_ = std::move(fn);
}

std::vector<iot::model::AsyncBatchInvokeDeviceServiceInput>
FakeDevice::AsyncBatchInvokeServiceCalls() const {
  std::lock_guard lock(mu_);
  return AsyncBatchInvokeService_calls_;
}

Status FakeDevice::AsyncBatchInvokeService(
    const Context& ctx,
    const iot::model::AsyncBatchInvokeDeviceServiceInput& in,
    iot::model::AsyncBatchInvokeDeviceServiceOutput& out) {
  AsyncBatchInvokeServiceFn fn;
  {
    std::lock_guard lock(mu_);
    calls_.push_back("AsyncBatchInvokeService");
    AsyncBatchInvokeService_calls_.push_back(in);
    fn = AsyncBatchInvokeService_fn_;
  }
  if (!fn) return DeviceBase::AsyncBatchInvokeService(ctx, in, out);
  out = {};
  return fn(in, out);
}

std::vector<std::string> FakeDevice::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace vek::testing
