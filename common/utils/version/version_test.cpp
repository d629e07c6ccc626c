/*
 * Runs both parsers over tables of input and expected value, with the input as the trace so that a
 * failing row can be identified.
 */
#include "common/utils/version/version.h"

#include <gtest/gtest.h>

namespace vek::utils {
namespace {

TEST(VersionTest, ParseUint32AndVersions) {
  const struct {
    const char* in;
    uint32_t want;
  } uints[] = {{"0", 0},          {"42", 42}, {"4294967295", 4294967295u},
               {"4294967296", 0}, {"", 0},    {"+1", 0},
               {"-1", 0},         {"1a", 0},  {" 1", 0},
               {"007", 7}};
  // 4294967295 is the largest uint32_t, and one more must give 0 and not wrap.
  for (const auto& c : uints) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseUint32(c.in), c.want);
  }
  const struct {
    const char* in;
    uint32_t want;
  } versions[] = {{"1.2.3.4", 0x01020304},
                  {"1", 0x01000000},
                  {"", 0},
                  {"1.2.x.3", 0x01020003},
                  {"1.2.3", 0x01020300},
                  {"1.2.3.4.5", 0x01020304},
                  {"0.256.0.1", 0x01000001},
                  {"1..3", 0x01000300}};
  for (const auto& c : versions) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToIntVersion(c.in), c.want);
  }
}

}  // namespace
}  // namespace vek::utils
