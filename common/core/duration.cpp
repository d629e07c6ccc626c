/*
 * Turns text such as "1h30m" into nanoseconds by reading number and unit pairs from the front and
 * adding them up: 3600e9 + 30 * 60e9 = 5400e9. Units may come in any order and may repeat.
 */
#include "common/core/duration.h"

#include <cctype>
#include <charconv>
#include <string>

namespace vek {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto bad = [&] {
    return Errorf(Code::kInvalidConfiguration, "invalid duration \"{}\"", text);
  };
  std::string_view s = text;
  if (s.empty()) return bad();
  double total_ns = 0;
  while (!s.empty()) {
    size_t n = 0;
    while (n < s.size() &&
           (std::isdigit(static_cast<unsigned char>(s[n])) || s[n] == '.'))
      ++n;
    // Also rejects signs and spaces, since a pair must start with a digit or a dot.
    if (n == 0) return bad();
    double value = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + n, value);
    // For "1.2.3" the parse stops at the second dot, short of the end, so the text is refused.
    if (ec != std::errc() || p != s.data() + n) return bad();
    s.remove_prefix(n);
    size_t u = 0;
    while (u < s.size() && std::isalpha(static_cast<unsigned char>(s[u]))) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    double scale = 0;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else if (unit == "d")
      scale = 86400e9;
    else
      return bad();
    total_ns += value * scale;
  }
  // Keeps the cast below within int64_t, whose maximum is about 9.223e18: "106481d" passes,
  // "106482d" does not.
  if (total_ns > 9.2e18) return bad();
  return std::chrono::nanoseconds(static_cast<int64_t>(total_ns));
}

}  // namespace vek
