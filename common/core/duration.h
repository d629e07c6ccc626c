// Durations written as text in configuration: a sequence of a decimal number
// and a unit ("ns", "us", "ms", "s", "m", "h", "d"), e.g. "1h30m", "7d", "30s".
#pragma once

#include <chrono>
#include <string_view>

#include "common/core/error.h"

namespace vek {

// Fails with kInvalidConfiguration on an empty text, a missing or unknown unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace vek
