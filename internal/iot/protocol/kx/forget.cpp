/*
 * Passes a device's deletion on to the process's intake maps, either by direct call or through the
 * deleted-device callback registered here.
 */
#include "internal/iot/protocol/kx/forget.h"

#include <cstdint>

#include "internal/iot/protocol/kx/mqtt/ccp_trx/ccp_trx.h"
#include "internal/iot/protocol/kx/mqtt/diag_trx_cnt/diag_trx_cnt.h"
#include "internal/iot/protocol/kx/mqtt/tag_pos/tag_pos.h"
#include "utility/device/uid.h"

namespace vek::iot::kx {

void ForgetDevice(const std::string& uid) {
  tag_pos::ProcessIntakes().Forget(uid);
  ccp_trx::ProcessStatistics().Forget(uid);
  // ParseUid gives 0 for text that is no id, so the throttle is then left alone.
  if (uint64_t id = utility::ParseUid(uid); id != 0) {
    diag_trx_cnt::ProcessThrottle().Forget(id);
  }
}

void RegisterForget(const Context& ctx, handler::Callbacks& callbacks) {
  callbacks.RegisterDeletedCallback(
      ctx, kForgetCallbackKey,
      [](const Context&, const std::string& uid) { ForgetDevice(uid); });
}

}  // namespace vek::iot::kx
