/*
 * Generates the bodies of the scripted device operations from the two operation lists, one for
 * operations that return a result and one for those that fill an output record. A call first goes
 * through its Record function, which under mu_ stores the name and input and copies out the
 * script. The lock is released before the script runs, since mu_ is not recursive and a script may
 * call back into the fake. Without a script the call falls through to DeviceBase, and an output
 * record is then passed on uncleared.
 */
#include "internal/service/testing/fake_device.h"

namespace vek::testing {

// The script setter, the recorded inputs and the recording of one call
// (which hands back the script to run outside the lock).
#define VEK_FAKE_DEVICE_DEFINE_SCRIPT(Op, In, Out)                      \
  void FakeDevice::On##Op(Op##Fn fn) {                                  \
    std::lock_guard lock(mu_);                                          \
    Op##_fn_ = std::move(fn);                                           \
  }                                                                     \
  std::vector<iot::model::In> FakeDevice::Op##Calls() const {           \
    std::lock_guard lock(mu_);                                          \
    return Op##_calls_;                                                 \
  }                                                                     \
  FakeDevice::Op##Fn FakeDevice::Record##Op(const iot::model::In& in) { \
    std::lock_guard lock(mu_);                                          \
    calls_.push_back(#Op);                                              \
    Op##_calls_.push_back(in);                                          \
    return Op##_fn_;                                                    \
  }
// One macro serves both lists because setting a script and recording a call do not depend on how
// the operation returns its output.
VEK_IDEVICE_OPERATIONS(VEK_FAKE_DEVICE_DEFINE_SCRIPT)
VEK_IDEVICE_OUT_OPERATIONS(VEK_FAKE_DEVICE_DEFINE_SCRIPT)
#undef VEK_FAKE_DEVICE_DEFINE_SCRIPT

#define VEK_FAKE_DEVICE_DEFINE(Op, In, Out)                          \
  Result<iot::model::Out> FakeDevice::Op(const Context& ctx,         \
                                         const iot::model::In& in) { \
    Op##Fn fn = Record##Op(in);                                      \
    if (!fn) return DeviceBase::Op(ctx, in);                         \
    return fn(in);                                                   \
  }
VEK_IDEVICE_OPERATIONS(VEK_FAKE_DEVICE_DEFINE)
#undef VEK_FAKE_DEVICE_DEFINE

#define VEK_FAKE_DEVICE_DEFINE_OUT(Op, In, Out)                       \
  Status FakeDevice::Op(const Context& ctx, const iot::model::In& in, \
                        iot::model::Out& out) {                       \
    Op##Fn fn = Record##Op(in);                                       \
    if (!fn) return DeviceBase::Op(ctx, in, out);                     \
    out = {};                                                         \
    return fn(in, out);                                               \
  }
VEK_IDEVICE_OUT_OPERATIONS(VEK_FAKE_DEVICE_DEFINE_OUT)
#undef VEK_FAKE_DEVICE_DEFINE_OUT

std::vector<std::string> FakeDevice::Calls() const {
  // This list is shared by all operations, so it shows their order relative to each other, which
  // the separate input lists cannot.
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace vek::testing
