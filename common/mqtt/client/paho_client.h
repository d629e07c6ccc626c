// The transport of Client over the Paho MQTT C asynchronous library: TLS and
// websocket addresses. Not for callers.
#pragma once

#include <MQTTAsync.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "common/mqtt/client/client_impl.h"
#include "common/mqtt/client/delivery_queue.h"
#include "common/mqtt/client/routes.h"

namespace vek::mqtt::detail {

class PahoClient final : public Client::Impl,
                         public std::enable_shared_from_this<PahoClient> {
 public:
  PahoClient(ConnectConfig config, ClientLimits limits, const Clock& clock);
  ~PahoClient() override;

  // Creates the library client and starts both threads.
  void Start() override;

  Status Subscribe(std::string_view filter, int qos,
                   MessageHandler handler) override;
  void GroupSubscribe(std::string_view filter, int qos,
                      TopicMessageHandler handler) override;
  Status Unsubscribe(std::string_view filter) override;
  Status Publish(std::string_view topic, int qos, bool retained,
                 std::string_view payload) override;
  Status PublishAsync(std::string_view topic, int qos, bool retained,
                      std::string_view payload) override;
  PublishCounts publishes() const override { return window_->Counts(); }
  void Close() override;

  bool connected() const override { return connected_.load(); }
  uint64_t dropped() const override { return delivery_.Dropped(); }
  const ConnectionSettings& settings() const override { return settings_; }

 private:
  enum class Outcome { kNone, kConnected, kFailed };

  // Library callbacks, on the library's thread: they only hand over.
  static void OnConnectSuccess(void* ctx, MQTTAsync_successData* data);
  static void OnConnectFailure(void* ctx, MQTTAsync_failureData* data);
  static void OnConnectionLost(void* ctx, char* cause);
  static int OnMessage(void* ctx, char* topic, int topic_len,
                       MQTTAsync_message* message);

  void ConnectionLoop();
  // One connection attempt; true when connected.
  bool ConnectOnce();
  // Waits `d` on the clock or until Close; true when closed.
  bool WaitClosed(std::chrono::milliseconds d);
  // Runs `call` with the library handle under the shared handle lock, or
  // returns MQTTASYNC_DISCONNECTED when the client is closed.
  template <typename F>
  int WithHandle(F&& call);
  // Registers a completion, issues the request and waits for its answer.
  // `refused` (optional) is set when the request was not sent or the broker
  // or library answered it with a failure, so it certainly had no effect.
  Status Request(
      const char* what, std::chrono::milliseconds wait, bool pending_ok,
      const std::function<int(MQTTAsync, MQTTAsync_responseOptions*)>& call,
      bool* refused = nullptr);

  const ConnectConfig config_;
  const ConnectionSettings settings_;
  const ClientLimits limits_;
  const Clock& clock_;
  const uint64_t serial_;   // owner key of this client's completions
  const std::string name_;  // for log lines

  // The library handle: created in Start, destroyed in Close. Calls into the
  // library hold handle_mu_ shared (they only queue work); Close holds it
  // exclusively to destroy the handle.
  std::shared_mutex handle_mu_;
  MQTTAsync handle_ = nullptr;  // guarded by handle_mu_

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;               // guarded by mu_
  Outcome outcome_ = Outcome::kNone;  // guarded by mu_: current attempt
  std::string failure_;               // guarded by mu_: reason of kFailed
  bool lost_ = false;                 // guarded by mu_
  std::string lost_cause_;            // guarded by mu_
  std::atomic<bool> connected_{false};
  std::thread connection_thread_;

  RouteTable routes_;

  const std::shared_ptr<detail::PublishWindow> window_;
  detail::DeliveryQueue delivery_;
};

}  // namespace vek::mqtt::detail
