// The service interface of the device message counters. Its operations are
// declared by that module as it is built; implementations are registered
// through services.h.
#pragma once

namespace vek {

class IDeviceCnt {
 public:
  virtual ~IDeviceCnt() = default;
};

}  // namespace vek
