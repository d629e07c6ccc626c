/*
 * Checks the float texts against fixed expectations and against the standard library's own
 * conversions. Tables pin the notation at the range limits, while random bit patterns test
 * widening and reading back over magnitudes that no table would cover. The generators have fixed
 * seeds, so a failing value comes up again on the next run.
 */
#include "common/text/float_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace vek::text {
namespace {

// The limits are tested from both sides: with {-4, 6}, 123456 has exponent 5 and stays plain,
// while 1234567 has exponent 6 and turns scientific.
TEST(FloatTextTest, JsonAndGeneralRanges) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    FixedRange range;
    const char* want;
  } cases[] = {
      {0.0, kJsonRange, "0"},
      {-0.0, kJsonRange, "-0"},
      {1.0, kJsonRange, "1"},
      {-2.0, kJsonRange, "-2"},
      {1.5, kJsonRange, "1.5"},
      {0.1, kJsonRange, "0.1"},
      {1e-6, kJsonRange, "0.000001"},
      {1e-7, kJsonRange, "1e-07"},
      {-1.25e-7, kJsonRange, "-1.25e-07"},
      {1e20, kJsonRange, "100000000000000000000"},
      {1e21, kJsonRange, "1e+21"},
      {123456789012345680000.0, kJsonRange, "123456789012345680000"},
      {1e100, kJsonRange, "1e+100"},
      {5e-324, kJsonRange, "5e-324"},
      {1e-5, kGeneralRange, "1e-05"},
      {1e-4, kGeneralRange, "0.0001"},
      {1234567.0, FixedRange{-4, 6}, "1.234567e+06"},
      {123456.0, FixedRange{-4, 6}, "123456"},
      {std::nan(""), kJsonRange, "NaN"},
      {inf, kJsonRange, "+Inf"},
      {-inf, kJsonRange, "-Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FloatText(c.v, c.range), c.want);
    // Starts with text in the string to show that appending keeps what is there.
    std::string out = "x=";
    AppendFloatText(out, c.v, c.range);
    EXPECT_EQ(out, std::string("x=") + c.want);
  }
}

TEST(FloatTextTest, SinglePrecisionIsShortestAtItsWidth) {
  EXPECT_EQ(FloatText(0.1f, kJsonRange), "0.1");
  EXPECT_EQ(FloatText(16777216.0f, kJsonRange), "16777216");
  EXPECT_EQ(FloatText(1e-7f, kJsonRange), "1e-07");
  EXPECT_EQ(FloatText(3.4028235e38f, kJsonRange), "3.4028235e+38");
  // A plain cast of 0.1f would give a double slightly above 0.1 and fail here.
  EXPECT_EQ(WidenFloat(0.1f), 0.1);
  EXPECT_EQ(FloatText(WidenFloat(0.1f), kJsonRange), "0.1");
  EXPECT_EQ(WidenFloat(-2.5f), -2.5);
  EXPECT_TRUE(std::isinf(WidenFloat(std::numeric_limits<float>::infinity())));
}

// The widened value is the double that the float's shortest text reads as,
// for every kind of float: integers, the fast decimal range, tiny and huge
// magnitudes and subnormals.
TEST(FloatTextTest, WidenFloatReadsTheShortestText) {
  // The slow but direct definition of the result: write the float's shortest text, then parse it
  // as a double.
  auto reference = [](float f) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    return d;
  };
  std::vector<float> cases = {
      0.1f,          -0.1f,     1.0f,       -740.0f,         16777215.0f,
      16777216.0f,   3e10f,     1e-7f,      1.17549435e-38f, 1e-45f,
      3.4028235e38f, -2.5e-30f, 123456.789f};
  std::mt19937 rng(11);
  for (int i = 0; i < 200000; ++i) {
    uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    // Random bits also form NaN, which never equals itself and would fail the comparison below.
    if (std::isfinite(f)) cases.push_back(f);
  }
  for (int i = 0; i < 50000; ++i) {  // the range real measurements take
    cases.push_back(std::uniform_real_distribution<float>(-1e4f, 1e4f)(rng));
  }
  for (float f : cases) {
    ASSERT_EQ(WidenFloat(f), reference(f)) << f;
  }
  // Needs its own check, because -0.0 == 0.0 holds and the loop above could not notice a lost
  // sign.
  EXPECT_TRUE(std::signbit(WidenFloat(-0.0f)));
}

// Every text reads back to the value it was written from, in both ranges.
TEST(FloatTextTest, RoundTripsRandomValues) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    // The wide third range forces plain notation with long runs of zeros: 1e-200 becomes "0.", 199
    // zeros and "1".
    for (FixedRange range :
         {kJsonRange, kGeneralRange, FixedRange{-300, 300}}) {
      std::string s = FloatText(v, range);
      double back = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), back);
      // Parsing must consume the whole text; otherwise a correct number followed by stray
      // characters would pass.
      ASSERT_EQ(r.ptr, s.data() + s.size()) << s;
      ASSERT_EQ(back, v) << s;
    }
  }
}

}  // namespace
}  // namespace vek::text
