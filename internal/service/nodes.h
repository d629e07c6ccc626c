// The service interface of the serial nodes and raw-traffic recording. Its
// operations are declared by that module as it is built; implementations are
// registered through services.h.
#pragma once

namespace vek {

class INodes {
 public:
  virtual ~INodes() = default;
};

}  // namespace vek
