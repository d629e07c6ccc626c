/*
 * Registers the default tag settings, blocks until the device filter can be read, then hands over
 * to the variant start-up. Init drives the sequence: DefaultTagSettings supplies the list for the
 * single Add, and ReadFilterDevices decides whether kx::Init runs at all. A failed Add does not
 * stop the sequence, but a wait that returns true does. The filter value itself is not kept here;
 * the read only has to succeed.
 */
#include "internal/iot/protocol/start.h"

#include <chrono>

#include "common/core/log.h"
#include "common/core/stop.h"
#include "internal/iot/consts/setting_keys.h"
#include "internal/service/services.h"

namespace vek::iot::protocol {
namespace {

using namespace std::chrono_literals;

// The two device defaults differ only in this delay: 7 under the general key, 1 under the M6Z key.
Json DeviceParamDefault(int quiet_sleep_delay) {
  return {{"quietSleepDelay", quiet_sleep_delay},
          {"revOpenInterval", 10},
          {"wakeupSendCount", 0},
          {"wakeupSendIntervalMs", 0}};
}

// True once "open.filter.devices" was read; false when the wait gave up.
bool ReadFilterDevices(const Context& ctx, IConfig& config,
                       const std::function<bool()>& retry_wait) {
  for (;;) {
    system::QueryConfigOutput out;
    Status st =
        config.QueryCacheConfig(ctx, {{consts::kFilterDevicesKey}, ""}, out);
    if (st) return true;
    VLOG_ERROR("protocol start: read {} failed, {}", consts::kFilterDevicesKey,
               st.error().ToString());
    // A caller's retry_wait replaces the one-second wait entirely. Whichever wait is used, true
    // ends the loop without another read.
    if (retry_wait ? retry_wait() : WaitForStop(1s)) return false;
  }
}

}  // namespace

std::vector<system::Config> DefaultTagSettings() {
  return {
      {consts::kTagDefaultParamKey,
       {{"txPower", 66},
        {"antennaDelay", 16400},
        {"frequency", 1},
        {"staticFrequency", 1.0 / 60},
        {"expectHeight", 1.2},
        {"expectHeightStd", 0.1},
        {"filterDuration", 3.0},
        {"staticOutputPeriod", 0},
        {"maxAcceleration", {0.618, 0.618, 0.1}}},
       {{"name", "tag.default.param"}}},
      {consts::kTagDefaultDeviceParamKey,
       DeviceParamDefault(7),
       {{"name", "tag.default.device.param"}}},
      {consts::kM6ZTagDefaultDeviceParamKey,
       DeviceParamDefault(1),
       {{"name", "M6Z.tag.default.device.param"}}},
      {consts::kFilterDevicesKey,
       {{"adverseSelectTags", false}, {"tags", Json::object()}},
       {{"name", "filter.devices"}, {"debug", true}}},
  };
}

void Init(const Context& ctx, const StartDeps& deps) {
  IConfig& config = service::Config();
  if (auto st = config.Add(ctx, {DefaultTagSettings()}); !st) {
    VLOG_WARN("protocol start: register tag defaults failed, {}",
              st.error().ToString());
  }
  if (!ReadFilterDevices(ctx, config, deps.retry_wait)) return;
  kx::Init(ctx, deps.variant);
}

}  // namespace vek::iot::protocol
