/*
 * Converts settings between JSON values and the text of their database columns. The round trip is
 * not exact, because strings are stored without quotes: the string "123" comes back as a number,
 * and null, stored as empty text, comes back as an empty string. Decoding has no error result;
 * text that does not parse becomes a string for a value and null for properties.
 */
#include "internal/system/model/config.h"

#include <charconv>
#include <cmath>

#include "common/utils/json/parse.h"

namespace vek::system {

namespace {

// Shortest round-trip digits in fixed notation: 1e21 is written out in full
// and 0.1 stays "0.1", so the text never carries an exponent.
std::string PlainDecimal(double v) {
  // Large enough for every finite double: the longest fixed forms, near 1e-308, take fewer than
  // 330 characters.
  char buf[512];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, end);
}

std::string DumpJson(const Json& j) {
  // Invalid UTF-8 is replaced with U+FFFD; the default handler would throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Result<std::string> EncodeConfigValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    // Dumping a discarded value would store the text "<discarded>".
    case Json::value_t::discarded:
      return std::string();
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return std::string(value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    // Kept apart from signed integers because values above 9223372036854775807 do not fit int64_t.
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d))
        return Error(Code::kInvalidParameter,
                     "setting value is not a finite number");
      return PlainDecimal(d);
    }
    default:
      return DumpJson(value);
  }
}

Json DecodeConfigValue(std::string_view text) {
  Result<Json> j = utils::ParseJson(text);
  if (!j) return Json(std::string(text));
  return std::move(*j);
}

Json DecodeConfigProperties(std::string_view text) {
  if (text.empty()) return nullptr;
  Result<Json> j = utils::ParseJson(text);
  // Valid JSON of another kind, such as "[1]", also becomes null, so callers meet only null or an
  // object.
  if (!j || !j->is_object()) return nullptr;
  return std::move(*j);
}

std::string EncodeConfigProperties(const Json& properties) {
  if (properties.is_null() || properties.is_discarded()) return "null";
  return DumpJson(properties);
}

Json ConfigToJson(const Config& c, bool omit_empty_properties) {
  Json out = {{"key", c.key}, {"value", c.value}};
  const bool empty = c.properties.is_null() ||
                     (c.properties.is_object() && c.properties.empty());
  // Without the flag the member is present even when its value is null.
  if (!(omit_empty_properties && empty)) out["properties"] = c.properties;
  return out;
}

}  // namespace vek::system
