// JSON encoding in the standard-compatible form shared by every text the
// console sends: keys sorted (byte order), compact, '<' '>' '&' and the line
// separators U+2028/U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029,
// invalid UTF-8 replaced by U+FFFD. NaN and infinities have no JSON form and
// are an encoding failure.
//
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/core/error.h"
#include "common/core/var.h"

namespace vek::utils {

// Encodes `j`; fails with kInvalidParameter when it holds a non-finite number.
Result<std::string> EncodeStandard(const Json& j);

// The canonical text of a document, so that two documents with the same
// content have the same bytes (device shadows are compared this way):
//  - keys in byte order, compact, strings escaped as EncodeStandard does;
//  - integers as integers; floats as the shortest text that reads back to
//    the same double, plain digits for 0 and 1e-6 <= |x| < 1e21 (an integral
//    float has no ".0": 1.0 is "1"), otherwise with an exponent of at least
//    two digits ("1e-07", "1e+21"); negative zero as "0";
//  - null (no document) as "" (a null inside a document is "null");
//  - "" when any number is NaN or infinite.
// Documents hold doubles only: a 32-bit float must enter one through
// text::WidenFloat (common/text/float_text.h), so that 0.1f is written 0.1
// and not 0.10000000149011612.
std::string EncodeCanonical(const Json& j);

// As EncodeStandard, but an encoding failure is a programming error: throws
// PanicError with the encoder's message.
std::string JsonMustEncodeString(const Json& j);
std::vector<uint8_t> JsonFastestMustEncode(const Json& j);

// True only for a null pointer (a null map or list is held behind one);
// false for every value, including JSON null ("no value").
template <typename T>
bool IsNil(const T& v) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return v == nullptr;
  } else if constexpr (requires {
                         v.get();
                         v == nullptr;
                       }) {  // smart pointers
    return v == nullptr;
  } else {
    return false;
  }
}

namespace internal {
// Encodes `j` for ToJson; on failure writes the console WARN line
// "toJson error, name <value>, err <error>" and gives "".
std::string ToJsonEncoded(const Json& j);
}  // namespace internal

// The standard encoding of any value convertible to Json (records with their
// to_json); "" for a null pointer and on an encoding failure (logged on the
// console); "null" for JSON null.
inline std::string ToJson(const Json& v) { return internal::ToJsonEncoded(v); }
inline std::string ToJson(const Var& v) {
  return internal::ToJsonEncoded(v.json());
}
template <typename T>
std::string ToJson(const T& v) {
  if constexpr (std::is_pointer_v<T> || requires {
                  v.get();
                  v == nullptr;
                }) {
    return v == nullptr ? std::string() : ToJson(*v);
  } else {
    return internal::ToJsonEncoded(Json(v));
  }
}

}  // namespace vek::utils
