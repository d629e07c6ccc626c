// Records of the batch-editing metadata: which fields of a device parameter
// or desired shadow the web interface may write to many devices at once,
// with their type, labels, tips, limits, default and choices. Plain values;
// each converts to its JSON form with nlohmann's to_json (Json(record)).
//
// In the JSON form a key whose value is false, empty or absent is left out,
// except where a field's comment says "always"; a number that is given is
// written even when it is 0. Integral numbers are written without a fraction
// ("min": 0, "defaultValue": 1), others in their shortest form (0.1).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/var.h"

namespace vek::iot::consts {

// Language code ("en", "zh") -> text, UTF-8.
using Labels = std::map<std::string, std::string>;

// The kind of document a batch group edits.
inline constexpr std::string_view kApiTypeParam = "param";    // a parameter
inline constexpr std::string_view kApiTypeShadow = "shadow";  // desired shadow

// Value types of a field. "custom" is rendered by a widget of the web
// interface's own and has no value description.
inline constexpr std::string_view kValueTypeInt = "int";
inline constexpr std::string_view kValueTypeFloat = "float";
inline constexpr std::string_view kValueTypeString = "string";
inline constexpr std::string_view kValueTypeBool = "bool";
inline constexpr std::string_view kValueTypeArray = "array";
inline constexpr std::string_view kValueTypeCustom = "custom";

// One choice of a field: "labels", "value" (always).
struct Option {
  Labels labels = {};
  double value = 0;
};

// "min", "max", "precision" (decimal places), "defaultValue", "unit",
// "options".
struct NumberMeta {
  std::optional<double> min = {};
  std::optional<double> max = {};
  std::optional<int> precision = {};
  std::optional<double> default_value = {};
  std::string unit = {};
  std::vector<Option> options = {};
};

// "defaultValue", "codec", "len", "options".
struct StringMeta {
  std::string default_value = {};
  std::string codec = {};
  int len = 0;
  std::vector<Option> options = {};
};

// "defaultValue" (always).
struct BoolMeta {
  bool default_value = false;
};

// "fieldType" and "fieldMeta" (both always: the value type and the JSON
// value description of an element), "len", "maxLen", "defaultValue".
struct ArrayMeta {
  std::string field_type = {};
  Json field_meta = {};
  int len = 0;
  int max_len = 0;
  std::vector<double> default_value = {};
};

// The description of one field: "name" and "valueType" (always), "labels",
// "tips", "valueMeta" (a value description's JSON; null for none).
struct FieldMeta {
  std::string name = {};
  std::string value_type = {};
  Labels labels = {};
  Labels tips = {};
  Json value_meta = {};
};

// A field of a batch group: "debug" (a developer item), "checked"
// (pre-selected for writing), and the keys of its FieldMeta at the same level.
struct BatchFieldMeta {
  bool debug = false;
  bool checked = false;
  FieldMeta field = {};
};

// A batch group: "name" (the parameter or shadow name), "apiType", "labels",
// "fields" (always), "debug".
struct BatchMeta {
  std::string name = {};
  std::string api_type = {};
  Labels labels = {};
  bool debug = false;
  std::vector<BatchFieldMeta> fields = {};
};

void to_json(Json& j, const Option& o);
void to_json(Json& j, const NumberMeta& m);
void to_json(Json& j, const StringMeta& m);
void to_json(Json& j, const BoolMeta& m);
void to_json(Json& j, const ArrayMeta& m);
void to_json(Json& j, const FieldMeta& m);
void to_json(Json& j, const BatchFieldMeta& m);
void to_json(Json& j, const BatchMeta& m);

}  // namespace vek::iot::consts
