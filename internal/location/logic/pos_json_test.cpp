/*
 * Checks that PosJsonWriter gives the same bytes as utils::EncodeStandard and that a NaN or an
 * infinity makes it fail. The first test sends a fixed list of edge values, then pseudo-random
 * doubles from a fixed seed, through both encoders. The second puts non-finite numbers at several
 * depths, then into a list written call by call, and looks only at Ok().
 */
#include "internal/location/logic/pos_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/utils/json/encode.h"

namespace vek::location {
namespace {

std::string Written(const Json& v, bool* ok = nullptr) {
  std::string out;
  PosJsonWriter w(out);
  w.Value(v);
  if (ok) *ok = w.Ok();
  return out;
}

// Values written whole agree byte for byte with the standard encoder: the
// number forms at their edges, the escaping of strings and keys, nesting.
TEST(PosJsonWriterTest, ValuesAgreeWithTheStandardEncoder) {
  // Pairs such as 1e-5 and 1e-4 lie on either side of the switch to exponent form.
  const std::vector<Json> edges = {
      Json(),
      true,
      false,
      0,
      -0.0,
      0.0,
      1.0,
      -1.5,
      0.1,
      1e-5,
      1e-4,
      123456789012345.0,
      1234567890123456.0,
      1e21,
      1e300,
      -1e-300,
      std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::max(),
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<int64_t>::max(),
      std::numeric_limits<uint64_t>::max(),
      "",
      "plain",
      "<b>&amp;</b>",
      "quote\" back\\slash",
      "tab\tnew\nline\x01\x1f\x7f",
      "\xe2\x80\xa8sep\xe2\x80\xa9",
      "caf\xc3\xa9",
      "bad\xff",
      Json::array(),
      Json::object(),
      {{"b", 1}, {"a", {1.25, "x", nullptr}}, {"<k>", {{"z", false}}}},
      {{"caf\xc3\xa9", 1}, {"bad\xff", Json::array()}, {"", 2}},
  };
  for (const Json& v : edges) {
    // The replace handler is needed because a strict dump throws on the invalid UTF-8 of
    // "bad\xff".
    SCOPED_TRACE(v.dump(-1, ' ', false, Json::error_handler_t::replace));
    auto want = utils::EncodeStandard(v);
    ASSERT_TRUE(want);
    bool ok = false;
    EXPECT_EQ(Written(v, &ok), *want);
    EXPECT_TRUE(ok);
  }

  // Random doubles over the whole range, alone and in lists.
  std::mt19937_64 rng(33);
  Json list = Json::array();
  for (int i = 0; i < 20000; ++i) {
    double d;
    const uint64_t bits = rng();
    // Random bits, not a uniform range, reach every exponent; the few NaN and infinity patterns
    // are skipped.
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const Json v = d;
    auto want = utils::EncodeStandard(v);
    ASSERT_TRUE(want);
    ASSERT_EQ(Written(v), *want) << bits;
    // A multiple of 1/65536 below 1.53, so 32768 gives 0.5.
    list.push_back(std::ldexp(static_cast<double>(rng() % 100000), -16));
  }
  auto want = utils::EncodeStandard(list);
  ASSERT_TRUE(want);
  EXPECT_EQ(Written(list), *want);
}

TEST(PosJsonWriterTest, NonFiniteNumbersFailTheWriter) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // At the top, in a list and in an object: the failure must pass out through the recursion.
  for (const Json& v : {Json(nan), Json(-inf), Json({1, {2, inf}}),
                        Json({{"a", 1}, {"b", {{"c", nan}}}})}) {
    bool ok = true;
    Written(v, &ok);
    EXPECT_FALSE(ok) << v.dump();
  }
  std::string out;
  PosJsonWriter w(out);
  w.BeginList();
  w.Double(1);
  w.Double(nan);
  w.EndList();
  EXPECT_FALSE(w.Ok());
}

}  // namespace
}  // namespace vek::location
