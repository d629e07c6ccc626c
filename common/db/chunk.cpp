/*
 * Plans and runs statements over long lists without exceeding a bound-variable limit. ChunkRanges
 * takes its step from ItemsPerStatement, and ForEachChunk feeds the ranges to a callback, adding
 * up the row counts. InList goes the other way and keeps one statement, writing placeholders for a
 * short list and binding a JSON array for a longer one.
 */
#include "common/db/chunk.h"

#include <fmt/format.h>

#include <variant>

#include "common/db/schema.h"

namespace vek::db {

namespace {

enum class ListKind { kInteger, kText };

// The first value sets the kind and the others must match it. The list must not be empty, because
// front() is read; InList returns earlier for that case. A leading NULL, real or blob counts as
// not text and then fails the integer test.
ListKind KindOf(std::string_view column, const std::vector<Value>& values) {
  const bool text = std::holds_alternative<std::string>(values.front());
  for (const Value& v : values) {
    const bool ok = text ? std::holds_alternative<std::string>(v)
                         : std::holds_alternative<int64_t>(v);
    if (!ok) {
      Panicf(
          "the list of {} mixes kinds or holds a value that is neither an "
          "integer nor a text",
          column);
    }
  }
  return text ? ListKind::kText : ListKind::kInteger;
}

// A JSON array of the values: integers as numbers, texts as the hexadecimal
// of their bytes, which any byte (NUL, invalid UTF-8) survives unchanged.
std::string JsonArray(const std::vector<Value>& values, ListKind kind) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (const Value& v : values) {
    if (out.size() > 1) out += ',';
    if (kind == ListKind::kInteger) {
      out += std::to_string(std::get<int64_t>(v));
      continue;
    }
    out += '"';
    // The byte must be unsigned: 0xff then splits into 15 and 15 and gives "ff", while a negative
    // char would index outside kHex. A text of a, NUL, b becomes "610062".
    for (unsigned char c : std::get<std::string>(v)) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

size_t ItemsPerStatement(size_t per_item, size_t fixed, size_t limit) {
  // The order matters: fixed is compared with limit first, so limit - fixed cannot wrap around
  // below zero.
  if (per_item == 0 || fixed >= limit || per_item > limit - fixed) {
    Panicf("{} variables an item beside {} fixed ones cannot fit {}", per_item,
           fixed, limit);
  }
  return (limit - fixed) / per_item;
}

std::vector<ChunkRange> ChunkRanges(size_t count, size_t per_item, size_t fixed,
                                    size_t limit) {
  const size_t step = ItemsPerStatement(per_item, fixed, limit);
  std::vector<ChunkRange> out;
  // Rounds the division up: 7 items in steps of 6 reserve (7 + 5) / 6 = 2 ranges, and 0 items
  // reserve none.
  out.reserve((count + step - 1) / step);
  for (size_t begin = 0; begin < count; begin += step) {
    out.push_back({begin, std::min(count, begin + step)});
  }
  return out;
}

Result<int64_t> ForEachChunk(Connection& conn, const Context& ctx,
                             const std::vector<ChunkRange>& ranges,
                             const ChunkFn& fn) {
  int64_t changed = 0;
  auto run = [&](const Context& c) -> Status {
    for (const ChunkRange& r : ranges) {
      ASSIGN_OR_RETURN(int64_t n, fn(c, r));
      changed += n;
    }
    return OkStatus();
  };
  // A single range needs no transaction for atomicity between ranges. With several, run gets the
  // context made by Transaction, and fn must use that one: a statement on the outer context from
  // the same thread would panic in LockFor.
  if (ranges.size() <= 1) {
    RETURN_IF_ERROR(run(ctx));
  } else {
    RETURN_IF_ERROR(conn.Transaction(ctx, run));
  }
  return changed;
}

Condition InList(std::string_view column, std::vector<Value> values) {
  if (values.empty()) return {"0", {}};
  const ListKind kind = KindOf(column, values);
  const std::string col = QuoteIdent(column);
  if (values.size() <= kInlineListMax) {
    std::string sql = col + " IN (";
    for (size_t i = 0; i < values.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
    return {std::move(sql), std::move(values)};
  }
  // The subquery is not correlated: SQLite evaluates it once into a
  // temporary index, and the column's own index still serves the look-ups.
  const char* item =
      kind == ListKind::kText ? "CAST(unhex(\"value\") AS TEXT)" : "\"value\"";
  // unhex yields a blob, and SQLite never finds a blob equal to a text, so the cast is what lets
  // the decoded values match.
  return {fmt::format("{} IN (SELECT {} FROM json_each(?))", col, item),
          {JsonArray(values, kind)}};
}

}  // namespace vek::db
