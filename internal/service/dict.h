// The service interface of the dictionaries. Its operations are declared by
// that module as it is built; implementations are registered through
// services.h.
#pragma once

namespace vek {

class IDict {
 public:
  virtual ~IDict() = default;
};

}  // namespace vek
