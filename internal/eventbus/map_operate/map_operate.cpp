/*
 * Sends map events through one process-wide topic, built on first use, and makes each subscription
 * taken through the free Subscribe asynchronous, unlike a plain synchronous one.
 */
#include "internal/eventbus/map_operate/map_operate.h"

#include <utility>

namespace vek::map_operate {

namespace {

constexpr char kFailure[] = "process space_map event exception";

const Topic& Default() {
  static const Topic topic(kTopic, kFailure, EventBus());
  return topic;
}

}  // namespace

Topic NewTopic(Bus& bus) { return Topic(kTopic, kFailure, bus); }

void Publish(EventMsg msg) { Default().Publish(std::move(msg)); }

void Subscribe(std::string_view name, Handler handler) {
  Default().SubscribeAsync(name, std::move(handler));
}

}  // namespace vek::map_operate
