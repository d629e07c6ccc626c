/*
 * Brings the device protocol up and down. Init creates the MQTT clients, ties each status topic to
 * its converter, installs the way out for published messages and parks the client handles in a
 * process-wide holder. Only then does it start the broker, write the device metadata and begin the
 * periodic broadcast; a failure of the last two is logged and start-up goes on. Close undoes this
 * from the outside in: broadcast first, then the clients, then the position intakes they feed.
 */
#include "internal/iot/protocol/kx/start.h"

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/core/log.h"
#include "common/timer/timer.h"
#include "internal/iot/consts/setting_keys.h"
#include "internal/iot/protocol/handler/callbacks.h"
#include "internal/iot/protocol/kx/broadcast.h"
#include "internal/iot/protocol/kx/device_meta.h"
#include "internal/iot/protocol/kx/dispatch.h"
#include "internal/iot/protocol/kx/forget.h"
#include "internal/iot/protocol/kx/mqtt/anchor_link_info/anchor_link_info.h"
#include "internal/iot/protocol/kx/mqtt/ccp_trx/ccp_trx.h"
#include "internal/iot/protocol/kx/mqtt/device_cmd_resp/device_cmd_resp.h"
#include "internal/iot/protocol/kx/mqtt/diag_trx_cnt/diag_trx_cnt.h"
#include "internal/iot/protocol/kx/mqtt/gateway_status/gateway_status.h"
#include "internal/iot/protocol/kx/mqtt/service_heartbeat/service_heartbeat.h"
#include "internal/iot/protocol/kx/mqtt/tag_pos/tag_pos.h"
#include "internal/iot/protocol/kx/publisher.h"
#include "internal/service/services.h"

namespace vek::iot::kx {

namespace {

// Adapts an MQTT client to the Publisher interface. It holds its own client handle, so it does not
// depend on the ProtocolClients it was made from.
class ClientPublisher final : public Publisher {
 public:
  explicit ClientPublisher(utility::MqttClient client)
      : client_(std::move(client)) {}
  Status Publish(std::string_view topic,
                 std::string_view payload) const override {
    return client_.Publish(topic, payload);
  }

 private:
  utility::MqttClient client_;
};

}  // namespace

ProtocolClients StartClients(const Context& ctx) {
  ProtocolClients c;
  // Each callback below copies `ctx`, because it runs long after this function and its reference
  // parameter are gone.
  c.console = utility::NewMqttClient(ctx, kDefaultClientId);
  // Before the connection exists a subscribe fails and is made at connection.
  (void)c.console.Subscribe(diag_trx_cnt::kTopic,
                            [ctx](std::string_view payload) {
                              return diag_trx_cnt::ProcessMsg(ctx, payload);
                            });
  c.link = utility::NewMqttClient(ctx, kLinkClientId);
  (void)c.link.Subscribe(anchor_link_info::kTopic,
                         [ctx](std::string_view payload) {
                           return anchor_link_info::ProcessMsg(ctx, payload);
                         });
  (void)c.console.Subscribe(device_cmd_resp::kTopic,
                            [ctx](std::string_view payload) {
                              return device_cmd_resp::ProcessMsg(ctx, payload);
                            });
  c.heartbeat = utility::NewMqttClient(ctx, kHeartbeatClientId);
  (void)c.heartbeat.Subscribe(
      service_heartbeat::kTopic, [ctx](std::string_view payload) {
        return service_heartbeat::ProcessMsg(ctx, payload);
      });
  (void)c.console.Subscribe(gateway_status::kTopic,
                            [ctx](std::string_view payload) {
                              return gateway_status::ProcessMsg(ctx, payload);
                            });
  c.pos = utility::NewMqttClient(ctx, kPosClientId);
  (void)c.pos.Subscribe(tag_pos::kTopic, [ctx](std::string_view payload) {
    return tag_pos::ProcessMsg(ctx, payload);
  });
  c.sync = utility::NewMqttClient(ctx, kSyncClientId);
  (void)c.sync.Subscribe(ccp_trx::kTopic, [ctx](std::string_view payload) {
    return ccp_trx::ProcessMsg(ctx, payload);
  });
  InstallDispatchers();
  // Outgoing messages share the console client with three of the subscriptions.
  InstallPublisher(std::make_shared<ClientPublisher>(c.console));
  RegisterForget(ctx, handler::Default());
  return c;
}

namespace {

// The clients subscribe again at every connection only while a handle keeps
// them: they are held until Close, as is the broadcast task's timer.
struct Held {
  std::mutex mu;
  ProtocolClients clients;  // guarded by mu
  Timer broadcast;          // thread-safe itself
};

// The holder is left allocated on purpose, so that a thread still running during process exit
// finds a valid mutex and timer.
Held& TheHeld() {
  static auto* held = new Held();  // never destroyed
  return *held;
}

}  // namespace

void Init(const Context& ctx, const VariantDeps& deps) {
  ProtocolClients clients = StartClients(ctx);
  {
    // Only the move is done under the lock; connecting happened before it.
    std::lock_guard lock(TheHeld().mu);
    TheHeld().clients = std::move(clients);
  }
  // A variant may bring its own broker; without one the built-in server is started.
  if (deps.start_broker) {
    deps.start_broker(ctx);
  } else {
    utility::StartMqttServer(ctx);
  }
  IConfig& config = service::Config();
  if (auto st = config.UpsetConfig(ctx, {consts::kDeviceMetaKey, DeviceMeta()});
      !st) {
    VLOG_WARN("write {} failed: {}", consts::kDeviceMetaKey,
              st.error().ToString());
  }
  std::shared_ptr<BroadcastNetwork> network = deps.network;
  if (!network) network = NewHostBroadcastNetwork();
  auto broadcaster = std::make_shared<Broadcaster>(
      std::move(network), deps.clock ? *deps.clock : DefaultClock());
  // The timer is the held one, not a local, so that Close can stop it later.
  if (auto st = initBroadcast(ctx, TheHeld().broadcast, std::move(broadcaster));
      !st) {
    VLOG_WARN("register {} failed, no broadcast: {}",
              consts::kBroadcastServerAddressKey, st.error().ToString());
  }
}

void Close() {
  // Stopped without taking `mu`, which guards only the clients.
  TheHeld().broadcast.Stop();
  ProtocolClients clients;
  {
    std::lock_guard lock(TheHeld().mu);
    // Leaves empty clients behind, so a second Close does not close the same ones again. The
    // closing itself runs outside the lock.
    clients = std::exchange(TheHeld().clients, ProtocolClients{});
  }
  clients.console.client().Close();
  clients.link.client().Close();
  clients.heartbeat.client().Close();
  clients.pos.client().Close();
  clients.sync.client().Close();
  // After their client: no position is handed over any more.
  tag_pos::ProcessIntakes().Stop();
}

}  // namespace vek::iot::kx
