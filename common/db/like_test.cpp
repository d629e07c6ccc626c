/*
 * Checks the patterns twice: first as exact text, then by running them in SQLite over a small set
 * of names. The second part matters because a pattern can look right and still match too much once
 * the ESCAPE clause and the case rule apply.
 */
#include "common/db/like.h"

#include <gtest/gtest.h>

#include <set>

#include "common/db/connection.h"
#include "common/testing/schema_db.h"

namespace vek::db {
namespace {

TEST(LikeTest, EscapesWildcardsAndTheEscapeCharacter) {
  EXPECT_EQ(EscapeLike("50%_a\\b"), "50\\%\\_a\\\\b");
  EXPECT_EQ(EscapeLike(""), "");
  EXPECT_EQ(LikePrefix("a_"), "a\\_%");
  EXPECT_EQ(LikeSuffix("%"), "%\\%");
  EXPECT_EQ(LikeContains("x"), "%x%");
  EXPECT_EQ(LikeCondition("name"), "\"name\" LIKE ? ESCAPE '\\'");
}

// The patterns run against SQLite: special characters match only themselves,
// ASCII case is ignored.
TEST(LikeTest, MatchesLiterallyInTheDatabase) {
  ::vek::testing::SchemaDb db;
  const auto& c = db.conn();
  Context ctx;
  ASSERT_TRUE(c->Exec(ctx, "CREATE TABLE t (name text)"));
  // The names come in near pairs: "500" would match an unescaped "50%", and "axb" an unescaped
  // "a_". The empty name is there to catch a NUL pattern that is cut down to nothing.
  for (const char* n : {"50%", "50% off", "500", "a_b", "axb", "back\\slash",
                        "backslash", "Anchor", "tag 50%", ""}) {
    ASSERT_TRUE(c->Exec(ctx, "INSERT INTO t VALUES (?)", {std::string(n)}));
  }
  const struct {
    std::string pattern;
    std::set<std::string> want;
  } cases[] = {
      {LikePrefix("50%"), {"50%", "50% off"}},
      {LikePrefix("50"), {"50%", "50% off", "500"}},
      {LikePrefix("a_"), {"a_b"}},
      {LikePrefix("back\\"), {"back\\slash"}},
      {LikePrefix("anch"), {"Anchor"}},
      {LikeSuffix("50%"), {"50%", "tag 50%"}},
      {LikeContains("%"), {"50%", "50% off", "tag 50%"}},
      {LikePrefix(""),
       {"50%", "50% off", "500", "a_b", "axb", "back\\slash", "backslash",
        "Anchor", "tag 50%", ""}},
      // A NUL would end the pattern early: "" alone, or "%" (every text).
      {LikePrefix(std::string("\0", 1)), {}},
      {LikePrefix(std::string("50\0x", 4)), {}},
      {LikeSuffix(std::string("\0", 1)), {}},
      {LikeContains(std::string("\0", 1)), {}},
  };
  // The NUL cases pass an explicit length; without it the string would be empty, and its prefix
  // pattern would match all ten names.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.pattern);
    auto rows = c->Query(
        ctx, "SELECT name FROM t WHERE " + LikeCondition("name"), {tc.pattern});
    ASSERT_TRUE(rows) << rows.error().ToString();
    std::set<std::string> got;
    // The query has no ORDER BY, so the names are compared as a set.
    for (const auto& r : rows->rows) got.insert(AsText(r[0]));
    EXPECT_EQ(got, tc.want);
  }
}

}  // namespace
}  // namespace vek::db
