// The service interface of the maps. Its operations are declared by that module
// as it is built; implementations are registered through services.h.
#pragma once

namespace vek {

class ISpaceMap {
 public:
  virtual ~ISpaceMap() = default;
};

}  // namespace vek
