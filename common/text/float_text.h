// Floating-point numbers as the shortest decimal text that reads back to the
// same value at the number's own width (64 or 32 bits).
//
// The notation depends on the decimal exponent e of that shortest form
// (x = d.ddd x 10^e): plain digits without exponent for 0 and for
// range.min_exponent <= e < range.max_exponent, otherwise digits, "e", the
// exponent's sign and at least two exponent digits ("1e-07", "1.5e+21").
// Integral values in plain notation carry no ".0" ("2", "100000").
//
// Negative zero keeps its sign ("-0"); callers that want "0" test for zero.
// NaN and the infinities are written "NaN", "+Inf" and "-Inf".
//
// Pure functions, thread-safe; the Append forms allocate only when `out`
// grows.
#pragma once

#include <string>

namespace vek::text {

// Decimal exponents written in plain notation: [min_exponent, max_exponent).
struct FixedRange {
  int min_exponent;
  int max_exponent;
};

// JSON documents compared as text: plain for 1e-6 <= |x| < 1e21.
inline constexpr FixedRange kJsonRange{-6, 21};
// General number text: plain for 1e-4 <= |x| < 1e21.
inline constexpr FixedRange kGeneralRange{-4, 21};

std::string FloatText(double v, FixedRange range);
std::string FloatText(float v, FixedRange range);
void AppendFloatText(std::string& out, double v, FixedRange range);
void AppendFloatText(std::string& out, float v, FixedRange range);

// The double that the shortest text of `f` reads as: 0.1f gives 0.1, not
// 0.100000001490116119384765625. Use it wherever a 32-bit value enters a
// document that holds doubles, so that its text stays the short one.
double WidenFloat(float f);

}  // namespace vek::text
