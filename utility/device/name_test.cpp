/*
 * Pins label building and parsing with tables of inputs and expected results. The build table
 * covers own names, kinds without a letter and numbers of 0 or less; the parse table covers number
 * forms, lone letters and multi-byte characters.
 */
#include "utility/device/name.h"

#include <gtest/gtest.h>

namespace vek::utility {
namespace {

TEST(DeviceNameTest, Build) {
  const struct {
    DeviceType kind;
    const char* name;
    int64_t number;
    const char* want;
  } cases[] = {
      {DeviceType::kAnchor, "", 3, "A3"},    {DeviceType::kTag, "", 7, "T7"},
      {DeviceType::kTag, "mine", 3, "mine"}, {DeviceType::kBeacon, "", 3, ""},
      {DeviceType::kAnchor, "", 0, ""},      {DeviceType::kAnchor, "", -2, ""},
      {DeviceType::kNone, "x", 0, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(BuildDeviceName(c.kind, c.name, c.number), c.want);
  }
}

TEST(DeviceNameTest, Parse) {
  // Kinds are written as plain integers, so the enum's values are pinned too: 4 for kAnchor, 5 for
  // kTag, 0 for kNone.
  const struct {
    const char* name;
    int kind;
    int64_t number;
  } cases[] = {
      {"A12", 4, 12}, {"A0", 0, 0},  {"X5", 0, 5},     {"A", 4, 0},
      {"T", 5, 0},    {"Tx", 0, 0},  {"A0x1F", 4, 31}, {"a12", 0, 12},
      {"", 0, 0},     {"T7", 5, 7},  {"T-3", 5, -3},   {"A2.9", 4, 2},
      {"基", 0, 0},   {"基5", 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [kind, number] = ParseDeviceName(c.name);
    EXPECT_EQ(static_cast<int>(kind), c.kind);
    EXPECT_EQ(number, c.number);
  }
}

}  // namespace
}  // namespace vek::utility
