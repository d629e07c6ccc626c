/*
 * Looks up query result values by column name and reads them as integers or text, falling back to
 * NULL, 0 or an empty string instead of failing.
 */
#include "common/db/value.h"

namespace vek::db {

namespace {

// Gives At something lasting to refer to when there is no value.
const Value kNull{};

}  // namespace

int Rows::ColumnIndex(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return static_cast<int>(i);
  }
  return -1;
}

const Value& Rows::At(size_t row, std::string_view name) const {
  int i = ColumnIndex(name);
  if (i < 0 || row >= rows.size()) return kNull;
  return rows[row][static_cast<size_t>(i)];
}

int64_t AsInt(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  // The fraction is cut off: 2.9 gives 2.
  if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  return 0;
}

std::string AsText(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* b = std::get_if<Blob>(&v))
    return std::string(b->bytes.begin(), b->bytes.end());
  // A double ends here too and reads as empty, not as digits.
  return {};
}

}  // namespace vek::db
