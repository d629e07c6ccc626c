// The device protocol's start-up: the default tag settings, then the
// variant start-up (kx::Init: clients, subscriptions, dispatchers, broker,
// device metadata, address broadcast).
//
// Registered with one Add of the settings store, so that stored user values
// survive a restart (fields no longer among the defaults are dropped):
//   "open.tag.default.param"             the tag's default "TagParam"
//   "open.tag.default.device.param"      default "TagDeviceParam", M4 tags
//   "open.M6Z.tag.default.device.param"  default "TagDeviceParam", others
//   "open.filter.devices"                {"adverseSelectTags", "tags"}
// A failed Add is logged and otherwise ignored. "open.filter.devices" is then
// read once; while that read fails the start-up logs ERROR
// "protocol start: read open.filter.devices failed, <error>" and tries again
// every second, so the engine never stays down without a word.
//
// Runs once, on the start-up thread, before the device module registers its
// event and acknowledgement callbacks. A missing settings service is a
// programming error (PanicError "implement not found for interface IConfig,
// forgot register?").
#pragma once

#include <functional>
#include <vector>

#include "common/core/context.h"
#include "internal/iot/protocol/kx/start.h"
#include "internal/system/model/config.h"

namespace vek::iot::protocol {

// The four settings above with their defaults and properties.
std::vector<system::Config> DefaultTagSettings();

struct StartDeps {
  // Waits before the next read of "open.filter.devices"; true gives the
  // start-up up (nothing of the engine starts). Default: up to one second,
  // ended early by a stop request of the process.
  std::function<bool()> retry_wait;
  kx::VariantDeps variant;
};

void Init(const Context& ctx, const StartDeps& deps = {});

}  // namespace vek::iot::protocol
