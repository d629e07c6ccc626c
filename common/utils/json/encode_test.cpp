/*
 * Pins the exact text that the JSON encoders produce, using tables of an input and the bytes
 * expected for it. The standard form goes through the encoder that returns a Result and through
 * those that throw, so both ways of reporting a failure are held to the same rules. ToJson and
 * IsNil are checked for the difference between a null pointer and a JSON null. The canonical form
 * has its own table, where unlike inputs such as 0.0 and -0.0 must give equal bytes.
 */
#include "common/utils/json/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "common/text/float_text.h"

namespace vek::utils {
namespace {

// In the invalid UTF-8 row the literals are split after \xFF because a hex escape takes every hex
// digit that follows it, and "b" is one: joined, they would form a single out-of-range escape.
TEST(EncodeTest, StandardForm) {
  const struct {
    const char* name;
    Json in;
    std::string want;
  } cases[] = {
      {"html", Json("<a&b>"), R"("\u003ca\u0026b\u003e")"},
      {"sorted keys", Json{{"b", 1}, {"a", Json{{"z", 1}, {"y", 2}}}},
       R"({"a":{"y":2,"z":1},"b":1})"},
      {"line separators", Json("x\xE2\x80\xA8y\xE2\x80\xA9"),
       R"("x\u2028y\u2029")"},
      {"invalid utf8",
       Json(std::string("a\xFF"
                        "b")),
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"html in key", Json{{"<k>", "v"}}, R"({"\u003ck\u003e":"v"})"},
      {"null", Json(), "null"},
      {"control", Json("a\nb\x01"), R"("a\nb\u0001")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = EncodeStandard(c.in);
    // Ends the test on a failure, because the next line reads the value out of the Result.
    ASSERT_TRUE(r) << r.error().ToString();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(JsonMustEncodeString(c.in), c.want);
  }
}

TEST(EncodeTest, NonFiniteIsAFailure) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // The bad number sits in a list inside an object, so a check of the top-level value alone
    // would miss it.
    Json j{{"a", Json::array({1, d})}};
    Result<std::string> r = EncodeStandard(j);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::kInvalidParameter);
    EXPECT_THROW(JsonMustEncodeString(j), PanicError);
    EXPECT_THROW(JsonFastestMustEncode(j), PanicError);
  }
  std::vector<uint8_t> bytes = JsonFastestMustEncode(Json{{"a", "<"}});
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), R"({"a":"\u003c"})");
}

TEST(ToJsonTest, NullVersusNoValue) {
  const Json* null_map = nullptr;
  std::shared_ptr<Json> null_shared;
  Json empty_map = Json::object();
  EXPECT_TRUE(IsNil(null_map));
  EXPECT_TRUE(IsNil(null_shared));
  EXPECT_FALSE(IsNil(&empty_map));
  EXPECT_FALSE(IsNil(empty_map));
  // IsNil decides by type first: 0 is an int and not a pointer, so it counts as a value.
  EXPECT_FALSE(IsNil(0));
  EXPECT_FALSE(IsNil(Json()));

  EXPECT_EQ(ToJson(null_map), "");
  EXPECT_EQ(ToJson(null_shared), "");
  EXPECT_EQ(ToJson(Json()), "null");
  EXPECT_EQ(ToJson(Var()), "null");
  EXPECT_EQ(ToJson(&empty_map), "{}");
  EXPECT_EQ(ToJson(std::map<std::string, int>{{"b", 2}, {"a", 1}}),
            R"({"a":1,"b":2})");
  // The pointer is followed and the value behind it encoded, so the result is that of ToJson on
  // the Json itself.
  EXPECT_EQ(ToJson(std::make_shared<Json>("&")), R"("\u0026")");
}

TEST(ToJsonTest, FailureLogsWarnLineAndGivesEmpty) {
  // Capturing has to start before the call, since the warning is expected on stdout while ToJson
  // runs.
  testing::internal::CaptureStdout();
  std::string got = ToJson(Json{{"x", std::nan("")}});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, "");
  EXPECT_NE(out.find("\tWARN\t"), std::string::npos) << out;
  // The logged value shows the NaN as null, the way nlohmann's dump writes it, although the
  // encoding itself gives no text.
  EXPECT_NE(
      out.find(
          "\ttoJson error, name {\"x\":null}, err json: unsupported value"),
      std::string::npos)
      << out;
}

}  // namespace
}  // namespace vek::utils

namespace vek::utils {
namespace {

// The number rows sit around the switch to exponents: 0.000001 stays plain and 1e-7 does not,
// 123456789012345680000 stays plain and 1e21 does not. A null inside a document is written out,
// while a null document gives the empty text.
TEST(EncodeCanonicalTest, EqualContentGivesEqualBytes) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    Json in;
    std::string want;
  } cases[] = {
      {"negative zero", Json{{"a", -0.0}}, R"({"a":0})"},
      {"zero", Json{{"a", 0.0}}, R"({"a":0})"},
      {"integral float", Json{{"a", 1.0}}, R"({"a":1})"},
      {"integer", Json{{"a", 1}}, R"({"a":1})"},
      {"key order",
       Json::parse(R"({"b":{"y":1,"x":[2,{"d":1,"c":0}]},"a":true})"),
       R"({"a":true,"b":{"x":[2,{"c":0,"d":1}],"y":1}})"},
      {"small", Json{{"a", 1e-7}}, R"({"a":1e-07})"},
      {"plain small", Json{{"a", 0.000001}}, R"({"a":0.000001})"},
      {"large", Json{{"a", 1e21}}, R"({"a":1e+21})"},
      {"large plain", Json{{"a", 123456789012345680000.0}},
       R"({"a":123456789012345680000})"},
      {"negative", Json{{"a", -2.5}}, R"({"a":-2.5})"},
      {"unsigned", Json{{"a", uint64_t{18446744073709551615u}}},
       R"({"a":18446744073709551615})"},
      {"widened float", Json{{"a", text::WidenFloat(0.1f)}}, R"({"a":0.1})"},
      {"html", Json{{"<k>", "a<&>b"}},
       R"({"\u003ck\u003e":"a\u003c\u0026\u003eb"})"},
      {"null member", Json{{"a", nullptr}}, R"({"a":null})"},
      {"empty object", Json::object(), "{}"},
      {"absent", Json(), ""},
      {"infinity", Json{{"a", Json::array({1, inf})}}, ""},
      {"nan", Json{{"a", std::nan("")}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeCanonical(c.in), c.want);
  }
  // Without the widening, a float keeps its binary tail.
  EXPECT_NE(EncodeCanonical(Json{{"a", static_cast<double>(0.1f)}}),
            R"({"a":0.1})");
}

}  // namespace
}  // namespace vek::utils
