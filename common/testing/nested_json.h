// Deeply nested JSON texts for the tests of the nesting limit. For tests only.
#pragma once

#include <string>

namespace vek::testing {

enum class Nesting { kArrays, kObjects, kMixed };

// `depth` open containers around `inner`: "[[1]]", {"k":{"k":1}}, or arrays
// and objects in turn starting with an array.
inline std::string NestedJson(int depth, Nesting shape,
                              const std::string& inner = "1") {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    bool array =
        shape == Nesting::kArrays || (shape == Nesting::kMixed && i % 2 == 0);
    open += array ? "[" : R"({"k":)";
    close += array ? ']' : '}';
  }
  return open + inner + std::string(close.rbegin(), close.rend());
}

}  // namespace vek::testing
