// The protocol start-up as far as it is built: the shared default client
// "vek-kx-console-default" (radio diagnostics, command replies and gateway
// status in, all outbound topics out), the clients of their own for
// "vek_anchor_link_info", "vek_service_heartbeat", "vek_tag_pos" and
// "vek_ccp_trx", the sender's two dispatchers with the default client as the
// encoders' publisher, then the in-process broker (the clients were created
// first and connect once it listens).
//
// The default settings, the device metadata and the address broadcast are
// not started yet.
//
// Runs once, on the start-up thread. The clients live for the process.
#pragma once

#include <cstdint>

#include "common/core/context.h"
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

// Creates the clients and subscriptions and installs the dispatchers and the
// publisher; the broker is not started. The caller keeps the clients: a
// client whose last handle is gone no longer subscribes after a connection.
// For the start-up below and for benchmarks that run their own broker.
ProtocolClients StartClients(const Context& ctx);

// StartClients, then the broker of "mq.server.ip" and "mq.addr" (a broker
// that cannot start ends the process). The clients are held until Close.
void Init(const Context& ctx);

// Closes the clients of Init (an orderly exit does this before it stops the
// broker, so that no client reports the lost connection while the process
// ends). Idempotent.
void Close();

}  // namespace vek::iot::kx
