// The service interface of the system settings and monitoring. Its operations
// are declared by that module as it is built; implementations are registered
// through services.h.
#pragma once

namespace vek {

class ISystem {
 public:
  virtual ~ISystem() = default;
};

}  // namespace vek
