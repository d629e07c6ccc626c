#include "internal/location/logic/location.h"

namespace vek::location {

Status sLocation::AutoDeploy(const Context&, const AutoDeployDeviceInput&) {
  return Error(Code::kNotImplemented);
}

Result<AutoDeployDeviceProgressOutput> sLocation::AutoDeployProgress(
    const Context&, const AutoDeployDeviceProgressInput&) {
  return Error(Code::kNotImplemented);
}

}  // namespace vek::location
