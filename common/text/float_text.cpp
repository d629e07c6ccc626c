#include "common/text/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace vek::text {
namespace {

// The scientific shortest form of a double: sign, 17 digits, point, "e-324".
constexpr size_t kBufSize = 32;

// The decimal exponent of to_chars' scientific form, whose 'e' is at `e`
// ("-d.ddde+XX": from_chars takes no '+' sign).
int SciExponent(std::string_view sci, size_t e) {
  int exponent = 0;
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exponent);
  return sci[e + 1] == '-' ? -exponent : exponent;
}

template <typename T>
void Append(std::string& out, T v, FixedRange range) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[kBufSize];
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // The scientific shortest form gives the digits and the decimal exponent;
  // plain notation is built from the same digits (to_chars' own fixed form
  // prints every digit of a large integer, 123456789012345683968 instead of
  // the shortest 123456789012345680000).
  std::to_chars_result r =
      std::to_chars(buf, buf + kBufSize, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  size_t e = sci.find('e');
  const int exponent = SciExponent(sci, e);
  if (exponent < range.min_exponent || exponent >= range.max_exponent) {
    out.append(sci);
    return;
  }
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // The significant digits without the point.
  char digits[24];
  size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, n);
    return;
  }
  size_t int_digits = static_cast<size_t>(exponent) + 1;
  if (n <= int_digits) {
    out.append(digits, n);
    out.append(int_digits - n, '0');
    return;
  }
  out.append(digits, int_digits);
  out += '.';
  out.append(digits + int_digits, n - int_digits);
}

}  // namespace

void AppendFloatText(std::string& out, double v, FixedRange range) {
  Append(out, v, range);
}

void AppendFloatText(std::string& out, float v, FixedRange range) {
  Append(out, v, range);
}

std::string FloatText(double v, FixedRange range) {
  std::string out;
  Append(out, v, range);
  return out;
}

std::string FloatText(float v, FixedRange range) {
  std::string out;
  Append(out, v, range);
  return out;
}

double WidenFloat(float f) {
  if (!std::isfinite(f) || f == 0) return static_cast<double>(f);
  char buf[kBufSize];
  if (std::fabs(f) >= 16777216.0f) {
    // From 2^24 on the plain text may be the integer with every digit.
    const std::to_chars_result r = std::to_chars(buf, buf + kBufSize, f);
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    return d;
  }
  // An integer below 2^24 is its own shortest text.
  if (f == std::trunc(f)) return static_cast<double>(f);
  const std::to_chars_result r =
      std::to_chars(buf, buf + kBufSize, f, std::chars_format::scientific);
  // "-d.ddddddddde-XX": at most nine digits, read as an integer m and a
  // power of ten. With |power| <= 22 both m and 10^|power| are exact
  // doubles, so one multiplication or division rounds to the nearest double
  // of the text, as reading the text would.
  const char* p = buf;
  const bool negative = *p == '-';
  if (negative) ++p;
  uint64_t m = 0;
  int digits = 0;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p == '.') continue;
    m = m * 10 + static_cast<uint64_t>(*p - '0');
    ++digits;
  }
  const std::string_view sci(buf, r.ptr - buf);
  const int exponent = SciExponent(sci, static_cast<size_t>(p - buf));
  static constexpr double kPow10[] = {
      1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const int power = exponent - (digits - 1);
  double d = 0;
  if (power >= 0 && power <= 22) {
    d = static_cast<double>(m) * kPow10[power];
  } else if (power < 0 && power >= -22) {
    d = static_cast<double>(m) / kPow10[-power];
  } else {
    std::from_chars(buf, r.ptr, d, std::chars_format::scientific);
    return d;
  }
  return negative ? -d : d;
}

}  // namespace vek::text
