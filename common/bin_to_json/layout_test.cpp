/*
 * Parses small JSON layouts and checks which attributes and kinds a field keeps, which documents
 * are refused with kInvalidConfiguration, and that a repeated reference name in a nested table is
 * accepted.
 */
#include "common/bin_to_json/layout.h"

#include <gtest/gtest.h>

namespace vek::bin {
namespace {

TEST(ParseLayout, KeepsKindsAndValues) {
  Result<Layout> l = ParseLayout(
      R"({"Metas":[{"Path":"a","ByLen":2,"Uint":{},"Int":{},"DeDft":1,
    "Unknown":3,"Array":{"LenD":"count","Meta":{"ByLen":1,"Uint":{}}},"LenD":"bytes",
    "OneOf":{"TypeField":"t","Metas":{"1":{"Bool":{}}}}}]})");
  ASSERT_TRUE(l) << l.error().ToString();
  ASSERT_EQ(l->metas.size(), 1u);
  const FieldMeta& f = l->metas[0];
  // Four kinds sit on one field and all must be kept; "Unknown" must not make the parse fail.
  EXPECT_TRUE(f.k_uint && f.k_int && f.k_array && f.k_one_of);
  EXPECT_FALSE(f.k_bool);
  // "LenD" appears on the field and inside Array, and each must land in its own member.
  EXPECT_EQ(f.len_d, "bytes");
  EXPECT_EQ(f.array.len_d, "count");
  ASSERT_TRUE(f.de_dft);
  EXPECT_TRUE(std::holds_alternative<int64_t>(f.de_dft->storage()));
  EXPECT_TRUE(f.one_of_metas.at("1").k_bool);
}

TEST(ParseLayout, RefusesBadShapes) {
  // The last two cases are cycles: "a" refers straight to itself, then "a" reaches "b" through a
  // Struct and "b" leads back to "a".
  const char* cases[] = {
      "not json",
      R"([1])",
      R"({"Metas":{}})",
      R"({"Metas":[{"Uint":true}]})",
      R"({"Metas":[{"BiLen":"8","Uint":{}}]})",
      R"({"Metas":[{"DeN":-1,"Uint":{}}]})",
      R"({"Metas":[{"ByLen":1e30,"Uint":{}}]})",
      R"({"Metas":[{"OneOf":{"Metas":[]}}]})",
      R"({"Metas":[{"Refs":{"a":{"Ref":{"Key":"a"}}},"Ref":{"Key":"a"}}]})",
      R"({"Metas":[{"Refs":{"a":{"Struct":{"Metas":[{"Ref":{"Key":"b"}}]}},"b":{"Ref":{"Key":"a"}}},"Ref":{"Key":"a"}}]})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Result<Layout> l = ParseLayout(text);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().code, Code::kInvalidConfiguration);
  }
}

// The inner "a" is a plain Uint, so resolving the name twice ends there. A cycle check that
// compared names without their scope would refuse this layout.
TEST(ParseLayout, NestedScopeIsNotACycle) {
  // "a" names a field whose own table defines a different "a".
  Result<Layout> l = ParseLayout(
      R"({"Metas":[{"Refs":{"a":{"Refs":{"a":{"Uint":{}}},"Ref":{"Key":"a"}}},
    "Ref":{"Key":"a"}}]})");
  EXPECT_TRUE(l) << l.error().ToString();
}

}  // namespace
}  // namespace vek::bin
