// The map events: the topic "space_map" of the process-wide event bus tells
// other modules that maps were added, updated or deleted, so that state they
// keep per map follows the maps. The map service publishes after each change
// is committed; a failed operation publishes nothing.
//
// Handlers run asynchronously, each publication on a task of its own, so the
// handlers of successive messages may run at the same time and finish in any
// order: a subscriber that needs the latest state re-reads it from the map
// service. A handler that throws, or a publication on the topic that does not
// carry an EventMsg, is logged at ERROR; the subscription stays.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/eventbus/event_bus.h"
#include "common/eventbus/typed_topic.h"

namespace vek::map_operate {

inline constexpr char kTopic[] = "space_map";

enum class Operate : int { kAdded = 1, kUpdated = 2, kDeleted = 3 };

struct EventMsg {
  Operate operate = Operate::kAdded;
  // The maps the change concerns.
  std::vector<uint32_t> map_ids;
  bool operator==(const EventMsg&) const = default;
};

using Handler = std::function<void(const EventMsg&)>;
using Topic = TypedTopic<EventMsg>;

// The topic over another bus (tests own their bus and its task pool).
Topic NewTopic(Bus& bus);

// Publishes `msg` on "space_map" of the process-wide bus; returns once the
// handlers have been started.
void Publish(EventMsg msg);

// A named asynchronous subscription on "space_map" of the process-wide bus;
// a later subscription under the same name replaces the earlier one.
void Subscribe(std::string_view name, Handler handler);

}  // namespace vek::map_operate
