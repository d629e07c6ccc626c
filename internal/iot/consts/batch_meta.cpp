/*
 * Writes the batch-editing records as JSON. Small helpers decide whether an optional key appears
 * at all, and the to_json functions build on them, so the rule for empty values is settled in one
 * place. A group converts its fields through the same overloads, while value descriptions arrive
 * as finished JSON.
 */
#include "internal/iot/consts/batch_meta.h"

#include <cmath>
#include <cstdint>

namespace vek::iot::consts {
namespace {

// Integral values as integers, so that 0 is written "0" and not "0.0".
Json Number(double v) {
  // Below 9.0e15 a double holds whole numbers exactly and the cast fits int64_t. So 1.0 becomes 1,
  // while 0.25, infinities and larger values stay doubles.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) {
    return static_cast<int64_t>(v);
  }
  return v;
}

bool IsEmpty(const Json& j) {
  // Numbers, booleans and strings are not empty here, even 0 or "".
  return j.is_null() || ((j.is_object() || j.is_array()) && j.empty());
}

void PutIfNotEmpty(Json& j, const char* key, const Json& v) {
  if (!IsEmpty(v)) j[key] = v;
}

void PutIfNotEmpty(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void PutIfGiven(Json& j, const char* key, const std::optional<double>& v) {
  if (v) j[key] = Number(*v);
}

void PutIfTrue(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}

void PutIfNotZero(Json& j, const char* key, int v) {
  if (v != 0) j[key] = v;
}

}  // namespace

void to_json(Json& j, const Option& o) {
  j = Json::object();
  PutIfNotEmpty(j, "labels", Json(o.labels));
  j["value"] = Number(o.value);
}

void to_json(Json& j, const NumberMeta& m) {
  j = Json::object();
  PutIfGiven(j, "min", m.min);
  PutIfGiven(j, "max", m.max);
  if (m.precision) j["precision"] = *m.precision;
  PutIfGiven(j, "defaultValue", m.default_value);
  PutIfNotEmpty(j, "unit", m.unit);
  PutIfNotEmpty(j, "options", Json(m.options));
}

void to_json(Json& j, const StringMeta& m) {
  j = Json::object();
  PutIfNotEmpty(j, "defaultValue", m.default_value);
  PutIfNotEmpty(j, "codec", m.codec);
  PutIfNotZero(j, "len", m.len);
  PutIfNotEmpty(j, "options", Json(m.options));
}

void to_json(Json& j, const BoolMeta& m) {
  j = Json{{"defaultValue", m.default_value}};
}

void to_json(Json& j, const ArrayMeta& m) {
  // Assigned directly, so an empty fieldMeta is still written as {}.
  j = Json{{"fieldType", m.field_type}, {"fieldMeta", m.field_meta}};
  PutIfNotZero(j, "len", m.len);
  PutIfNotZero(j, "maxLen", m.max_len);
  if (!m.default_value.empty()) {
    Json list = Json::array();
    for (double v : m.default_value) list.push_back(Number(v));
    j["defaultValue"] = std::move(list);
  }
}

void to_json(Json& j, const FieldMeta& m) {
  j = Json{{"name", m.name}, {"valueType", m.value_type}};
  PutIfNotEmpty(j, "labels", Json(m.labels));
  PutIfNotEmpty(j, "tips", Json(m.tips));
  // A description with no limits set converts to {} and is dropped, like null.
  PutIfNotEmpty(j, "valueMeta", m.value_meta);
}

void to_json(Json& j, const BatchFieldMeta& m) {
  // The field's keys form the base object; assigning them later would erase the two flags.
  j = Json(m.field);
  PutIfTrue(j, "debug", m.debug);
  PutIfTrue(j, "checked", m.checked);
}

void to_json(Json& j, const BatchMeta& m) {
  j = Json{{"name", m.name},
           {"apiType", m.api_type},
           {"labels", m.labels},
           {"fields", m.fields}};
  PutIfTrue(j, "debug", m.debug);
}

}  // namespace vek::iot::consts
