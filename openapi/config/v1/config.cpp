/*
 * Turns the request that registers settings into a list of records, all or nothing: the first
 * malformed item rejects the whole request. The list goes through the binder, while each item's
 * value and properties are copied as they are.
 */
#include "openapi/config/v1/config.h"

#include "common/web/bind.h"

namespace vek::openapi::config::v1 {

namespace {

// The record's value as sent: a JSON text stays a text.
nlohmann::json Member(const nlohmann::json& params, const char* name) {
  auto it = params.find(name);
  return it != params.end() ? *it : nlohmann::json();
}

}  // namespace

Result<AddConfigsReq> AddConfigsReq::Bind(const nlohmann::json& params) {
  AddConfigsReq r;
  nlohmann::json list;
  web::Binder b(params);
  b.Json("configs", list);
  RETURN_IF_ERROR(b.status());
  // A list still null after binding yields an empty request, not an error.
  if (list.is_null()) return r;
  const Error bad(Code::kValidationFailed,
                  "configs must be a list of {key, value, properties}");
  if (!list.is_array()) return bad;
  r.configs.reserve(list.size());
  for (const auto& item : list) {
    if (!item.is_object()) return bad;
    auto key = item.find("key");
    if (key == item.end() || !key->is_string()) return bad;
    nlohmann::json props = Member(item, "properties");
    // Missing properties arrive from Member as null and pass.
    if (!props.is_null() && !props.is_object()) return bad;
    r.configs.push_back(
        {key->get<std::string>(), Member(item, "value"), std::move(props)});
  }
  return r;
}

}  // namespace vek::openapi::config::v1
