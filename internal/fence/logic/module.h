// The start of the fence module: the indexes of every map are loaded, then
// the map events are followed. Called once at start-up, after the map and
// device modules and before the location module.
#pragma once

#include <memory>

#include "common/core/context.h"
#include "internal/fence/mq/eventbus/map_operate/map_operate.h"
#include "internal/service/fence.h"

namespace vek::fence {

// InitFenceManager of `fences` (its failures are logged, never returned),
// then the "space_map" handler under the name "fence", run with `ctx`.
void Init(const Context& ctx, std::shared_ptr<IFence> fences,
          const mq::SubscribeFn& subscribe = map_operate::Subscribe);

}  // namespace vek::fence
