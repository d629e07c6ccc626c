#include "internal/open_api/job/device_status.h"

#include <memory>
#include <string>
#include <utility>

#include "common/core/log.h"
#include "common/core/stop.h"
#include "common/core/thread.h"
#include "internal/open_api/model/device_item.h"
#include "internal/service/services.h"

namespace vek::open_api {

namespace {

int64_t IntMember(const Json& v, const char* key, int64_t dflt) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return dflt;
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>())
                               : it->get<int64_t>();
}

bool BoolMember(const Json& v, const char* key, bool dflt) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() ? it->get<bool>() : dflt;
}

bool Skipped(DeviceType t) {
  return t == DeviceType::kSoftGateway || t == DeviceType::kLocationEngine;
}

// Fills the members of `deps` left empty with the process-wide ones.
DeviceStatusJobDeps Complete(DeviceStatusJobDeps deps) {
  if (!deps.read_setting) deps.read_setting = CacheSettingReader();
  if (!deps.clock) deps.clock = &DefaultClock();
  if (!deps.api) deps.api = &service::OpenApi();
  if (!deps.sleep) {
    auto waiter = std::make_shared<TaskWaiter>(*deps.clock);
    OnStop([waiter] { waiter->Stop(); });
    deps.sleep = [waiter](std::chrono::milliseconds d) {
      return waiter->Wait(d);
    };
  }
  if (!deps.go) {
    deps.go = [](std::function<void()> fn) {
      GoGuarded("device status push", std::move(fn));
    };
  }
  return deps;
}

}  // namespace

system::Config DefaultDeviceStatusSetting() {
  return {kDeviceStatusSettingKey,
          Json{{"cycleSeconds", 0},
               {"intervalMilliseconds", 20},
               {"onlyOnline", true}},
          Json{{"name", "device.status.push"}}};
}

Result<DeviceStatusPushCfg> LoadDeviceStatusPushCfg(const Context& ctx,
                                                    const SettingReader& read) {
  auto value = read(ctx, kDeviceStatusSettingKey);
  if (!value) {
    VLOG_ERROR("device status load cfg err {}", value.error());
    return value.error();
  }
  DeviceStatusPushCfg cfg;
  if (!*value || !(*value)->is_object()) return cfg;
  const Json& v = **value;
  const int64_t cycle = IntMember(v, "cycleSeconds", 0);
  if (cycle <= 0) return cfg;
  cfg.cycle_seconds = cycle;
  cfg.interval_ms =
      std::max(IntMember(v, "intervalMilliseconds", 0), kMinPushIntervalMs);
  cfg.only_online = BoolMember(v, "onlyOnline", false);
  return cfg;
}

bool RunDeviceStatusCycle(const Context& ctx, const DeviceStatusJobDeps& deps) {
  using std::chrono::milliseconds;
  auto cfg = LoadDeviceStatusPushCfg(ctx, deps.read_setting);
  if (!cfg || cfg->cycle_seconds <= 0) {
    return deps.sleep(milliseconds(kJobRetryWait));
  }
  const int64_t start = deps.clock->NowMs();
  SearchDevicesInput in;
  in.page.page_size = 0;  // every matching device
  if (cfg->only_online) in.online = true;
  auto found = deps.api->SearchDevices(ctx, in);
  if (!found) {
    VLOG_ERROR("device status search err {}", found.error());
    return deps.sleep(milliseconds(kJobRetryWait));
  }
  for (const Device& d : found->records) {
    if (Skipped(d.type)) continue;
    const Json msg = {
        {"uid", d.uid}, {"name", "Device"}, {"data", DeviceItemOf(d).ToJson()}};
    (void)deps.api->PushJson(ctx, {d.uid, msg.dump(), false});
    if (!deps.sleep(milliseconds(cfg->interval_ms))) return false;
  }
  const int64_t rest = start + cfg->cycle_seconds * 1000 - deps.clock->NowMs();
  if (rest > 5) return deps.sleep(milliseconds(rest));
  return true;
}

void RunDeviceStatusJob(const Context& ctx, const DeviceStatusJobDeps& deps) {
  try {
    while (RunDeviceStatusCycle(ctx, deps)) {
    }
  } catch (const std::exception& e) {
    VLOG_WARN("device status push exception {}", e.what());
  } catch (...) {
    VLOG_WARN("device status push exception unknown");
  }
}

Status InitDeviceStatusPushJob(const Context& ctx, DeviceStatusJobDeps deps) {
  RETURN_IF_ERROR(service::Config().Add(ctx, {{DefaultDeviceStatusSetting()}}));
  deps = Complete(std::move(deps));
  auto go = deps.go;
  go([ctx, deps = std::move(deps)] { RunDeviceStatusJob(ctx, deps); });
  return OkStatus();
}

}  // namespace vek::open_api
