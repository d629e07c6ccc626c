// Records of the settings store: one setting is a JSON value under a dotted
// key, with an object of properties that the user interface reads.
//
// The value column holds the setting's stored form: objects and arrays as
// JSON text, a string as itself (no quotes), a number in plain decimal
// without exponent and with the fewest digits, a boolean as "true"/"false",
// null as the empty text. Reading applies the decoding rule: valid JSON is
// decoded, anything else is the text itself as a string.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"

namespace vek::system {

using Json = nlohmann::json;

inline constexpr char kConfigTable[] = "system_config";

// The value and properties of one setting. `properties` is null when the
// setting has none, else an object.
struct ConfigParam {
  Json value;
  Json properties;
};

// One setting as callers exchange it: JSON {"key", "value", "properties"}.
struct Config {
  std::string key;
  Json value;
  Json properties;
};

// The memory-store key under which setting `key` is cached.
inline std::string ConfigCacheKey(const std::string& key) {
  return "config." + key;
}

struct AddConfigInput {
  std::vector<Config> configs;
};
struct DeleteConfigInput {
  std::vector<std::string> keys;
};
struct LoadConfigInput {
  std::string key;
};
using LoadConfigOutput = ConfigParam;
struct QueryConfigInput {
  std::vector<std::string> keys;
  std::string prefix;
};
struct QueryConfigOutput {
  std::vector<Config> records;
};
struct UpsetConfigInput {
  std::string key;
  Json value;
};

// The stored form of `value`. kInvalidParameter for a number that is not
// finite (it has no decimal form).
Result<std::string> EncodeConfigValue(const Json& value);
// The decoding rule for a value column.
Json DecodeConfigValue(std::string_view text);
// The properties column: null for "" or "null" (and for text that is not a
// JSON object), else the object.
Json DecodeConfigProperties(std::string_view text);
// The properties column written for `properties`: "null" when there are none.
std::string EncodeConfigProperties(const Json& properties);

// {"key", "value", "properties"}; with `omit_empty_properties` the
// properties member is left out when null or an empty object.
Json ConfigToJson(const Config& c, bool omit_empty_properties);

}  // namespace vek::system
