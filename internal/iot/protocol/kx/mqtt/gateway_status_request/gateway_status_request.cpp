/*
 * Publishes a default-constructed status request, unless the environment is "remote".
 */
#include "internal/iot/protocol/kx/mqtt/gateway_status_request/gateway_status_request.h"

#include <string>

#include "internal/iot/protocol/kx/publisher.h"
#include "messages/data_sync_msg.pb.h"
#include "messages/encode.h"
#include "utility/options/options.h"

namespace vek::iot::kx::gateway_status_request {

Status Publish(const Context& ctx, DeviceType, std::string_view, const Json&) {
  // Tested first, so a remote setup neither encodes nor touches the publisher.
  if (options::GetEnv(ctx) == "remote") return OkStatus();
  ASSIGN_OR_RETURN(std::string payload,
                   EncodeChecked(::data_sync_msg::RequestStatusMsg()));
  // Qualified because the unqualified name would find this namespace's own Publish.
  return kx::Publish(kTopic, payload);
}

}  // namespace vek::iot::kx::gateway_status_request
