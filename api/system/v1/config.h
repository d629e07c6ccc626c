// Requests and responses of the configuration routes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/core/error.h"
#include "common/web/router.h"

namespace vek::api::system::v1 {

// One setting as the routes answer it.
struct ConfigRecord {
  std::string key;
  nlohmann::json value;
  nlohmann::json properties;  // null when the setting has none
};

// "keys" (a list; "keys[]" in a query) or "prefix".
struct GetConfigsReq {
  static constexpr web::RouteMeta kMeta{
      "/configs", "GET", "List settings by keys or key prefix", "config"};
  std::vector<std::string> keys;
  std::string prefix;
  static Result<GetConfigsReq> Bind(const nlohmann::json& params);
};
struct GetConfigsRes {
  std::vector<ConfigRecord> records;
  // {"records": [{"key", "value", "properties" (left out when empty)}]}
  nlohmann::json ToJson() const;
};

struct GetConfigReq {
  static constexpr web::RouteMeta kMeta{"/configs/{key}", "GET",
                                        "Read one setting", "config"};
  std::string key;
  static Result<GetConfigReq> Bind(const nlohmann::json& params);
};
struct GetConfigRes {
  nlohmann::json value;
  nlohmann::json ToJson() const { return {{"value", value}}; }
};

// The body's "value" may be any JSON value; an absent one writes null.
struct PutConfigReq {
  static constexpr web::RouteMeta kMeta{"/configs/{key}", "PUT",
                                        "Write one setting", "config"};
  std::string key;
  nlohmann::json value;
  static Result<PutConfigReq> Bind(const nlohmann::json& params);
};

}  // namespace vek::api::system::v1
