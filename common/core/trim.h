// Texts without the characters that surround them.
//
// Pure functions over views: the result points into the argument and lives
// as long as the text it views. Thread-safe.
#pragma once

#include <string_view>

namespace vek {

// The white space of the C locale (what std::isspace accepts there).
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
// The blanks that separate the parts of an HTTP header value.
inline constexpr std::string_view kHeaderBlanks = " \t";

// `s` without its leading characters that are in `chars`.
constexpr std::string_view TrimLeft(std::string_view s,
                                    std::string_view chars = kWhiteSpace) {
  const size_t b = s.find_first_not_of(chars);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

// `s` without its trailing characters that are in `chars`.
constexpr std::string_view TrimRight(std::string_view s,
                                     std::string_view chars = kWhiteSpace) {
  const size_t e = s.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

// `s` without its leading and trailing characters that are in `chars`.
constexpr std::string_view Trim(std::string_view s,
                                std::string_view chars = kWhiteSpace) {
  return TrimRight(TrimLeft(s, chars), chars);
}

}  // namespace vek
