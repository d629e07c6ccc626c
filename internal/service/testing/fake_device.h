// An IDevice for tests of the modules that call the device service: every
// call is recorded (its input copied, its name appended to Calls()) and
// answered by the function scripted for that operation; an operation with
// no script answers kNotImplemented (58) as DeviceBase does.
//
//   FakeDevice dev;
//   dev.OnLoadDeviceNodeType([](const auto&) -> Result<...> { ... });
//   ... code under test calls dev ...
//   EXPECT_EQ(dev.RegisterDeviceCalls().size(), 1u);
//
// Thread-safe: mu_ guards every member; a scripted function runs without
// the lock held, so it may call the fake again.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/iot/logic/device/device_base.h"

namespace vek::testing {

class FakeDevice : public iot::device::DeviceBase {
 public:
#define VEK_FAKE_DEVICE_DECLARE(Op, In, Out)                               \
  using Op##Fn =                                                           \
      std::function<Result<iot::model::Out>(const iot::model::In&)>;       \
  void On##Op(Op##Fn fn);                                                  \
  std::vector<iot::model::In> Op##Calls() const;                           \
  Result<iot::model::Out> Op(const Context& ctx, const iot::model::In& in) \
      override;
  VEK_IDEVICE_OPERATIONS(VEK_FAKE_DEVICE_DECLARE)
#undef VEK_FAKE_DEVICE_DECLARE

  // An operation with an output record: the script fills `out` (cleared
  // before it runs) and what it filled reaches the caller with its status.
#define VEK_FAKE_DEVICE_DECLARE_OUT(Op, In, Out)                      \
  using Op##Fn =                                                      \
      std::function<Status(const iot::model::In&, iot::model::Out&)>; \
  void On##Op(Op##Fn fn);                                             \
  std::vector<iot::model::In> Op##Calls() const;                      \
  Status Op(const Context& ctx, const iot::model::In& in,             \
            iot::model::Out& out) override;
  VEK_IDEVICE_OUT_OPERATIONS(VEK_FAKE_DEVICE_DECLARE_OUT)
#undef VEK_FAKE_DEVICE_DECLARE_OUT

  // The names of the operations called, in order.
  std::vector<std::string> Calls() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
#define VEK_FAKE_DEVICE_MEMBERS(Op, In, Out) \
  Op##Fn Op##_fn_;                           \
  std::vector<iot::model::In> Op##_calls_;
  VEK_IDEVICE_OPERATIONS(VEK_FAKE_DEVICE_MEMBERS)
  VEK_IDEVICE_OUT_OPERATIONS(VEK_FAKE_DEVICE_MEMBERS)
#undef VEK_FAKE_DEVICE_MEMBERS

  // Appends the call and its input; returns the script (empty when none).
#define VEK_FAKE_DEVICE_RECORD(Op, In, Out) \
  Op##Fn Record##Op(const iot::model::In& in);
  VEK_IDEVICE_OPERATIONS(VEK_FAKE_DEVICE_RECORD)
  VEK_IDEVICE_OUT_OPERATIONS(VEK_FAKE_DEVICE_RECORD)
#undef VEK_FAKE_DEVICE_RECORD
};

}  // namespace vek::testing
