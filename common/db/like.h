// LIKE patterns built from a value (a search text typed by a user, a name
// prefix): the value is always bound, and its '%', '_' and '\' are escaped so
// that they match themselves. Every LIKE on such a pattern must carry
// `ESCAPE '\'`; LikeCondition writes both. SQLite's LIKE ignores the case of
// ASCII letters.
//
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vek::db {

// The escape clause that every pattern of this file needs.
inline constexpr std::string_view kLikeEscape = "ESCAPE '\\'";

// `s` with '%', '_' and '\' preceded by '\'.
std::string EscapeLike(std::string_view s);

// Patterns matching texts that start with, end with or contain `s`. A value
// holding a NUL gives kNoMatchPattern: SQLite's LIKE ends a pattern at its
// first NUL, which would widen it ("\0" alone would match every empty name,
// "%\0" every text), and it cannot see a NUL inside a stored text either.
std::string LikePrefix(std::string_view s);
std::string LikeSuffix(std::string_view s);
std::string LikeContains(std::string_view s);

// A pattern that matches no text: a lone escape character.
inline constexpr std::string_view kNoMatchPattern = "\\";

// `"column" LIKE ? ESCAPE '\'`, for a pattern made above. `column` is a name
// from code, quoted here.
std::string LikeCondition(std::string_view column);

}  // namespace vek::db
