// The host's MQTT client, through which the device protocol engine talks to
// the companion programs over the in-process broker.
//
// MqttClient adds to mqtt::Client fixed settings aimed at the broker of
// "mq.addr" (the given client id, so the session is kept; the first
// connection retried every second; a 20-second ping time-out), a table of
// subscriptions subscribed again after every connection, and a guard around
// every handler: a returned error is logged at warning level, an exception at
// error level, and delivery goes on with the next message.
//
// Thread safety: every operation may be called from any thread. Handlers of
// one client run one at a time on its delivery thread; handlers of different
// clients run in parallel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/mqtt/client/client.h"

namespace vek::utility {

// Handles one message's payload. A returned error or an exception means the
// message could not be handled; it is logged and dropped.
using MqttHandler = std::function<Status(std::string_view payload)>;

class MqttClient {
 public:
  // A client without a connection: every operation succeeds and does nothing.
  MqttClient() = default;

  // Publishes with QoS 0, not retained. Succeeds without sending anything
  // when the configuration value "env" is "remote". Otherwise the result of
  // mqtt::Client::Publish: an error the library reported within 1 second.
  Status Publish(std::string_view topic, std::string_view payload) const;

  // Subscribes `filter` with QoS 0 and the guarded `handler`, and remembers
  // it, whatever the outcome, for every later connection (replacing an
  // earlier handler of the same filter). Returns the subscribe's error: before
  // the connection exists that is kOperationFailed, and the subscription is
  // made as soon as the client connects.
  Status Subscribe(std::string_view filter, MqttHandler handler) const;

  // The connection (empty for a client without one).
  mqtt::Client client() const;
  // The client id given to NewMqttClient.
  std::string id() const;

 private:
  friend MqttClient NewMqttClient(const Context& ctx, std::string client_id);
  struct State;
  std::shared_ptr<State> state_;
};

// Builds a client with id `client_id` for the broker at "mq.addr" and starts
// connecting in the background; returns at once. The client runs for the
// life of the process (client().Close() ends it).
MqttClient NewMqttClient(const Context& ctx, std::string client_id);

// `handler` wrapped so that a returned error logs a warning "process topic
// <filter> err <error>" and an exception logs an error "mqtt process topic
// <filter>, exception: <what>"; neither escapes.
mqtt::MessageHandler GuardHandler(std::string filter, MqttHandler handler);

// Starts the process's broker on the "mq.server.ip" host and the port of
// "mq.addr"; a broker that cannot start ends the process (see
// mqtt::StartMqttServer).
void StartMqttServer(const Context& ctx);

}  // namespace vek::utility
