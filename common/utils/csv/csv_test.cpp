/*
 * Pins down the CSV writer and reader with tables of inputs and exact results. Separate tests
 * cover plain quoting, the export path that also defuses formulas, a round trip from writer to
 * reader, and the reader's accepted and refused texts.
 */
#include "common/utils/csv/csv.h"

#include <gtest/gtest.h>

namespace vek::utils::csv {
namespace {

// AppendField looks only at CSV syntax: "=1+2" passes unchanged because defusing belongs to the
// export path, and a trailing space, unlike a leading one, needs no quotes.
TEST(CsvTest, FieldsAreQuotedOnlyWhenTheyMustBe) {
  const struct {
    const char* in;
    const char* out;
  } fields[] = {{"plain", "plain"},
                {"a,b", "\"a,b\""},
                {"say \"hi\"", "\"say \"\"hi\"\"\""},
                {"two\nlines", "\"two\nlines\""},
                {"cr\rhere", "\"cr\rhere\""},
                {" lead", "\" lead\""},
                {"\ttab", "\"\ttab\""},
                {"trail ", "trail "},
                {"=1+2", "=1+2"},
                {"", ""}};
  for (const auto& c : fields) {
    std::string out;
    AppendField(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  std::string rec;
  AppendRecord(rec, {"a", "", "b,c"});
  EXPECT_EQ(rec, "a,,\"b,c\"\n");
}

// The expected text shows both steps at work. "\t=1" gets an apostrophe and then no longer begins
// with white space, so it stays unquoted, while "\r=1" is still quoted because a carriage return
// anywhere forces it. "-" and "-e5" have no digits before an exponent, so they do not count as
// numbers.
TEST(CsvTest, ExportsDefuseFormulaFields) {
  const struct {
    const char* in;
    const char* out;  // as the field is written
  } fields[] = {
      {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
      {"+SUM(1)", "'+SUM(1)"},
      {"-1+1", "'-1+1"},
      {"@HYPERLINK(\"http://x\")", "\"'@HYPERLINK(\"\"http://x\"\")\""},
      {"\t=1", "'\t=1"},
      {"\r=1", "\"'\r=1\""},
      {"-12.5", "-12.5"},  // numbers stay numbers
      {"+3", "+3"},
      {"-1e-05", "-1e-05"},
      {"-.5", "-.5"},
      {"-", "'-"},
      {"-e5", "'-e5"},
      {"1=1", "1=1"},
      {"a1b2c3", "a1b2c3"},
      {"", ""},
  };
  for (const auto& c : fields) {
    SCOPED_TRACE(c.in);
    std::string rec;
    AppendExportRecord(rec, {c.in});
    EXPECT_EQ(rec, std::string(c.out) + "\n");
  }
  std::string rec;
  AppendExportRecord(rec, {"A1", "=1", "x,y"});
  EXPECT_EQ(rec, "A1,'=1,\"x,y\"\n");
}

TEST(CsvTest, ReadsWhatItWrites) {
  // The values need each kind of care: doubled quotes, a comma, a line break inside a field, a
  // leading space, and empty fields in the middle and at the end.
  const std::vector<Record> records = {
      {"uid", "x", "name"},
      {"A1", "1.5", "say \"hi\", twice"},
      {"B2", "", "two\r\nlines"},
      {"C3", " lead", ""},
  };
  std::string text;
  for (const auto& r : records) AppendRecord(text, r);
  auto back = ReadAll(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, records);
}

TEST(CsvTest, ReaderCases) {
  const struct {
    std::string text;
    std::vector<Record> want;  // empty with ok false: an error
    // Rows that should parse leave this out; the first one expects success with no records for an
    // empty text.
    bool ok = true;
  } cases[] = {
      {"", {}},
      {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"a,b\n\n\r\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"a,\n,b\n", {{"a", ""}, {"", "b"}}},
      {"\"a\"\"b\",c\n", {{"a\"b", "c"}}},
      {"\"\",x\n", {{"", "x"}}},
      {"a\rb,c\n", {{"a\rb", "c"}}},
      {"\xEF\xBB\xBFuid,x\n", {{"\xEF\xBB\xBFuid", "x"}}},
      {"a,b\nc\n", {}, false},      // unequal lengths
      {"a,b\nc,d,e\n", {}, false},  // unequal lengths
      {"a\"b,c\n", {}, false},      // stray quote
      {"\"ab\"c,d\n", {}, false},   // text after the closing quote
      {"\"unterminated,d\n", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ReadAll(c.text);
    // Must be an ASSERT: the lines below read the value or the error according to c.ok, which is
    // valid only if the outcome matches.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().code, Code::kInvalidParameter);
    }
  }
}

}  // namespace
}  // namespace vek::utils::csv
