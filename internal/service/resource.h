// The service interface of the uploaded resources. Its operations are declared
// by that module as it is built; implementations are registered through
// services.h.
#pragma once

namespace vek {

class IResource {
 public:
  virtual ~IResource() = default;
};

}  // namespace vek
