// Requests and responses of the open API's settings routes (tag "OpenApi").
// Only keys beginning with "open." (and, except for POST, "h5.") are
// reachable; the controller checks them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/core/error.h"
#include "common/web/router.h"

namespace vek::openapi::config::v1 {

inline constexpr char kTag[] = "OpenApi";

// One setting: "key", "value", "properties" (left out when empty).
struct ConfigRecord {
  std::string key;
  nlohmann::json value;
  nlohmann::json properties;  // null when the setting has none
};

struct GetConfigReq {
  static constexpr web::RouteMeta kMeta{"/configs/{key}", "GET",
                                        "Read one setting", kTag};
  std::string key;
  static Result<GetConfigReq> Bind(const nlohmann::json& params);
};
struct GetConfigRes {
  nlohmann::json value;
  nlohmann::json ToJson() const { return {{"value", value}}; }
};

// "configs": a list of {"key", "value", "properties"}. Anything but a list
// of objects each with a text "key" is kValidationFailed.
struct AddConfigsReq {
  static constexpr web::RouteMeta kMeta{"/configs", "POST", "Register settings",
                                        kTag};
  std::vector<ConfigRecord> configs;
  static Result<AddConfigsReq> Bind(const nlohmann::json& params);
};

// The body's "value" may be any JSON value; an absent one writes null.
struct PutConfigReq {
  static constexpr web::RouteMeta kMeta{"/configs/{key}", "PUT",
                                        "Write one setting", kTag};
  std::string key;
  nlohmann::json value;
  static Result<PutConfigReq> Bind(const nlohmann::json& params);
};

// "keys" (a list; "keys[]" in a query) win over "prefix".
struct GetConfigsReq {
  static constexpr web::RouteMeta kMeta{
      "/configs", "GET", "List settings by keys or key prefix", kTag};
  std::vector<std::string> keys;
  std::string prefix;
  static Result<GetConfigsReq> Bind(const nlohmann::json& params);
};
// {"records": [{"key", "value", "properties" (left out when empty)}]}
struct GetConfigsRes {
  std::vector<ConfigRecord> records;
  nlohmann::json ToJson() const;
};

}  // namespace vek::openapi::config::v1
