// The outward MQTT channel of the open API: at most one connection to the
// broker the setting "open.api.mqtt" names. Messages are published on its
// "topic"; requests of the kind "HttpProxy" that arrive on its "pullTopic"
// call the console's own REST routes on the loopback address, and the answer
// is published on "topic".
//
// A task re-reads the setting every second of the injected clock and brings
// the connection in line: a new topic is used at once; a changed address
// closes the client and makes a new one (a "clientId" change alone replaces
// nothing); the pull topic is (re)subscribed whenever it is not, also after
// the client reconnected by itself. A pull filter that matches the push topic
// is never subscribed (every reply would come back as a request). An address
// with user information is refused: the setting has no credential fields
// and such an address would reach the log. Changes are logged at WARN with
// credentials redacted.
//
// Proxied requests: GET, POST, PUT or DELETE on a path under "api/v1/" or
// "openapi/v1/" without CR, LF, NUL, space, "://", or a "." or ".." segment;
// anything else is refused (logged, no reply). They carry no credentials and
// run on the client's delivery thread, one at a time, at most 500 ms each.
//
// Publishing: Publish queues the message (at most kOutboxLimit wait) and one
// thread of the channel publishes everything queued, in order, without
// waiting for each publish to complete (the client's PublishAsync, at most
// `publish_window` in flight):
// the MQTT library takes publishes from one thread far faster than from
// many at once.
//
// Thread safety: Publish may be called from any number of threads; the
// client and strings are a snapshot under a short mutex, the replacement of
// the client is serialised by its own mutex; no lock is held while the
// client or the HTTP client is called.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/core/clock.h"
#include "common/http/http_client.h"
#include "common/mqtt/client/client.h"
#include "internal/open_api/logic/support.h"

namespace vek::open_api {

struct MqttChannelOptions {
  // The console's web port, read for every proxied request.
  std::function<uint16_t()> web_port;
  std::string ca_file;  // trusted CAs of TLS brokers; empty: the system's
  std::chrono::milliseconds proxy_timeout{500};
  std::chrono::milliseconds proxy_header_timeout{100};
  // Publishes handed to the MQTT library and not yet written out. As large
  // as the outbox: a pause of the library's sending thread then fills the
  // library's own queue first, not the outbox, and the callers of Publish
  // go on; the bound keeps the memory of a stalled connection small.
  size_t publish_window = 1000;
};

// What a proxied request gave: a response envelope, or raw bytes.
struct ProxyResult {
  bool envelope = false;
  Json body;                 // the envelope object
  std::string bytes;         // the raw body otherwise
  std::string content_type;  // of the raw body
};

class MqttChannel {
 public:
  MqttChannel(SettingReader read, const Clock& clock,
              MqttChannelOptions options);
  // Stops the task and closes the client.
  ~MqttChannel();
  MqttChannel(const MqttChannel&) = delete;
  MqttChannel& operator=(const MqttChannel&) = delete;

  // Starts the task (first pass one second after). A second call does
  // nothing.
  void Start();
  // Ends the task (at the process stop); the client stays.
  void Stop();
  using Payload = std::shared_ptr<const std::string>;
  static constexpr size_t kOutboxLimit = 1000;
  // Queues `payload` for the push topic (QoS 0, not retained) with the
  // client and topic of this moment; success and nothing queued without a
  // client or a topic. Waits while kOutboxLimit messages are queued, at most
  // 1 s: then kOperationTimeout and nothing is queued.
  Status Publish(Payload payload);
  Status Publish(std::string_view payload);
  // The outcomes of the current client's publishes.
  mqtt::PublishCounts Publishes();
  // Publish calls that found the outbox full and waited for room (and those
  // of them that gave up): the sender fell behind, not the callers.
  int64_t OutboxWaits() const { return outbox_waits_.load(); }
  int64_t OutboxTimeouts() const { return outbox_timeouts_.load(); }
  // One pass of the task, for tests that drive it without the clock.
  void Reconcile(const Context& ctx);
  // One local call. kInvalidParameter for a refused method or path; the HTTP
  // client's errors otherwise.
  Result<ProxyResult> Proxy(std::string method, std::string_view path,
                            const Json& body);
  // Handles one payload of the pull topic.
  void OnPull(std::string_view payload);

  // True with a client and a push topic: what Publish needs to send.
  bool Active();

  bool PullSubscribed() const { return pulled_.load(); }
  int64_t Passes() const { return passes_.load(); }
  bool HasClient();

 private:
  struct State {
    mqtt::Client client;
    std::string address, topic, pull;
  };
  State Snapshot();
  void Run();
  void SendQueued(std::stop_token st);
  void ReplaceClient(const std::string& address, const std::string& client_id);

  const SettingReader read_;
  const Clock& clock_;
  const MqttChannelOptions options_;
  TaskWaiter waiter_;
  http::HttpClient http_;

  std::mutex replace_mu_;  // serialises the replacement of the client
  std::mutex mu_;
  State state_;              // guarded by mu_
  std::string logged_;       // guarded by replace_mu_: the last change line
  std::string loop_warned_;  // guarded by replace_mu_
  std::atomic<bool> pulled_{false};
  std::atomic<int64_t> passes_{0};
  std::mutex task_mu_;
  bool started_ = false;  // guarded by task_mu_
  std::jthread task_;     // guarded by task_mu_

  std::mutex out_mu_;
  std::condition_variable_any out_cv_;  // something queued
  std::condition_variable room_cv_;     // room in the outbox
  struct Outgoing {
    mqtt::Client client;
    std::string topic;
    Payload payload;
  };
  std::deque<Outgoing> outbox_;   // guarded by out_mu_
  bool sender_sleeping_ = false;  // guarded by out_mu_
  std::atomic<int64_t> outbox_waits_{0}, outbox_timeouts_{0};
  std::jthread sender_;  // last: stopped first
};

}  // namespace vek::open_api
