/*
 * Supplies the default push-target settings and runs the module's start as a chain in which the
 * first error returned skips the steps after it.
 */
#include "internal/open_api/job/module.h"

#include <utility>

#include "internal/service/services.h"

namespace vek::open_api {

std::vector<system::Config> DefaultPushSettings() {
  return {
      {kHookSettingKey,
       Json{{"url", ""},
            {"getTokenUrl", ""},
            {"tokenHeader", "Authorization:Bearer "}},
       Json{{"name", "api.hook"}}},
      {kUdpSettingKey,
       Json{{"localAddress", ""}, {"address", ""}, {"testTag", ""}},
       Json{{"name", "api.udp"}}},
      {kMqttSettingKey,
       Json{
           {"address", ""}, {"topic", ""}, {"clientId", ""}, {"pullTopic", ""}},
       Json{{"name", "api.mqtt"}}},
  };
}

Status Init(const Context& ctx, DeviceStatusJobDeps job) {
  RETURN_IF_ERROR(service::Config().Add(ctx, {DefaultPushSettings()}));
  IOpenApi& api = service::OpenApi();
  // A caller may bring its own api; otherwise the registered service is filled in, which has to
  // happen before job is moved away.
  if (!job.api) job.api = &api;
  RETURN_IF_ERROR(InitDeviceStatusPushJob(ctx, std::move(job)));
  return api.Init(ctx);
}

}  // namespace vek::open_api
