#include "common/text/float_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace vek::text {
namespace {

// The scientific shortest form of a double: sign, 17 digits, point, "e-324".
constexpr size_t kBufSize = 32;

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
  // "-d.ddde+XX": from_chars takes no '+' sign.
  size_t e = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exponent);
  if (sci[e + 1] == '-') exponent = -exponent;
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
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[64];
  std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

}  // namespace vek::text
