/*
 * Checks the battery estimate against a fixed manufacture date and explicit times, so that the
 * results do not depend on the current clock. A table covers precedence, lifetime limits and
 * unusable dates, and two further checks pin the exact second at which the value first drops.
 */
#include "utility/device/power.h"

#include <gtest/gtest.h>

#include <ctime>

namespace vek::utility {
namespace {

// Uses the same local-time conversion as the code under test, so the expected ages hold in any
// time zone.
int64_t LocalMidnight(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

TEST(BuildPowerTest, Cases) {
  constexpr int64_t kDay = 86400;
  const char* date = R"({"year":2020,"month":3,"day":15})";
  const int64_t made = LocalMidnight(2020, 3, 15);
  // The beacon that reports 37 is 2000 days old and would be estimated at 22, so that case proves
  // the reported value wins. Half life is 3.5 x 365 days, or 110376000 seconds, exactly 50
  // percent. The future date gives an estimate of -15, which must be capped at 100 rather than
  // shown as 115.
  const struct {
    const char* name;
    DeviceType kind;
    std::optional<int> power;
    const char* date;
    int64_t now;
    std::optional<int> want;
  } cases[] = {
      {"tag without power", DeviceType::kTag, std::nullopt, date, made,
       std::nullopt},
      {"tag with power 0", DeviceType::kTag, 0, date, made, std::nullopt},
      {"tag with power", DeviceType::kTag, 12, "", made, 12},
      {"beacon with power", DeviceType::kBeacon, 37, date, made + 2000 * kDay,
       37},
      {"at manufacture", DeviceType::kBeacon, std::nullopt, date, made, 100},
      {"half life", DeviceType::kBeacon, std::nullopt, date,
       made + 3 * 365 * kDay + 365 * kDay / 2, 50},
      {"end of life", DeviceType::kBeacon, std::nullopt, date,
       made + 7 * 365 * kDay, 0},
      {"past end", DeviceType::kBeacon, std::nullopt, date,
       made + 9 * 365 * kDay, 0},
      {"future date", DeviceType::kBeacon, std::nullopt, date,
       made - 400 * kDay, 100},
      {"power 0 empty date", DeviceType::kBeacon, 0, "", made, 0},
      {"absent empty date", DeviceType::kBeacon, std::nullopt, "", made,
       std::nullopt},
      {"missing day", DeviceType::kBeacon, -1, R"({"year":2020,"month":3})",
       made, -1},
      {"zero month", DeviceType::kBeacon, std::nullopt,
       R"({"year":2020,"month":0,"day":1})", made, std::nullopt},
      {"not a number", DeviceType::kBeacon, std::nullopt,
       R"({"year":true,"month":1,"day":1})", made, std::nullopt},
      {"not json", DeviceType::kBeacon, 0, "2020-03-15", made, 0},
      {"numeric text", DeviceType::kBeacon, std::nullopt,
       R"({"year":"2020","month":"3","day":"15"})", made, 100},
      {"roll-over", DeviceType::kBeacon, std::nullopt,
       R"({"year":2020,"month":2,"day":44})", made, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildPower(c.kind, c.power, c.date, c.now), c.want);
  }
  // One second before the end of the first step the estimate is still 0.
  EXPECT_EQ(
      BuildPower(DeviceType::kBeacon, std::nullopt, date, made + 2207520 - 1),
      100);
  // 2207520 seconds are exactly one percent of the lifetime, so the first drop falls here.
  EXPECT_EQ(BuildPower(DeviceType::kBeacon, std::nullopt, date, made + 2207520),
            99);
}

}  // namespace
}  // namespace vek::utility
