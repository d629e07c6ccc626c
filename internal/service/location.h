// The service interface of the location configuration and position processing.
// Its operations are declared by that module as it is built; implementations
// are registered through services.h.
#pragma once

namespace vek {

class ILocation {
 public:
  virtual ~ILocation() = default;
};

}  // namespace vek
