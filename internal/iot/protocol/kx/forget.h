// Per-device state of the telemetry intake dropped with the device: when the
// device registry deletes a device, its entries in the process's tag receive
// statistics, anchor CCP statistics and interference throttle go too, so a
// device registered again under the same uid starts afresh ("first rev")
// and the maps hold no entries of devices that are gone.
#pragma once

#include <string>

#include "common/core/context.h"
#include "internal/iot/protocol/handler/callbacks.h"

namespace vek::iot::kx {

// The key of the deleted-device callback.
inline constexpr char kForgetCallbackKey[] = "intake";

// Drops `uid` from the process's intake maps. Any thread; a uid that is not
// a device id's text leaves the throttle (keyed by id) unchanged.
void ForgetDevice(const std::string& uid);

// Registers ForgetDevice as the deleted-device callback of `callbacks` under
// kForgetCallbackKey (StartClients does so in the process-wide registries).
void RegisterForget(const Context& ctx, handler::Callbacks& callbacks);

}  // namespace vek::iot::kx
