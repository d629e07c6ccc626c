// The position events: the topic "location_pos" of the process-wide event bus
// carries every position the pipeline processed, so that the position
// recorder (and whoever else follows positions) sees them.
//
// Handlers are synchronous: they run on the publisher's task (the pipeline's,
// possibly two at once), inside the pipeline's call, one after the other.
// Each handler runs under its own guard: a failure is logged at ERROR as
// "process location pos exception <what>" and neither reaches the publisher
// nor keeps the later handlers from running.
//
// Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/core/var.h"
#include "common/eventbus/event_bus.h"
#include "common/eventbus/typed_topic.h"

namespace vek::location_pos {

inline constexpr char kTopic[] = "location_pos";

// One processed position: the tag uid as received and the position data
// object ("mapId", "pos", "time", "vel", "posVar", and with the full form
// "z", "optPoses", "optLngLats", "fences"). Shared, never changed.
struct PosEvent {
  std::string uid;
  Json data;
};

using Msg = std::shared_ptr<const PosEvent>;
using Handler = std::function<void(const PosEvent&)>;
using Topic = TypedTopic<Msg>;

// The topic over another bus (tests own their bus).
Topic NewTopic(Bus& bus);
// The topic of the process-wide bus.
const Topic& DefaultTopic();

// Publishes on "location_pos" of the process-wide bus; returns once every
// synchronous handler has run.
void Publish(Msg msg);
// A named synchronous subscription on the process-wide bus; a later
// subscription under the same name replaces the earlier one.
void Subscribe(std::string_view name, Handler handler);
// Removes the named subscription; no effect when there is none.
void UnSubscribe(std::string_view name);

// Subscribe on a given topic (a test's own bus).
void Subscribe(const Topic& topic, std::string_view name, Handler handler);

}  // namespace vek::location_pos
