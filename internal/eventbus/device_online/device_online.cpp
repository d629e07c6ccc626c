/*
 * Ties the device-online topic to a bus and sends the free Publish and Subscribe through one
 * process-wide topic, built once on first use even when threads race.
 */
#include "internal/eventbus/device_online/device_online.h"

#include <utility>

namespace vek::device_online {

namespace {
constexpr char kFailure[] = "process device online exception";
}  // namespace

Topic NewTopic(Bus& bus) { return Topic(kTopic, kFailure, bus); }

const Topic& DefaultTopic() {
  static const Topic topic(kTopic, kFailure, EventBus());
  return topic;
}

void Publish(const Context&, EventMsg msg) {
  DefaultTopic().Publish(std::move(msg));
}

void Subscribe(const Context&, Handler handler) {
  DefaultTopic().Subscribe(std::move(handler));
}

}  // namespace vek::device_online
