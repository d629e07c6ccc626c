// The service interface of the device request ids. Its operations are declared
// by that module as it is built; implementations are registered through
// services.h.
#pragma once

namespace vek {

class IDeviceReqId {
 public:
  virtual ~IDeviceReqId() = default;
};

}  // namespace vek
