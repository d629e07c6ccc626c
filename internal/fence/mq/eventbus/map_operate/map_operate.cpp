/*
 * Turns each map event into one call on the fence service: adds and updates share the call that
 * refreshes indexes, deletions remove the maps' fences.
 */
#include "internal/fence/mq/eventbus/map_operate/map_operate.h"

#include <utility>

#include "common/core/log.h"

namespace vek::fence::mq {

void ProcessMapOperate(IFence& fences, const Context& ctx,
                       const map_operate::EventMsg& msg) {
  Status st;
  switch (msg.operate) {
    case map_operate::Operate::kAdded:
    case map_operate::Operate::kUpdated:
      st = fences.UpdateOrCreateFenceMap(ctx, msg.map_ids);
      break;
    case map_operate::Operate::kDeleted:
      st = fences.DeleteFenceByMapIds(ctx, {msg.map_ids});
      break;
    default:
      // Leaves before the status check, so an unknown operation logs nothing.
      return;
  }
  if (!st) {
    VLOG_WARN("process map operate {}, err {}", static_cast<int>(msg.operate),
              st.error());
  }
}

void SubscribeMapOperate(std::shared_ptr<IFence> fences, Context ctx,
                         const SubscribeFn& subscribe) {
  // The lambda owns both captures, since it can run after this call returns.
  subscribe(kSubscriber, [fences = std::move(fences), ctx = std::move(ctx)](
                             const map_operate::EventMsg& msg) {
    ProcessMapOperate(*fences, ctx, msg);
  });
}

}  // namespace vek::fence::mq
