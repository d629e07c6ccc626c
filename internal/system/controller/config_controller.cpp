/*
 * Answers the settings requests by checking the requested keys or prefix first and only then
 * asking the configuration service. A request that fails the check ends with kInvalidParameter
 * before the service is called, so the check has to stay ahead of each service call.
 */
#include "internal/service/services.h"
#include "internal/system/controller/controller.h"

namespace vek::system {

namespace v1 = api::system::v1;

bool IsPublicConfigKey(std::string_view key) {
  return key.starts_with("open.") || key.starts_with("h5.");
}

Result<v1::GetConfigsRes> ControllerV1::GetConfigs(
    const Context& ctx, const v1::GetConfigsReq& req) const {
  QueryConfigInput in;
  if (!req.keys.empty()) {
    // One refused key fails the whole request; the permitted keys beside it are not answered
    // separately.
    for (const auto& k : req.keys)
      if (!IsPublicConfigKey(k)) return Error(Code::kInvalidParameter);
    in.keys = req.keys;
  } else {
    // The dot is part of the check: "open." passes, while "open" is refused because it could also
    // match keys such as "openness".
    if (req.prefix.empty() || !IsPublicConfigKey(req.prefix))
      return Error(Code::kInvalidParameter);
    in.prefix = req.prefix;
  }
  ASSIGN_OR_RETURN(QueryConfigOutput out,
                   service::Config().QueryConfig(ctx, in));
  v1::GetConfigsRes res;
  res.records.reserve(out.records.size());
  for (auto& r : out.records)
    res.records.push_back(
        {std::move(r.key), std::move(r.value), std::move(r.properties)});
  return res;
}

Result<v1::GetConfigRes> ControllerV1::GetConfig(
    const Context& ctx, const v1::GetConfigReq& req) const {
  if (!IsPublicConfigKey(req.key)) return Error(Code::kInvalidParameter);
  ASSIGN_OR_RETURN(LoadConfigOutput out,
                   service::Config().LoadConfig(ctx, {req.key}));
  return v1::GetConfigRes{std::move(out.value)};
}

Status ControllerV1::PutConfig(const Context& ctx,
                               const v1::PutConfigReq& req) const {
  if (!IsPublicConfigKey(req.key)) return Error(Code::kInvalidParameter);
  return service::Config().UpsetConfig(ctx, {req.key, req.value});
}

}  // namespace vek::system
