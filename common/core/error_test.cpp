/*
 * Checks the code table, the default texts of Error, and the macros that pass errors up or map
 * them to another code. Half fails on odd numbers and serves as the fallible call; Quarter,
 * CheckEven and QuarterAs wrap it in the macros, so the input decides which step fails.
 */
#include "common/core/error.h"

#include <gtest/gtest.h>

namespace vek {
namespace {

TEST(ErrorTest, CodeTable) {
  const struct {
    Code code;
    int number;
    const char* text;
  } cases[] = {
      {Code::kOk, 0, "OK"},
      {Code::kInternalError, 50, "Internal Error"},
      {Code::kDbOperationError, 52, "Database Operation Error"},
      {Code::kNotAuthorized, 61, "Not Authorized"},
      {Code::kUnknown, 64, "Unknown Error"},
      {Code::kNotFound, 65, "Not Found"},
      {Code::kInvalidRequest, 66, "Invalid Request"},
      {Code::kInternalPanic, 68, "Internal Panic"},
      {Code::kBusinessValidationFailed, 300, "Business Validation Failed"},
      {Code::kOperationTimeout, 1002, "Operation Timeout"},
      {Code::kPreconditionFailed, 1003, "Precondition Failed"},
      {Code::kTokenExpired, 10001, "Token Expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(static_cast<int>(c.code), c.number);
    EXPECT_EQ(CodeText(c.code), c.text);
    EXPECT_TRUE(IsKnownCode(c.number));
  }
  // 67 is a gap in the table between 66 and 68, so a plain range check would wrongly accept it.
  EXPECT_FALSE(IsKnownCode(67));
  EXPECT_FALSE(IsKnownCode(1));
}

TEST(ErrorTest, MessageDefaultsToCodeTextAndCauseStaysApart) {
  Error e(Code::kNotFound);
  EXPECT_EQ(e.message, "Not Found");
  Error f(Code::kNotFound, "map 3 not found", "sqlite: no row");
  EXPECT_EQ(f.message, "map 3 not found");
  EXPECT_EQ(f.ToString(), "map 3 not found: sqlite: no row");
  EXPECT_EQ(Errorf(Code::kInvalidParameter, "bad {}", 7).message, "bad 7");
}

Result<int> Half(int v) {
  if (v % 2) return Errorf(Code::kInvalidParameter, "{} is odd", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  // The macro expands to several statements and declares a temporary named after the source line,
  // so two uses need separate lines and neither can be the body of an if without braces.
  ASSIGN_OR_RETURN(int h, Half(v));
  ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Status CheckEven(int v) {
  // Only the error matters here; the halved value is dropped.
  RETURN_IF_ERROR(Half(v));
  return OkStatus();
}

TEST(ErrorTest, PropagationMacros) {
  EXPECT_EQ(*Quarter(8), 2);
  // Half(6) gives 3 and the second Half fails on it, so the message names 3 and not 6.
  auto r = Quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kInvalidParameter);
  EXPECT_EQ(r.error().message, "3 is odd");
  EXPECT_TRUE(CheckEven(4));
  EXPECT_EQ(CheckEven(5).error().code, Code::kInvalidParameter);
}

Result<int> QuarterAs(int v, MappedText text) {
  ASSIGN_OR_RETURN_AS(int h, Half(v), Code::kInternalError, text);
  // No text choice is passed, so a failure of this second step wraps with the code's own text
  // whatever `text` says.
  RETURN_IF_ERROR_AS(Half(h), Code::kUnknown);
  return h / 2;
}

TEST(ErrorTest, MappedErrorsWrapOrKeepTheText) {
  const Error inner(Code::kDbOperationError, "database is busy",
                    "sqlite: locked");
  // The same inner error goes through each mapping. Wrapping joins its message and cause into the
  // new cause, while kKeepText carries the two over separately.
  const struct {
    Error mapped;
    Code code;
    const char* message;
    const char* cause;
  } cases[] = {
      {InternalError(inner), Code::kInternalError, "Internal Error",
       "database is busy: sqlite: locked"},
      {ErrorAs(Code::kUnknown, inner), Code::kUnknown, "Unknown Error",
       "database is busy: sqlite: locked"},
      {ErrorAs(Code::kInternalError, inner, MappedText::kKeepText),
       Code::kInternalError, "database is busy", "sqlite: locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.mapped.code, c.code);
    EXPECT_EQ(c.mapped.message, c.message);
    EXPECT_EQ(c.mapped.cause, c.cause);
  }

  EXPECT_EQ(*QuarterAs(8, MappedText::kCodeText), 2);
  auto first = QuarterAs(3, MappedText::kKeepText);
  ASSERT_FALSE(first);
  // The inner error has no cause, so keeping its text leaves the cause empty; the wrapped form
  // below moves "3 is odd" into the cause instead.
  EXPECT_EQ(first.error(), Error(Code::kInternalError, "3 is odd"));
  auto wrapped = QuarterAs(3, MappedText::kCodeText);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error(), Error(Code::kInternalError, "", "3 is odd"));
  auto second = QuarterAs(6, MappedText::kKeepText);
  ASSERT_FALSE(second);
  // 6 passes the first step as 3 and fails in the second, so the code is kUnknown and the text is
  // wrapped despite kKeepText.
  EXPECT_EQ(second.error(), Error(Code::kUnknown, "", "3 is odd"));
}

TEST(ErrorTest, MustValuePanics) {
  EXPECT_EQ(MustValue(Half(4)), 2);
  EXPECT_THROW(MustValue(Half(3)), PanicError);
}

}  // namespace
}  // namespace vek
