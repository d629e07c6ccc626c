// The device module's start as far as it is built: the protocol start-up
// (default settings, clients, subscriptions, dispatchers, the broker, the
// device metadata and the address broadcast), then the
// module-wide "event" and "ack" callbacks through which the packet
// processor's events and acknowledgements leave the module:
//   "event"  a "Pos" event goes, unchanged, to ProcessPosEvent of the
//            location service; other events are not fanned out yet;
//   "ack"    the acknowledgements shown to web clients ("FindAck",
//            "RestartAck", "ResetParamAck", "AnchorTrySyncAck",
//            "ReadRestartInfoAck", "ReadAssertInfoAck", "ClearRestartInfoAck",
//            "ClearAssertInfoAck", "TempEnableTagUwbInterfaceAck",
//            "ReadHardwareInfoAck", "ReadDeviceInfoAck", "CallAck",
//            "CancelCallAck", "WarnAck", "CancelWarnAck") go to every
//            websocket client as {"uid", "name": "Ack", "data": {"reqId"}};
//            others go nowhere. The open-API push is not built yet.
//
// The callbacks run on the delivering MQTT thread and only queue frames.
#pragma once

#include <memory>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/ws/hub.h"
#include "internal/iot/protocol/handler/callbacks.h"

namespace vek::iot {

// Registers the two callbacks into `callbacks`; the hub is kept alive by
// them.
void RegisterFanOut(const Context& ctx, handler::Callbacks& callbacks,
                    std::shared_ptr<ws::Hub> hub);

// Lets the device service prepare its stored data (Init: every device
// offline, the start-up migration, the registry load), starts the protocol
// (the broker included), then registers the callbacks into the process-wide
// registries. Runs once, on the start-up thread; the location and settings
// services must be registered. A failing Init ends the start-up: its error,
// with the message "iot migrate old data err <message>", and nothing else
// started (an Init not built yet, answering 58, is passed over).
Status InitModule(const Context& ctx, std::shared_ptr<ws::Hub> hub);

// Stops the address broadcast and closes the protocol's clients; the orderly
// exit calls it before the broker stops. Idempotent.
void StopModule();

}  // namespace vek::iot
