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

Result<GetConfigReq> GetConfigReq::Bind(const nlohmann::json& params) {
  GetConfigReq r;
  web::Binder b(params);
  b.String("key", r.key);
  RETURN_IF_ERROR(b.status());
  return r;
}

Result<AddConfigsReq> AddConfigsReq::Bind(const nlohmann::json& params) {
  AddConfigsReq r;
  nlohmann::json list;
  web::Binder b(params);
  b.Json("configs", list);
  RETURN_IF_ERROR(b.status());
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
    if (!props.is_null() && !props.is_object()) return bad;
    r.configs.push_back(
        {key->get<std::string>(), Member(item, "value"), std::move(props)});
  }
  return r;
}

Result<PutConfigReq> PutConfigReq::Bind(const nlohmann::json& params) {
  PutConfigReq r;
  web::Binder b(params);
  b.String("key", r.key);
  RETURN_IF_ERROR(b.status());
  r.value = Member(params, "value");
  return r;
}

Result<GetConfigsReq> GetConfigsReq::Bind(const nlohmann::json& params) {
  GetConfigsReq r;
  web::Binder b(params);
  b.Strings("keys", r.keys);
  b.String("prefix", r.prefix);
  RETURN_IF_ERROR(b.status());
  return r;
}

nlohmann::json GetConfigsRes::ToJson() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : records) {
    nlohmann::json item = {{"key", c.key}, {"value", c.value}};
    const bool empty = c.properties.is_null() ||
                       (c.properties.is_object() && c.properties.empty());
    if (!empty) item["properties"] = c.properties;
    list.push_back(std::move(item));
  }
  return {{"records", std::move(list)}};
}

}  // namespace vek::openapi::config::v1
