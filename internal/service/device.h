// The service interface of the device registry and operations. Its operations
// are declared by that module as it is built; implementations are registered
// through services.h.
#pragma once

namespace vek {

class IDevice {
 public:
  virtual ~IDevice() = default;
};

}  // namespace vek
