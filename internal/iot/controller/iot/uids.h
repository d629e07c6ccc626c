// Helpers the device handlers share.
#pragma once

#include <string>
#include <vector>

#include "common/core/error.h"
#include "common/enum/device_type.h"
#include "utility/device/uid.h"

namespace vek::iot::controller {

// Every uid in the installation's letter case.
inline std::vector<std::string> InInstallationCase(
    const std::vector<std::string>& uids) {
  std::vector<std::string> out;
  out.reserve(uids.size());
  for (const std::string& u : uids)
    out.push_back(utility::ToInstallationCase(u));
  return out;
}

inline DeviceType Kind(int64_t v) { return static_cast<DeviceType>(v); }

inline Error InvalidParameter() { return Error(Code::kInvalidParameter); }

}  // namespace vek::iot::controller
