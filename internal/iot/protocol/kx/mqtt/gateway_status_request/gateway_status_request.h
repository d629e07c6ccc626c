// The status request: an empty RequestStatusMsg on
// "vek_gateway_status_request", which makes the gateway service publish the
// state of every anchor and tag. Stateless and thread-safe.
#pragma once

#include <string_view>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "common/enum/device_type.h"

namespace vek::iot::kx::gateway_status_request {

inline constexpr char kTopic[] = "vek_gateway_status_request";

// Publishes the request (an empty payload) and returns the publish result;
// success without publishing while the configuration value "env" is
// "remote". The receiving device and the messages are ignored: the
// signature is the one every encoder of the dispatcher has.
Status Publish(const Context& ctx, DeviceType kind, std::string_view uid,
               const Json& messages);

}  // namespace vek::iot::kx::gateway_status_request
