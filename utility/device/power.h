// The battery shown for a device: beacons report none, so theirs is estimated
// from the manufacture date (100 at manufacture, falling linearly to 0 after
// 7 x 365 days). Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/enum/device_type.h"

namespace vek::utility {

// In order: a present power above 0 is returned as is; a kind other than
// beacon gives absent; an empty or unreadable date, or a "year", "month" or
// "day" member that is missing, not a number or 0, gives `power` unchanged;
// else 100 - elapsed*100/(7*365 days) from local midnight of that date
// (out-of-range months and days roll over), 0 once that reaches 0 and at most
// 100 for a date in the future. `manufacture_date` is a JSON object text
// {"year","month","day"}; numeric texts are read as numbers.
std::optional<int> BuildPower(DeviceType kind, std::optional<int> power,
                              std::string_view manufacture_date,
                              int64_t now_sec);
// The same at the current time of the default clock.
std::optional<int> BuildPower(DeviceType kind, std::optional<int> power,
                              std::string_view manufacture_date);

}  // namespace vek::utility
