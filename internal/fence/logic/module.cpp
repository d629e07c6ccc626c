/*
 * Loads the indexes through `fences` first, because the subscription then takes the pointer over.
 */
#include "internal/fence/logic/module.h"

#include <utility>

namespace vek::fence {

void Init(const Context& ctx, std::shared_ptr<IFence> fences,
          const mq::SubscribeFn& subscribe) {
  fences->InitFenceManager();
  mq::SubscribeMapOperate(std::move(fences), ctx, subscribe);
}

}  // namespace vek::fence
