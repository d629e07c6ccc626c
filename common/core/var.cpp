/*
 * Converts a JSON value leniently to the number, truth value, text or list asked for. Each
 * conversion switches on the stored JSON type; numbers and booleans convert directly, while
 * strings go through the free parsing functions, so a number sent as text reads much like the
 * number itself. The integer parsers share one reader that splits off the sign and tries hex, then
 * whole digits, then a floating-point form. What cannot be read as a number becomes 0 instead of
 * an error.
 */
#include "common/core/var.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/core/trim.h"

namespace vek {
namespace {

// Splits an optional sign. Returns true for a negative sign.
bool TakeSign(std::string_view& s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    bool neg = s.front() == '-';
    s.remove_prefix(1);
    return neg;
  }
  return false;
}

// Asks for at least one character after the prefix; a bare "0x" is then tried as decimal, fails at
// the "x" and is no number.
bool IsHexPrefix(std::string_view s) {
  return s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

// True only when the digits reach the end of the text: from_chars alone would accept "12ab" as 12.
// A value too large for T fails as well.
template <typename T>
bool ParseWhole(std::string_view s, T& out, int base = 10) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

bool ParseDouble(std::string_view s, double& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Reads a text as a signed magnitude: returns false when it is no number.
bool ParseMagnitude(std::string_view text, bool& neg, uint64_t& whole,
                    double& fraction_value, bool& is_fraction) {
  std::string_view s = Trim(text);
  neg = TakeSign(s);
  is_fraction = false;
  // A text with the hex prefix is decided here: "0x1g" is no number and gets no second try as
  // decimal.
  if (IsHexPrefix(s)) return ParseWhole(s.substr(2), whole, 16);
  // Whole digits come before the double so that all 64 bits survive; 9007199254740993 would be
  // rounded as a double. Forms such as "1.5" or "1e3", and digits too large for uint64_t, fall
  // through to the double.
  if (ParseWhole(s, whole)) return true;
  double d = 0;
  // from_chars also reads "inf" and "nan", which count as no number here.
  if (ParseDouble(s, d) && std::isfinite(d)) {
    is_fraction = true;
    fraction_value = d;
    return true;
  }
  return false;
}

int64_t TruncToInt64(double d) {
  if (std::isnan(d)) return 0;
  // The literal rounds to 2^63, the first double beyond the range, so the comparison must include
  // equality. Casting an out-of-range double is undefined, hence the limits before the cast.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

uint64_t TruncToUint64(double d) {
  if (std::isnan(d)) return 0;
  // Negative values truncate as signed and then wrap: -1.5 becomes -1 and so 18446744073709551615,
  // as the integer -1 does in Uint64().
  if (d < 0) return static_cast<uint64_t>(TruncToInt64(d));
  if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(std::trunc(d));
}

}  // namespace

int64_t ParseLenientInt64(std::string_view s) {
  bool neg = false, frac = false;
  uint64_t whole = 0;
  double d = 0;
  if (!ParseMagnitude(s, neg, whole, d, frac)) return 0;
  if (frac) return TruncToInt64(neg ? -d : d);
  // Negating while still unsigned avoids signed overflow: "-9223372036854775808" has the magnitude
  // 2^63, which int64_t cannot hold as a positive value.
  return neg ? static_cast<int64_t>(0 - whole) : static_cast<int64_t>(whole);
}

uint64_t ParseLenientUint64(std::string_view s) {
  bool neg = false, frac = false;
  uint64_t whole = 0;
  double d = 0;
  if (!ParseMagnitude(s, neg, whole, d, frac)) return 0;
  if (frac) return TruncToUint64(neg ? -d : d);
  return neg ? 0 - whole : whole;
}

double ParseLenientFloat64(std::string_view text) {
  std::string_view s = Trim(text);
  std::string_view body = s;
  bool neg = TakeSign(body);
  // Hex is read as an integer first, since from_chars does not take the prefix for doubles:
  // "-0x10" gives -16.
  if (IsHexPrefix(body)) {
    uint64_t v = 0;
    if (!ParseWhole(body.substr(2), v, 16)) return 0;
    return neg ? -static_cast<double>(v) : static_cast<double>(v);
  }
  double d = 0;
  if (!ParseDouble(body, d) || !std::isfinite(d)) return 0;
  return neg ? -d : d;
}

// Only the listed words, in either case, and the empty text are false. The text is compared whole
// and untrimmed, so " 0" and "0.0" are true.
bool ParseLenientBool(std::string_view s) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return !(lower.empty() || lower == "0" || lower == "no" || lower == "off" ||
           lower == "false");
}

std::string FormatNumber(double v) {
  // Below 1e15 a whole double converts to int64_t exactly and prints as plain digits: 2.0 gives
  // "2", and -0.0 gives "0". The finite check comes first because infinity equals its own
  // truncation.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    return fmt::format("{}", static_cast<int64_t>(v));
  }
  return fmt::format("{}", v);
}

// Differs from the negation of Bool(): the text "0" is not empty although Bool() reads it as
// false, and an empty array is empty although Bool() gives true.
bool Var::IsEmpty() const {
  switch (j_.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::string:
      return j_.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return j_.empty();
    case Json::value_t::boolean:
      return !j_.get<bool>();
    case Json::value_t::number_integer:
      return j_.get<int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return j_.get<uint64_t>() == 0;
    case Json::value_t::number_float:
      return j_.get<double>() == 0;
    default:
      return false;
  }
}

int64_t Var::Int64() const {
  switch (j_.type()) {
    case Json::value_t::boolean:
      return j_.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return j_.get<int64_t>();
    case Json::value_t::number_unsigned:
      return static_cast<int64_t>(j_.get<uint64_t>());
    case Json::value_t::number_float:
      return TruncToInt64(j_.get<double>());
    case Json::value_t::string:
      return ParseLenientInt64(j_.get_ref<const std::string&>());
    // Null, arrays and objects have no number and give 0.
    default:
      return 0;
  }
}

uint64_t Var::Uint64() const {
  switch (j_.type()) {
    case Json::value_t::boolean:
      return j_.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return static_cast<uint64_t>(j_.get<int64_t>());
    case Json::value_t::number_unsigned:
      return j_.get<uint64_t>();
    case Json::value_t::number_float:
      return TruncToUint64(j_.get<double>());
    case Json::value_t::string:
      return ParseLenientUint64(j_.get_ref<const std::string&>());
    default:
      return 0;
  }
}

double Var::Float64() const {
  switch (j_.type()) {
    case Json::value_t::boolean:
      return j_.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return static_cast<double>(j_.get<int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(j_.get<uint64_t>());
    case Json::value_t::number_float:
      return j_.get<double>();
    case Json::value_t::string:
      return ParseLenientFloat64(j_.get_ref<const std::string&>());
    default:
      return 0;
  }
}

bool Var::Bool() const {
  switch (j_.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return j_.get<bool>();
    case Json::value_t::number_integer:
      return j_.get<int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return j_.get<uint64_t>() != 0;
    case Json::value_t::number_float:
      return j_.get<double>() != 0;
    case Json::value_t::string:
      return ParseLenientBool(j_.get_ref<const std::string&>());
    // Arrays and objects are true whatever they hold, even nothing.
    default:
      return true;
  }
}

std::string Var::String() const {
  switch (j_.type()) {
    case Json::value_t::null:
      return "";
    case Json::value_t::string:
      // The bare text, without the quotes and escapes that dump() would add.
      return j_.get<std::string>();
    case Json::value_t::boolean:
      return j_.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(j_.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(j_.get<uint64_t>());
    case Json::value_t::number_float:
      return FormatNumber(j_.get<double>());
    // Arrays and objects come out as compact JSON on one line.
    default:
      return j_.dump();
  }
}

std::vector<Var> Var::List() const {
  std::vector<Var> out;
  // A single value is not wrapped into a list of one: anything but an array gives an empty list.
  if (!j_.is_array()) return out;
  out.reserve(j_.size());
  for (const auto& e : j_) out.emplace_back(e);
  return out;
}

std::vector<double> Var::Float64s() const {
  std::vector<double> out;
  // Elements that are no number stay in place as 0, so positions match the array: ["1.5", "x", 2]
  // gives 1.5, 0, 2.
  for (const Var& v : List()) out.push_back(v.Float64());
  return out;
}

// No value means "not an object", which a caller can tell from an object without members. The
// result is a copy, independent of this value.
std::optional<Json> Var::Map() const {
  if (j_.is_object()) return j_;
  return std::nullopt;
}

}  // namespace vek
