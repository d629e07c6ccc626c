// Var: a dynamic value with lenient conversions and value semantics (every
// copy is a deep copy), over nlohmann::json.
//
// Reading rules:
//  - integer: no value 0; true 1, false 0; a number truncated toward zero;
//    text: optional sign, then "0x"/"0X" hexadecimal, else a decimal integer,
//    else a decimal fraction truncated toward zero, else 0; object/list 0.
//  - text: no value ""; numbers as decimal text (integers without ".0",
//    floats in the shortest form that round-trips); true/false; objects and
//    lists as their JSON encoding.
//  - truth: false for no value, false, 0 and the texts "", "0", "no", "off",
//    "false" (any case); everything else true.
//  - list: a list reads as itself, anything else as an empty list.
//  - map: an object reads as itself; anything else is "no map". A text holding
//    JSON is not decoded here: texts from outside go through the one bounded
//    parser (utils::ParseJson) first.
// A Var holding JSON null is "no value". Where "no value" and "an empty value"
// must differ, callers use std::optional<Var>.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek {

using Json = nlohmann::json;

class Var {
 public:
  Var() = default;
  Var(Json j) : j_(std::move(j)) {}                // NOLINT: implicit by design
  Var(const char* s) : j_(std::string(s)) {}       // NOLINT
  Var(std::string s) : j_(std::move(s)) {}         // NOLINT
  Var(std::string_view s) : j_(std::string(s)) {}  // NOLINT
  Var(bool b) : j_(b) {}                           // NOLINT
  Var(int v) : j_(v) {}                            // NOLINT
  Var(int64_t v) : j_(v) {}                        // NOLINT
  Var(uint64_t v) : j_(v) {}                       // NOLINT
  Var(double v) : j_(v) {}                         // NOLINT

  bool IsNil() const { return j_.is_null(); }
  // No value, or an empty text, list or map, or zero / false.
  bool IsEmpty() const;

  int64_t Int64() const;
  int Int() const { return static_cast<int>(Int64()); }
  uint64_t Uint64() const;
  uint32_t Uint32() const { return static_cast<uint32_t>(Uint64()); }
  double Float64() const;
  bool Bool() const;
  std::string String() const;
  std::vector<Var> List() const;
  std::vector<double> Float64s() const;
  std::optional<Json> Map() const;

  const Json& json() const { return j_; }
  Json& json() { return j_; }
  bool operator==(const Var& o) const { return j_ == o.j_; }

 private:
  Json j_;
};

// The lenient text-to-number rules on their own.
int64_t ParseLenientInt64(std::string_view s);
uint64_t ParseLenientUint64(std::string_view s);
double ParseLenientFloat64(std::string_view s);
// The lenient truth rule for a text.
bool ParseLenientBool(std::string_view s);
// Shortest round-trip decimal text of a double; integers without ".0".
std::string FormatNumber(double v);

}  // namespace vek
