/*
 * Turns a search value into a LIKE pattern to be bound, and writes the condition that goes with
 * it. The pattern builders refuse a NUL first, then escape the value, and add their own '%' last
 * so that it stays a wildcard.
 */
#include "common/db/like.h"

#include "common/db/schema.h"

namespace vek::db {

std::string EscapeLike(std::string_view s) {
  std::string out;
  // The four spare bytes are only a guess at the escapes needed; more of them just make the string
  // grow.
  out.reserve(s.size() + 4);
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

namespace {

bool HasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

}  // namespace

std::string LikePrefix(std::string_view s) {
  if (HasNul(s)) return std::string(kNoMatchPattern);
  return EscapeLike(s) + "%";
}

std::string LikeSuffix(std::string_view s) {
  if (HasNul(s)) return std::string(kNoMatchPattern);
  return "%" + EscapeLike(s);
}

std::string LikeContains(std::string_view s) {
  if (HasNul(s)) return std::string(kNoMatchPattern);
  return "%" + EscapeLike(s) + "%";
}

std::string LikeCondition(std::string_view column) {
  std::string out = QuoteIdent(column);
  out += " LIKE ? ";
  out += kLikeEscape;
  return out;
}

}  // namespace vek::db
