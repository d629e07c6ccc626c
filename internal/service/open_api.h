// The service interface of the open API. Its operations are declared by that
// module as it is built; implementations are registered through services.h.
#pragma once

namespace vek {

class IOpenApi {
 public:
  virtual ~IOpenApi() = default;
};

}  // namespace vek
