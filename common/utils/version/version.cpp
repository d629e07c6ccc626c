/*
 * Parses strict decimal numbers and packs up to four dotted parts, each read by the same parser,
 * into one integer.
 */
#include "common/utils/version/version.h"

#include <charconv>

namespace vek::utils {

uint32_t ParseUint32(std::string_view s) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return 0;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The pointer test rejects trailing characters: "1a" yields 1 but stops before the a.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

uint32_t ToIntVersion(std::string_view version) {
  uint32_t parts[4] = {0, 0, 0, 0};
  size_t start = 0;
  // start may equal the size after a trailing dot, as in "1."; the empty part then counts as 0.
  for (int i = 0; i < 4 && start <= version.size(); ++i) {
    size_t dot = version.find('.', start);
    std::string_view part = version.substr(start, dot == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : dot - start);
    parts[i] = ParseUint32(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
}

}  // namespace vek::utils
