// The writer of the position pipeline's messages: objects with a fixed key
// set are written straight into one text, keys in the sorted order the caller
// keeps, values that are copied from the event appended from the event's own
// tree. The text agrees byte for byte with utils::EncodeStandard of the same
// document (compact, keys sorted, "<" ">" "&" and U+2028/U+2029 escaped,
// invalid UTF-8 replaced), which a test checks on random events.
//
// A NaN or an infinity anywhere makes the writer fail (Ok() false); the
// caller then drops the text.
//
// Not thread-safe itself (one writer per message); the encoder's scratch
// space is per thread, so writers on different threads never share state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/var.h"

namespace vek::location {

class PosJsonWriter {
 public:
  explicit PosJsonWriter(std::string& out) : out_(out) {}

  // Object and list punctuation. Key writes the separator as needed and the
  // key; the caller writes keys of one object in byte order.
  void BeginObject();
  void EndObject();
  void BeginList();
  void EndList();
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Value(const Json& v);
  // [v0, v1, ...].
  void Doubles(const std::vector<double>& v);
  // A value already written by a writer (copied, not checked again).
  void Raw(std::string_view json);

  bool Ok() const { return ok_; }
  // Bytes of the text so far: after Key, where the next value begins.
  size_t Size() const { return out_.size(); }

 private:
  void Separate();
  void Open();
  void AppendString(std::string_view s);
  void AppendDouble(double v);
  void AppendValue(const Json& v);

  std::string& out_;
  bool ok_ = true;
  bool after_key_ = false;  // the next value belongs to the key just written
  // Whether each open object or list already holds an element.
  std::array<bool, 8> has_element_{};
  size_t depth_ = 0;
};

// "Empty" as the open-API message knows it: null, false, zero, an empty
// text, list or object.
bool IsEmptyValue(const Json& v);

}  // namespace vek::location
