// Default display names of anchors ("A<number>") and tags ("T<number>").
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/enum/device_type.h"

namespace vek::utility {

// `name` when non-empty; else "A<n>" for an anchor, "T<n>" for a tag with a
// number above 0; "" otherwise.
std::string BuildDeviceName(DeviceType kind, std::string_view name,
                            int64_t number);

// The reverse, for the device search: the kind of the first letter ('A'
// anchor, 'T' tag, case-sensitive, anything else 0) and the rest read as a
// lenient number (sign, "0x" hex, decimal, fraction truncated). A number of 0
// gives (0, 0); a single character gives (kind, 0); "" gives (0, 0).
std::pair<DeviceType, int64_t> ParseDeviceName(std::string_view name);

}  // namespace vek::utility
