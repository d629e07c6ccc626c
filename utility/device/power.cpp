/*
 * Works out the battery percentage shown for a device. A positive reported value wins; otherwise a
 * beacon's age, taken from its JSON manufacture date, is turned into a remaining share of a fixed
 * lifetime. The overload without a time only supplies the current one.
 */
#include "utility/device/power.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "common/core/clock.h"
#include "common/core/var.h"
#include "common/utils/json/parse.h"

namespace vek::utility {
namespace {

constexpr int64_t kLifetimeSec = 220752000;  // 7 x 365 days

// The member as a whole number; 0 when missing or not a number.
int64_t DateMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  // Turns away booleans, so "year": true reads as 0 and the date is rejected.
  if (!it->is_number() && !it->is_string()) return 0;
  return Var(*it).Int64();
}

}  // namespace

std::optional<int> BuildPower(DeviceType kind, std::optional<int> power,
                              std::string_view manufacture_date,
                              int64_t now_sec) {
  if (power && *power > 0) return power;
  if (kind != DeviceType::kBeacon) return std::nullopt;
  if (manufacture_date.empty()) return power;
  Result<nlohmann::json> parsed = utils::ParseJson(manufacture_date);
  if (!parsed || !parsed->is_object()) return power;
  const nlohmann::json& date = *parsed;
  int64_t year = DateMember(date, "year");
  int64_t month = DateMember(date, "month");
  int64_t day = DateMember(date, "day");
  if (year == 0 || month == 0 || day == 0) return power;
  // Keep absurd numbers away from the int fields of tm.
  if (year < -100000 || year > 100000 || month < -1200000 || month > 1200000 ||
      day < -36500000 || day > 36500000) {
    return power;
  }
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(month - 1);
  tm.tm_mday = static_cast<int>(day);
  // Lets mktime decide whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  // mktime also normalises the fields: day 44 of February 2020 becomes 15 March.
  std::time_t made = std::mktime(&tm);
  if (made == static_cast<std::time_t>(-1)) return power;
  // Multiplying first keeps the percentage in whole numbers. One percent lasts 2207520 seconds; a
  // second less still gives 0, hence 100 remaining.
  int64_t estimate =
      (now_sec - static_cast<int64_t>(made)) * 100 / kLifetimeSec;
  if (estimate >= 100) return 0;
  if (estimate < 0) return 100;  // a date in the future: not yet used
  return static_cast<int>(100 - estimate);
}

std::optional<int> BuildPower(DeviceType kind, std::optional<int> power,
                              std::string_view manufacture_date) {
  return BuildPower(kind, power, manufacture_date, DefaultClock().NowSec());
}

}  // namespace vek::utility
