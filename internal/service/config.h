// The service interface of the settings store. Its operations are declared by
// that module as it is built; implementations are registered through
// services.h.
#pragma once

namespace vek {

class IConfig {
 public:
  virtual ~IConfig() = default;
};

}  // namespace vek
