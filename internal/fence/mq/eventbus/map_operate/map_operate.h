// The fence module's handler of the map events ("space_map"): it keeps the
// per-map fence indexes in step with the maps.
//
// Events are handled each on a task of its own and may finish in any order.
// An add or update re-reads its maps from the map service, which also
// returns deleted maps, so a late add after a deletion creates an empty index
// for the deleted map again; such an index holds no fence.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/core/context.h"
#include "internal/eventbus/map_operate/map_operate.h"
#include "internal/service/fence.h"

namespace vek::fence::mq {

// The subscriber name on "space_map".
inline constexpr char kSubscriber[] = "fence";

// Operate 1 or 2: UpdateOrCreateFenceMap of the event's maps; 3:
// DeleteFenceByMapIds; any other value: nothing. A failure is logged at WARN
// as "process map operate <operate>, err <error>"; there is no retry.
void ProcessMapOperate(IFence& fences, const Context& ctx,
                       const map_operate::EventMsg& msg);

// How a handler is subscribed under a name (map_operate::Subscribe on the
// process-wide bus; tests subscribe on a bus of their own).
using SubscribeFn =
    std::function<void(std::string_view name, map_operate::Handler handler)>;

// Subscribes ProcessMapOperate under kSubscriber; the handler keeps `fences`
// alive and runs with `ctx`.
void SubscribeMapOperate(std::shared_ptr<IFence> fences, Context ctx,
                         const SubscribeFn& subscribe = map_operate::Subscribe);

}  // namespace vek::fence::mq
