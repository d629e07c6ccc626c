/*
 * Keeps MQTT subscriptions alive across connections. The shared State holds the connection and a
 * table of guarded handlers: Subscribe writes to the table, and the connect callback replays it on
 * whatever connection has just been made. Copies of an MqttClient share one State, so a
 * subscription made through one copy is replayed for all.
 */
#include "utility/mqtt/mqtt_client.h"

#include <exception>
#include <utility>

#include "common/core/log.h"
#include "common/mqtt/broker/start_server.h"
#include "common/utils/map/sync_map.h"
#include "utility/options/options.h"

namespace vek::utility {
namespace {

constexpr std::chrono::milliseconds kPingTimeout{20'000};

}  // namespace

struct MqttClient::State {
  std::string id;
  mqtt::Client client;  // written once, before the client is handed out
  Map<std::string, mqtt::MessageHandler> topics;
  // Subscriptions re-made through GroupSubscribe; nothing adds to it yet.
  Map<std::string, mqtt::TopicMessageHandler> group_topics;
};

// The closure owns its copy of the filter, because it outlives the caller's string. An empty
// handler also ends in the log: calling it throws std::bad_function_call, a std::exception. A
// thrown value of another type, such as an int, reaches the last branch.
mqtt::MessageHandler GuardHandler(std::string filter, MqttHandler handler) {
  return [filter = std::move(filter),
          handler = std::move(handler)](std::string_view payload) {
    try {
      Status st = handler(payload);
      if (!st) VLOG_WARN("process topic {} err {}", filter, st.error());
    } catch (const std::exception& e) {
      VLOG_ERROR("mqtt process topic {}, exception: {}", filter, e.what());
    } catch (...) {
      VLOG_ERROR("mqtt process topic {}, exception: {}", filter,
                 "unknown exception");
    }
  };
}

MqttClient NewMqttClient(const Context& ctx, std::string client_id) {
  auto state = std::make_shared<MqttClient::State>();
  state->id = client_id;
  // State owns the client and the client keeps the callback, so a shared_ptr captured there would
  // form a cycle and State would never be freed.
  std::weak_ptr<MqttClient::State> weak = state;

  mqtt::ConnectConfig cfg;
  cfg.Address = options::GetMqAddr(ctx);
  cfg.ClientId = client_id;
  cfg.ConnectRetry = true;
  cfg.AutoReconnect = true;
  cfg.PingTimeout = kPingTimeout;
  // Uses the client passed in as c, not s->client, since the first connection may come up before
  // the assignment of state->client below is done.
  cfg.OnConnect = [weak](mqtt::Client& c) {
    auto s = weak.lock();
    if (!s) return;
    s->topics.Range(
        [&](const std::string& filter, const mqtt::MessageHandler& h) {
          // A failed subscribe is ignored so that the remaining filters still get their turn;
          // returning true continues the walk.
          if (h) (void)c.Subscribe(filter, 0, h);
          return true;
        });
    s->group_topics.Range(
        [&](const std::string& filter, const mqtt::TopicMessageHandler& h) {
          if (h) (void)c.GroupSubscribe(filter, 0, h);
          return true;
        });
    VLOG_WARN("client {} connect", s->id);
  };
  cfg.OnConnectionLost = [id = client_id](mqtt::Client&, const Error& err) {
    VLOG_WARN("client {} lost connect, err = {}", id, err);
  };
  state->client = mqtt::NewClientV3(std::move(cfg));

  MqttClient out;
  out.state_ = std::move(state);
  return out;
}

Status MqttClient::Publish(std::string_view topic,
                           std::string_view payload) const {
  // Read on each call, so a changed configuration applies to the next publish. It comes before the
  // connection check: in "remote" even a broken connection gives success.
  if (options::GetEnv(Context{}) == "remote") return OkStatus();
  if (!state_ || !state_->client) return OkStatus();
  return state_->client.Publish(topic, 0, false, payload);
}

Status MqttClient::Subscribe(std::string_view filter,
                             MqttHandler handler) const {
  // Without a connection the handler is dropped, not remembered.
  if (!state_ || !state_->client) return OkStatus();
  // The same guarded handler goes into the table and to the broker connection, so failures are
  // logged alike before and after a reconnect.
  mqtt::MessageHandler guarded =
      GuardHandler(std::string(filter), std::move(handler));
  // Remembered before subscribing: a connection made between a failed
  // subscribe and the store would otherwise never subscribe the filter.
  state_->topics.Store(std::string(filter), guarded);
  return state_->client.Subscribe(filter, 0, guarded);
}

mqtt::Client MqttClient::client() const {
  return state_ ? state_->client : mqtt::Client();
}

std::string MqttClient::id() const {
  return state_ ? state_->id : std::string();
}

void StartMqttServer(const Context& ctx) {
  // Clients connect to the same "mq.addr" whose port is used here, so changing that option moves
  // both ends together.
  mqtt::StartMqttServer(options::GetMqServerIp(ctx), options::GetMqAddr(ctx));
}

}  // namespace vek::utility
