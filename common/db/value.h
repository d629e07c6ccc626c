// Column values and the rows of a query result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vek::db {

struct Blob {
  std::vector<uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

// A column value: NULL, integer, real, text or blob.
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;

// The result rows of a query, in the order of `columns`.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;

  // The index of column `name`, -1 when absent.
  int ColumnIndex(std::string_view name) const;
  // The value of column `name` in row `row`; NULL when the column is absent.
  const Value& At(size_t row, std::string_view name) const;
};

// Reading helpers: NULL and other kinds read as 0 / "".
int64_t AsInt(const Value& v);
std::string AsText(const Value& v);

}  // namespace vek::db
