// The online events of devices: the topic "device_online" of the process-wide
// event bus tells other modules (the device log, the location module) that a
// device came online or went offline. The device registry publishes when a
// device's first heartbeat arrives and when the sweep finds its heartbeat
// key run out.
//
// Handlers run synchronously on the publisher's thread (a packet's MQTT task
// or the 1-s sweep), each adding its cost to that path; plain subscriptions
// run in the order they were made. A handler that throws, or a publication
// on the topic that does not carry an EventMsg, is logged at ERROR as
// "process device online exception <what>" and never reaches the publisher;
// the later handlers still run.
//
// Thread-safe.
#pragma once

#include <functional>
#include <string>

#include "common/core/context.h"
#include "common/enum/device_type.h"
#include "common/eventbus/event_bus.h"
#include "common/eventbus/typed_topic.h"

namespace vek::device_online {

inline constexpr char kTopic[] = "device_online";

struct EventMsg {
  ::vek::DeviceModel DeviceModel;
  std::string Uid;
  bool Online = false;
  bool operator==(const EventMsg&) const = default;
};

using Handler = std::function<void(const EventMsg&)>;
using Topic = TypedTopic<EventMsg>;

// The topic over another bus (tests own their bus).
Topic NewTopic(Bus& bus);
// The topic on the process-wide bus.
const Topic& DefaultTopic();

// Publishes `msg` on "device_online" of the process-wide bus; returns once
// every handler has returned.
void Publish(const Context& ctx, EventMsg msg);

// A plain synchronous subscription on "device_online" of the process-wide
// bus; it lasts as long as the process.
void Subscribe(const Context& ctx, Handler handler);

}  // namespace vek::device_online
