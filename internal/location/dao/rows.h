// Helpers shared by the location DAOs: the "?" list of an IN condition and the
// chunks that keep a statement within SQLite's bound-variable limit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "common/db/value.h"
#include "common/db/write.h"

namespace vek::location::dao {

// "?,?,...,?" with `n` placeholders (n > 0).
inline std::string Placeholders(size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ",?";
  return s;
}

// The values of `items` split into chunks of at most `room` bound values.
template <typename T>
std::vector<std::vector<db::Value>> Chunks(
    const std::vector<T>& items, size_t room = db::kMaxBoundVariables - 8) {
  std::vector<std::vector<db::Value>> out;
  for (size_t i = 0; i < items.size(); i += room) {
    std::vector<db::Value> chunk;
    const size_t end = std::min(items.size(), i + room);
    for (size_t k = i; k < end; ++k) {
      if constexpr (std::is_integral_v<T>) {
        chunk.emplace_back(static_cast<int64_t>(items[k]));
      } else {
        chunk.emplace_back(items[k]);
      }
    }
    out.push_back(std::move(chunk));
  }
  return out;
}

}  // namespace vek::location::dao
