// The default text form of a value, used where a log line or a message shows
// a value as it is rather than as JSON:
//   lists   [5 9]            (items separated by one space, no quotes)
//   maps    map[k:v k2:v2]   (entries ordered by key)
//   texts   as they are, without quotes
//   numbers integers in decimal, floats in their shortest text (plain
//           digits for 1e-4 <= |x| < 1e21, else "1e-05", "1.5e+21"), NaN and
//           infinities as "NaN", "+Inf", "-Inf"
//   truth   true / false
//   none    <nil> (JSON null, a null pointer, an empty optional)
// JSON values (Json, Var) and plain C++ values (numbers, texts, ranges,
// associative containers, optionals, pointers) nest freely: a list of maps
// reads [map[a:1] map[b:2]].
//
// Pure functions, thread-safe.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/core/var.h"
#include "common/text/float_text.h"

namespace vek::text {

// The notation of floats in the default text form.
inline constexpr FixedRange kValueTextRange = kGeneralRange;

void AppendValueText(std::string& out, const Json& v);
void AppendValueText(std::string& out, const Var& v);
void AppendValueText(std::string& out, std::string_view s);
void AppendValueText(std::string& out, const std::string& s);
void AppendValueText(std::string& out, const char* s);
void AppendValueText(std::string& out, bool b);
void AppendValueText(std::string& out, double v);
// A float is shown with its own shortest digits (0.1f reads "0.1").
void AppendValueText(std::string& out, float v);
void AppendValueText(std::string& out, std::nullptr_t);

namespace detail {
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

template <typename T>
concept MapLike = std::ranges::input_range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <typename T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;
}  // namespace detail

template <typename T>
requires std::integral<T> &&(!std::same_as<T, bool>)&&(
    !std::same_as<T, char>)void AppendValueText(std::string& out, T v) {
  if constexpr (std::is_signed_v<T>) {
    detail::AppendInt(out, static_cast<int64_t>(v));
  } else {
    detail::AppendUint(out, static_cast<uint64_t>(v));
  }
}

template <typename T>
void AppendValueText(std::string& out, const std::optional<T>& v);
template <typename T>
void AppendValueText(std::string& out, const std::shared_ptr<T>& v);
template <typename T>
void AppendValueText(std::string& out, const std::unique_ptr<T>& v);
template <detail::MapLike T>
void AppendValueText(std::string& out, const T& m);
template <std::ranges::input_range T>
requires(!detail::MapLike<T>) &&
    (!detail::TextLike<T>)&&(!std::same_as<T, Json>)void AppendValueText(
        std::string& out, const T& r);

template <typename T>
void AppendValueText(std::string& out, const std::optional<T>& v) {
  if (v) {
    AppendValueText(out, *v);
  } else {
    out += "<nil>";
  }
}

template <typename T>
void AppendValueText(std::string& out, const std::shared_ptr<T>& v) {
  if (v) {
    AppendValueText(out, *v);
  } else {
    out += "<nil>";
  }
}

template <typename T>
void AppendValueText(std::string& out, const std::unique_ptr<T>& v) {
  if (v) {
    AppendValueText(out, *v);
  } else {
    out += "<nil>";
  }
}

// Entries ordered by key whatever the container's own order, so that an
// unordered map reads the same every time.
template <detail::MapLike T>
void AppendValueText(std::string& out, const T& m) {
  std::vector<const typename T::value_type*> entries;
  for (const auto& e : m) entries.push_back(&e);
  std::stable_sort(entries.begin(), entries.end(),
                   [](auto* a, auto* b) { return a->first < b->first; });
  out += "map[";
  bool first = true;
  for (const auto* e : entries) {
    if (!first) out += ' ';
    first = false;
    AppendValueText(out, e->first);
    out += ':';
    AppendValueText(out, e->second);
  }
  out += ']';
}

template <std::ranges::input_range T>
requires(!detail::MapLike<T>) &&
    (!detail::TextLike<T>)&&(!std::same_as<T, Json>)void AppendValueText(
        std::string& out, const T& r) {
  out += '[';
  bool first = true;
  for (const auto& e : r) {
    if (!first) out += ' ';
    first = false;
    AppendValueText(out, e);
  }
  out += ']';
}

// The default text form of `v`.
template <typename T>
std::string ValueText(const T& v) {
  std::string out;
  AppendValueText(out, v);
  return out;
}

}  // namespace vek::text
