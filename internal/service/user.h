// The service interface of the users and their tokens. Its operations are
// declared by that module as it is built; implementations are registered
// through services.h.
#pragma once

namespace vek {

class IUser {
 public:
  virtual ~IUser() = default;
};

}  // namespace vek
