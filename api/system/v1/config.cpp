/*
 * Binds the settings requests and builds the list answer. Each Bind fills a fresh record through a
 * Binder and returns the binder's error before the record can leave the function.
 */
#include "api/system/v1/config.h"

#include "common/web/bind.h"

namespace vek::api::system::v1 {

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
    // Null and {} both count as empty; an empty list or a text would still be written.
    const bool empty = c.properties.is_null() ||
                       (c.properties.is_object() && c.properties.empty());
    if (!empty) item["properties"] = c.properties;
    list.push_back(std::move(item));
  }
  return {{"records", std::move(list)}};
}

Result<GetConfigReq> GetConfigReq::Bind(const nlohmann::json& params) {
  GetConfigReq r;
  web::Binder b(params);
  b.String("key", r.key);
  RETURN_IF_ERROR(b.status());
  return r;
}

Result<PutConfigReq> PutConfigReq::Bind(const nlohmann::json& params) {
  PutConfigReq r;
  web::Binder b(params);
  b.String("key", r.key);
  RETURN_IF_ERROR(b.status());
  // Taken as sent: a JSON text stays a text (the binder would parse it).
  auto it = params.find("value");
  // Without a "value" the record keeps its default null, which is what then gets written.
  if (it != params.end()) r.value = *it;
  return r;
}

}  // namespace vek::api::system::v1
