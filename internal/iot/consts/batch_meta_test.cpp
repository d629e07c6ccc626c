/*
 * Pins the exact JSON text of the batch-editing records: first that numbers given as 0 survive,
 * then, case by case, which empty values vanish and which keys stay. Comparing text instead of
 * Json values matters because nlohmann treats 0 and 0.0 as equal.
 */
#include "internal/iot/consts/batch_meta.h"

#include <gtest/gtest.h>

namespace vek::iot::consts {
namespace {

// The JSON text, which also tells 0 from 0.0.
std::string Text(const Json& j) { return j.dump(); }

TEST(BatchMetaJsonTest, GivenNumbersAreWrittenEvenWhenZero) {
  NumberMeta given{.min = 0, .max = 0.5, .precision = 0, .default_value = 0};
  // Keys appear in alphabetical order, not in the order to_json sets them; max keeps its fraction
  // while the zeros are written as integers.
  EXPECT_EQ(Text(Json(given)),
            R"({"defaultValue":0,"max":0.5,"min":0,"precision":0})");
  EXPECT_EQ(Text(Json(NumberMeta{})), "{}");
}

TEST(BatchMetaJsonTest, EmptyValuesAreLeftOut) {
  // Each row converts its record while the table is built, so the loop only compares text. Some
  // keys must stay although empty: a false defaultValue for a bool, {} as fieldMeta for an array.
  const struct {
    const char* what;
    Json got;
    const char* want;
  } cases[] = {
      {"string meta", Json(StringMeta{}), "{}"},
      {"string meta full",
       Json(StringMeta{.default_value = "x",
                       .codec = "hex",
                       .len = 6,
                       .options = {{.labels = {}, .value = 2}}}),
       R"({"codec":"hex","defaultValue":"x","len":6,"options":[{"value":2}]})"},
      {"bool meta always", Json(BoolMeta{}), R"({"defaultValue":false})"},
      {"array meta",
       Json(ArrayMeta{.field_type = "int", .field_meta = Json::object()}),
       R"({"fieldMeta":{},"fieldType":"int"})"},
      {"array meta full",
       Json(ArrayMeta{.field_type = "float",
                      .field_meta = Json(NumberMeta{.max = 1}),
                      .len = 2,
                      .max_len = 4,
                      .default_value = {1, 0.25}}),
       R"({"defaultValue":[1,0.25],"fieldMeta":{"max":1},"fieldType":"float","len":2,"maxLen":4})"},
      {"field without description",
       Json(BatchFieldMeta{.checked = true,
                           .field = {.name = "f",
                                     .value_type = "custom",
                                     .value_meta = Json(NumberMeta{})}}),
       R"({"checked":true,"name":"f","valueType":"custom"})"},
      {"group",
       Json(BatchMeta{.name = "P", .api_type = "param", .debug = true}),
       R"({"apiType":"param","debug":true,"fields":[],"labels":{},"name":"P"})"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since the rows share one assertion.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Text(c.got), c.want);
  }
}

}  // namespace
}  // namespace vek::iot::consts
