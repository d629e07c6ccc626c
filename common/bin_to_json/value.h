// Value: the dynamic value the layout codec reads and writes.
//
// It keeps apart what a JSON document cannot: 32-bit floats (whose text is
// their own shortest form, so 0.1f reads "0.1") and byte strings. Conversions
// to and from nlohmann::json sit at the edges of the codec.
//
// Lenient reading rules (used wherever the codec needs a number, text or
// truth value from whatever a field or the caller supplied):
//  - Int/Uint/Number: null 0; bool 0/1; floats truncated toward zero (clamped
//    to the target range); text by the platform's lenient number rules;
//    bytes, lists and maps 0.
//  - Bool: bool itself; numbers other than 0; text by the lenient truth rule.
//  - Text: integers in decimal; floats in their shortest form (2.0 gives
//    "2"); true/false; text unchanged; bytes as their characters; lists and
//    maps as their JSON encoding; null as "".
//
// Values have value semantics; a Value is not thread-safe to mutate, but
// const access from several threads is fine.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vek::bin {

class Value;
using Bytes = std::vector<uint8_t>;
using List = std::vector<Value>;
using Map = std::map<std::string, Value>;

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, float,
                               double, std::string, Bytes, List, Map>;

  Value() = default;
  Value(bool b) : v_(b) {}                           // NOLINT
  Value(int v) : v_(static_cast<int64_t>(v)) {}      // NOLINT
  Value(int64_t v) : v_(v) {}                        // NOLINT
  Value(uint64_t v) : v_(v) {}                       // NOLINT
  Value(float v) : v_(v) {}                          // NOLINT
  Value(double v) : v_(v) {}                         // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(Bytes b) : v_(std::move(b)) {}               // NOLINT
  Value(List l) : v_(std::move(l)) {}                // NOLINT
  Value(Map m) : v_(std::move(m)) {}                 // NOLINT

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool IsMap() const { return std::holds_alternative<Map>(v_); }
  bool IsList() const { return std::holds_alternative<List>(v_); }
  bool IsText() const { return std::holds_alternative<std::string>(v_); }
  bool IsBytes() const { return std::holds_alternative<Bytes>(v_); }

  int64_t Int() const;
  uint64_t Uint() const;
  double Number() const;
  bool Bool() const;
  std::string Text() const;
  // Byte strings as they are, text as its bytes, null as nothing, anything
  // else as the bytes of its text.
  Bytes AsBytes() const;

  // Null when this is not a map / list.
  const Map* map() const { return std::get_if<Map>(&v_); }
  Map* map() { return std::get_if<Map>(&v_); }
  const List* list() const { return std::get_if<List>(&v_); }

  const Storage& storage() const { return v_; }
  bool operator==(const Value& o) const = default;

 private:
  Storage v_;
};

// A float32 becomes the double of its shortest text (0.1f gives 0.1), a byte
// string becomes a JSON binary value; everything else maps directly.
nlohmann::json ToJson(const Value& v);
// JSON integers stay integers (signed, or unsigned above INT64_MAX), binary
// values become byte strings, discarded values become null.
Value FromJson(const nlohmann::json& j);

// Paths: a dotted path split at every ".". Empty pieces are kept; an empty
// path has no pieces.
std::vector<std::string> SplitPath(std::string_view path);

// Walks all keys but the last, creating empty maps for missing keys; gives up
// (stores nothing) when an existing key holds a non-map.
void PathSet(Map& m, const std::vector<std::string>& path, Value v);
// Null when a key is missing, holds a non-map, or holds an empty map before
// the last key.
Value PathGet(const Map& m, const std::vector<std::string>& path);
// Walks like PathGet and removes the last key.
void PathRemove(Map& m, const std::vector<std::string>& path);
// Merges `other` into `m`: missing keys are copied, keys holding maps on both
// sides are merged recursively, any other key keeps m's value.
void Combine(Map& m, const Map& other);

}  // namespace vek::bin
