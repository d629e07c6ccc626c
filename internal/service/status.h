// The service interface of the start-time status. Its operations are declared
// by that module as it is built; implementations are registered through
// services.h.
#pragma once

namespace vek {

class IStatus {
 public:
  virtual ~IStatus() = default;
};

}  // namespace vek
