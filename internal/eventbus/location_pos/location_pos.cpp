/*
 * Ties the position topic to a bus and lets the free functions share one process-wide topic.
 */
#include "internal/eventbus/location_pos/location_pos.h"

#include <utility>

namespace vek::location_pos {

namespace {
constexpr char kFailure[] = "process location pos exception";
}  // namespace

Topic NewTopic(Bus& bus) { return Topic(kTopic, kFailure, bus); }

const Topic& DefaultTopic() {
  // Never deleted, so the topic remains usable while other static objects are destroyed at exit.
  static const Topic* topic = new Topic(kTopic, kFailure, EventBus());
  return *topic;
}

void Publish(Msg msg) { DefaultTopic().Publish(std::move(msg)); }

void Subscribe(const Topic& topic, std::string_view name, Handler handler) {
  topic.Subscribe(name, [h = std::move(handler)](const Msg& msg) {
    // A null message is skipped, since handlers take a reference.
    if (msg) h(*msg);
  });
}

void Subscribe(std::string_view name, Handler handler) {
  Subscribe(DefaultTopic(), name, std::move(handler));
}

void UnSubscribe(std::string_view name) { DefaultTopic().Unsubscribe(name); }

}  // namespace vek::location_pos
