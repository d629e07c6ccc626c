// The firmware series as the devices know it.
#pragma once

#include <string>

namespace vek::iot::kx {

// "TDOA" "1" and "AOA" "2" (anchor firmware), "ZX_SERIES" "3" (tag
// firmware); any other text unchanged.
inline std::string WireSeries(std::string series) {
  if (series == "TDOA") return "1";
  if (series == "AOA") return "2";
  if (series == "ZX_SERIES") return "3";
  return series;
}

}  // namespace vek::iot::kx
