// The device module's start-up, run once at the "devices" place of the
// console's start:
//   1. the device service's Init (every device offline, the start-up
//      migration, the registry load); its failure ends the start-up with
//      "iot migrate old data err <message>" and nothing later runs;
//   2. the module's default settings, registered with one Add (stored user
//      values kept, missing members added; a failure is logged and passed
//      over):
//        "open.device.log.live.duration" {"days": 7, "hours": 0}
//        "open.device.debug.log"         {"uid": ""}
//        "open.device.firmware"          {"useLocal": false};
//   3. the device log's subscription to "device_online": one "online" or
//      "offline" row per event, written on the publisher's thread;
//   4. the protocol engine (clients, subscriptions, dispatchers, the broker,
//      the device metadata and the address broadcast);
//   5. the periodic jobs (internal/iot/job);
//   6. the module-wide "event" and "ack" callbacks, through which the packet
//      processor's events and acknowledgements leave the module.
// Messages that arrive during steps 4 and 5 reach the processor before the
// callbacks are there and are not fanned out.
//
// The fan-out, by name (EventRoute, AckRoute):
//   "Pos"      the event itself, unchanged, to ProcessPosEvent of the
//              location service, and nowhere else;
//   web        every websocket client;
//   web+open   every websocket client and the outside systems through
//              PushJson of the open API, the very same bytes.
// An event message is {"uid", "name", "data" as received, "deviceName" (""
// when the device has none or is unknown), "userData" (only when it has a
// key)}. An acknowledgement reaches web clients as {"uid", "name": "Ack",
// "data": {"reqId": <ack name>}}; the open-API message adds "deviceName" and
// "userData" by the same rule. Anything not listed goes nowhere.
//
// The callbacks run on the delivering MQTT thread, take the shared event
// document by const reference and only queue (the hub and the open API never
// wait for their peers).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/timer/timer.h"
#include "common/ws/hub.h"
#include "internal/eventbus/device_online/device_online.h"
#include "internal/iot/protocol/handler/callbacks.h"
#include "internal/system/model/config.h"

namespace vek::iot {

enum class Route {
  kNone,
  kLocation,    // to ProcessPosEvent only
  kWeb,         // to every websocket client
  kWebAndOpen,  // to every websocket client and the open API
};

// Where an event, or an acknowledgement, of that name goes.
Route EventRoute(std::string_view name);
Route AckRoute(std::string_view name);

// The module's three default settings, in the order they are added.
std::vector<system::Config> DefaultDeviceSettings();

// The device-log handler of "device_online": AddLog of the device service
// with the kind and uid of the event, "online" or "offline", and the Unix
// seconds and the local "YYYY-MM-DD hh:mm:ss" text of one reading of
// `clock`. A failure is logged at WARN.
device_online::Handler OnlineLogger(const Context& ctx, const Clock& clock);

// The bodies of the two callbacks.
void FanOutEvent(const Context& ctx, ws::Hub& hub, const Json& event);
void FanOutAck(const Context& ctx, ws::Hub& hub, const std::string& uid,
               const std::string& ack);

// Registers the "event" and "ack" callbacks into `callbacks` (replacing
// earlier ones of the same keys); the hub is kept alive by them.
void RegisterFanOut(const Context& ctx, handler::Callbacks& callbacks,
                    std::shared_ptr<ws::Hub> hub);

// What the start-up uses; every member left empty takes the process-wide
// one. Tests replace them to see the order and to own the jobs' timer.
struct ModuleDeps {
  std::shared_ptr<ws::Hub> hub;
  const Clock* clock = nullptr;
  Timer* timer = nullptr;
  handler::Callbacks* callbacks = nullptr;
  std::function<void(const Context&, device_online::Handler)> subscribe_online;
  std::function<void(const Context&)> start_protocol;
  // Returns the ids of the jobs it added to the timer.
  std::function<std::vector<Timer::JobId>(const Context&, Timer&)> start_jobs;
};

// Runs the start-up above, once, on the start-up thread; the location,
// settings and open-API services must be registered.
Status InitModule(const Context& ctx, ModuleDeps deps);
Status InitModule(const Context& ctx, std::shared_ptr<ws::Hub> hub);

// Ends the periodic jobs after their current runs, stops the address
// broadcast and closes the protocol's clients; the orderly exit calls it
// before the broker stops and the database closes. Idempotent.
void StopModule();

}  // namespace vek::iot
