// The service interface of the fences. Its operations are declared by that
// module as it is built; implementations are registered through services.h.
#pragma once

namespace vek {

class IFence {
 public:
  virtual ~IFence() = default;
};

}  // namespace vek
