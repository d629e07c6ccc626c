// Requests and responses of the open API's settings routes (tag "OpenApi").
// Only keys beginning with "open." (and, except for POST, "h5.") are
// reachable; the controller checks them. Reading, writing and listing bind
// and answer as the console's settings routes do.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/system/v1/config.h"
#include "common/core/error.h"
#include "common/web/router.h"
#include "openapi/bind.h"

namespace vek::openapi::config::v1 {

inline constexpr char kTag[] = "OpenApi";

namespace console = api::system::v1;

// One setting: "key", "value", "properties" (left out when empty).
using ConfigRecord = console::ConfigRecord;

struct GetConfigReq : ConsoleRecord<GetConfigReq, console::GetConfigReq> {
  static constexpr web::RouteMeta kMeta{"/configs/{key}", "GET",
                                        "Read one setting", kTag};
};
using GetConfigRes = console::GetConfigRes;

// "configs": a list of {"key", "value", "properties"}. Anything but a list
// of objects each with a text "key" is kValidationFailed.
struct AddConfigsReq {
  static constexpr web::RouteMeta kMeta{"/configs", "POST", "Register settings",
                                        kTag};
  std::vector<ConfigRecord> configs;
  static Result<AddConfigsReq> Bind(const nlohmann::json& params);
};

// The body's "value" may be any JSON value; an absent one writes null.
struct PutConfigReq : ConsoleRecord<PutConfigReq, console::PutConfigReq> {
  static constexpr web::RouteMeta kMeta{"/configs/{key}", "PUT",
                                        "Write one setting", kTag};
};

// "keys" (a list; "keys[]" in a query) win over "prefix".
struct GetConfigsReq : ConsoleRecord<GetConfigsReq, console::GetConfigsReq> {
  static constexpr web::RouteMeta kMeta{
      "/configs", "GET", "List settings by keys or key prefix", kTag};
};
// {"records": [{"key", "value", "properties" (left out when empty)}]}
using GetConfigsRes = console::GetConfigsRes;

}  // namespace vek::openapi::config::v1
