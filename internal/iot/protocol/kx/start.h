// The variant start-up of the device protocol: the shared default client
// "vek-kx-console-default" (radio diagnostics, command replies and gateway
// status in, all outbound topics out), the clients of their own for
// "vek_anchor_link_info", "vek_service_heartbeat", "vek_tag_pos" and
// "vek_ccp_trx", the sender's two dispatchers with the default client as the
// encoders' publisher, then the in-process broker (the clients were created
// first and connect once it listens), the device metadata "h5.device.meta"
// for the web interface, and last the server-address broadcast.
//
// Runs once, on the start-up thread. The clients and the broadcast live
// until Close.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "internal/iot/protocol/kx/broadcast_network.h"
#include "utility/mqtt/mqtt_client.h"

namespace vek::iot::kx {

inline constexpr char kDefaultClientId[] = "vek-kx-console-default";
inline constexpr char kPosClientId[] = "vek-server-new-pos";
inline constexpr char kLinkClientId[] = "vek-server-anchor-link";
inline constexpr char kHeartbeatClientId[] = "vek-server-heartbeat";
inline constexpr char kSyncClientId[] = "vek-server-sync";

struct ProtocolClients {
  utility::MqttClient console;    // "vek-kx-console-default"
  utility::MqttClient link;       // "vek-server-anchor-link"
  utility::MqttClient heartbeat;  // "vek-server-heartbeat"
  utility::MqttClient pos;        // "vek-server-new-pos"
  utility::MqttClient sync;       // "vek-server-sync"
};

// Creates the clients and subscriptions, installs the dispatchers and the
// publisher and registers the intake's deleted-device callback (forget.h);
// the broker is not started. The caller keeps the clients: a
// client whose last handle is gone no longer subscribes after a connection.
// For the start-up below and for benchmarks that run their own broker.
ProtocolClients StartClients(const Context& ctx);

// What the start-up uses of the host; an empty member takes the process's.
struct VariantDeps {
  // Starts the broker; default: utility::StartMqttServer (the broker of
  // "mq.server.ip" and "mq.addr"; one that cannot start ends the process).
  std::function<void(const Context&)> start_broker;
  // The broadcast's interfaces and sender; default: the host's.
  std::shared_ptr<BroadcastNetwork> network;
  // The broadcast's wall time; default: DefaultClock().
  const Clock* clock = nullptr;
};

// StartClients, then the broker, then (through the settings service, whose
// absence is a programming error) the device metadata written over with
// UpsetConfig and the broadcast setting registered; the broadcast task
// starts when that registration succeeds. Write errors are logged and
// otherwise ignored. The clients and the task are held until Close.
void Init(const Context& ctx, const VariantDeps& deps = {});

// Stops the broadcast task (waiting for a tick in progress) and closes the
// clients of Init (an orderly exit does this before it stops the broker, so
// that no client reports the lost connection while the process ends).
// Idempotent.
void Close();

}  // namespace vek::iot::kx
