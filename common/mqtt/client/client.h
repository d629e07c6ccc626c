// Client: the one MQTT connection type of the system.
//
// A plain TCP address ("host:port", "tcp://", "mqtt://", no TLS settings) is
// served by the project's own MQTT 3.1.1 transport (tcp_client.h), which
// reads whatever the socket holds in one call and parses every packet in
// it; TLS and websocket addresses go through the Paho MQTT C asynchronous
// library (paho_client.h). Both behave as described here.
//
// Every client is built with the settings of EffectiveSettings and has two
// threads of its own:
//  - a delivery thread that runs the message handlers and the two
//    connection callbacks, one at a time in arrival order, so the handlers
//    of one client never overlap while those of different clients run in
//    parallel (the threads that read the network only hand events over);
//  - a connection thread that makes the first connection (retried at the
//    first-connection interval when retrying is on, else tried once) and
//    reconnects after every lost connection (after 1 s, 2 s, 4 s, ...
//    at most max_reconnect_interval apart, on the client's clock; through
//    the library the first also waits at least 1 s of real time after the
//    loss, which the library needs to finish the lost connection) until
//    Close. The own transport's connection thread also does the client's
//    reading and writing.
//
// The delivery queue is bounded: a message that arrives while it is full is
// dropped, counted (DroppedMessages) and logged. Connection events are never
// dropped.
//
// A Client is a cheap copyable handle; a default-constructed one is empty
// and every operation on it does nothing and succeeds. A client keeps
// running until Close, even when every handle has been dropped.
//
// Thread safety: every operation may be called from any thread, including
// from a handler or a connection callback of the same client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/core/clock.h"
#include "common/core/error.h"
#include "common/mqtt/client/settings.h"

namespace vek::mqtt {

namespace detail {
class ClientFactory;
}  // namespace detail

// Handler of Subscribe: the payload alone.
using MessageHandler = std::function<void(std::string_view payload)>;
// Handler of GroupSubscribe: the message's own topic and its payload.
using TopicMessageHandler =
    std::function<void(std::string_view topic, std::string_view payload)>;

struct ClientLimits {
  size_t max_queued_messages = 10'000;  // delivery queue bound
  // Cap on the waits of Subscribe and Unsubscribe, which otherwise end on
  // completion or on connection loss.
  std::chrono::milliseconds max_wait{60'000};
  // Bound on the publishes of PublishAsync not completed yet.
  size_t max_publishes_in_flight = 64;
};

// What became of the publishes of PublishAsync.
struct PublishCounts {
  uint64_t completed = 0;  // sent (QoS 0) or acknowledged (QoS 1, 2)
  uint64_t failed = 0;     // refused, failed, or ended by a lost connection
  size_t in_flight = 0;    // not completed yet
};

class Client {
 public:
  Client() = default;  // empty

  explicit operator bool() const { return impl_ != nullptr; }

  // Subscribes `filter`; each matching message calls `handler` with its
  // payload. Subscribing a filter again replaces its handler. Waits until
  // the broker has answered, the connection is lost, or max_wait passed.
  // Errors: kOperationFailed when not connected, when the broker refused the
  // filter, or when the connection was lost while waiting (the cause holds
  // the transport's reason); kOperationTimeout after max_wait;
  // kInvalidParameter for a malformed filter.
  Status Subscribe(std::string_view filter, int qos, MessageHandler handler);

  // Like Subscribe with the message's topic handed to the handler, but does
  // not wait and never reports an error.
  Status GroupSubscribe(std::string_view filter, int qos,
                        TopicMessageHandler handler);

  // Unsubscribes `filter` and forgets its handler. Waits and fails like
  // Subscribe.
  Status Unsubscribe(std::string_view filter);

  // Publishes `payload`. Waits at most 1 second: an error the transport
  // reports within it is returned (kOperationFailed; kInvalidParameter for a
  // malformed topic); after that second the publish goes on in the
  // background and the result is success.
  Status Publish(std::string_view topic, int qos, bool retained,
                 std::string_view payload);

  // Publishes `payload` without waiting for it to complete, so that
  // publishes overlap: returns once the transport has queued the message (it
  // keeps its own copy). Publishes of one caller keep their order. At
  // most max_publishes_in_flight are outstanding; a call beyond that waits
  // up to 1 second for one to complete, then fails with kOperationTimeout
  // and sends nothing. kOperationFailed when the transport refuses the
  // message at once (not connected, or a broker that takes no output);
  // kInvalidParameter for a malformed topic. Later outcomes are only counted
  // (Publishes).
  Status PublishAsync(std::string_view topic, int qos, bool retained,
                      std::string_view payload);
  // The outcomes of PublishAsync so far.
  PublishCounts Publishes() const;

  // Disconnects, allowing 1 millisecond for work in progress, stops both
  // threads (waiting for a running handler unless called from one) and
  // releases the connection. Nothing reconnects a closed client. Idempotent.
  void Close();

  // True while connected.
  bool IsConnected() const;
  // Messages dropped because the delivery queue was full.
  uint64_t DroppedMessages() const;
  // The settings in force.
  const ConnectionSettings& Settings() const;

  class Impl;

 private:
  friend class detail::ClientFactory;
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Builds a client with EffectiveSettings(config) and starts connecting in
// the background; returns at once. An unreachable broker is not an error. An
// address the transport cannot use (an unknown scheme, a malformed port)
// gives a client that never connects; the reason is logged. The waits
// between connection attempts are measured on `clock`, which must outlive
// the client; the connect and keep-alive time-outs run in real time.
Client NewClientV3(ConnectConfig config, ClientLimits limits = {},
                   const Clock& clock = DefaultClock());

}  // namespace vek::mqtt
