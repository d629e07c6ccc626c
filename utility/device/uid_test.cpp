/*
 * Verifies uid text in both directions, first with chosen values, then with random ids, and
 * finally the switch of letter case. The case mode is shared by the process, so the test that
 * changes it also restores it.
 */
#include "utility/device/uid.h"

#include <gtest/gtest.h>

#include <random>

namespace vek::utility {
namespace {

TEST(UidTest, BuildParseCheck) {
  // These uids are in the exact form BuildUid gives, so each row is checked in both directions.
  // Bit 48 is the smallest that forces 16 digits.
  const struct {
    uint64_t id;
    const char* uid;
  } builds[] = {
      {0, "000000000000"},
      {0xA1B2C3D4E5F6, "f6e5d4c3b2a1"},
      {1ULL << 48, "0000000000000100"},
      {0x0100000000000000, "0000000000000001"},
      {0xFFFFFFFFFFFF, "ffffffffffff"},
      {0x1122334455667788, "8877665544332211"},
  };
  for (const auto& c : builds) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(BuildUid(c.id), c.uid);
    EXPECT_EQ(ParseUid(c.uid), c.id);
    EXPECT_TRUE(CheckUid(c.uid));
  }

  // Texts that BuildUid would not give in lower-case mode. The rows of 18 and 20 digits show that
  // ParseUid accepts longer input which CheckUid refuses.
  const struct {
    const char* uid;
    uint64_t parsed;
    bool valid;
  } parses[] = {
      {"F6E5D4C3B2A1", 0xA1B2C3D4E5F6, true},
      {"f6E5d4C3b2A1", 0xA1B2C3D4E5F6, true},
      {"", 0, false},
      {"f6e5d4c3b2a", 0, false},                            // odd
      {"f6e5d4c3b2ag", 0, false},                           // not hex
      {"f6e5d4c3b2", 0, false},                             // 10 digits
      {"f6e5d4c3b2a1ff", 0, false},                         // 14 digits
      {"010203040506070809", 0x0807060504030201, false},    // 18: first 8 bytes
      {"01020304050607080900", 0x0807060504030201, false},  // 20
      {"0x0102030405", 0, false},
  };
  for (const auto& c : parses) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(ParseUid(c.uid), c.parsed);
    EXPECT_EQ(CheckUid(c.uid), c.valid);
  }
}

TEST(UidTest, RoundTripsRandomIds) {
  // The fixed seed repeats the same ids on every run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1000; ++i) {
    uint64_t id = rng();
    // A random 64-bit id almost always needs 16 digits; masking every second one to 48 bits
    // exercises the 12-digit form as well.
    if (i % 2) id &= 0xFFFFFFFFFFFF;
    ASSERT_EQ(ParseUid(BuildUid(id)), id) << id;
  }
}

TEST(UidTest, CaseModeSwitchesOnOnce) {
  testing::ResetUidCaseMode();
  EXPECT_FALSE(UidUpperCase());
  EXPECT_TRUE(EnableUidUpperCase());
  EXPECT_FALSE(EnableUidUpperCase());
  EXPECT_TRUE(UidUpperCase());
  EXPECT_EQ(BuildUid(0xA1B2C3D4E5F6), "F6E5D4C3B2A1");
  EXPECT_EQ(ParseUid(BuildUid(0xA1B2C3D4E5F6)), 0xA1B2C3D4E5F6u);
  EXPECT_EQ(ToInstallationCase("f6e5D4c3b2a1"), "F6E5D4C3B2A1");
  EXPECT_EQ(ToInstallationCase("gateway"), "GATEWAY");
  // Without this reset, tests run later in the same process would get upper-case uids.
  testing::ResetUidCaseMode();
  EXPECT_EQ(BuildUid(0xA1B2C3D4E5F6), "f6e5d4c3b2a1");
  EXPECT_EQ(ToInstallationCase("F6E5d4C3B2A1"), "f6e5d4c3b2a1");
  EXPECT_EQ(ToInstallationCase(""), "");
}

}  // namespace
}  // namespace vek::utility
