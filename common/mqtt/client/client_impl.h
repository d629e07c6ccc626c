// The implementation of Client; not for callers.
#pragma once

#include <MQTTAsync.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/mqtt/client/client.h"
#include "common/mqtt/client/delivery_queue.h"

namespace vek::mqtt {
namespace detail {

// The places of PublishAsync's outstanding publishes and the outcomes of
// completed ones. Shared with the completions, which may outlive the client.
// Thread-safe.
class PublishWindow {
 public:
  explicit PublishWindow(size_t limit) : limit_(limit) {}
  // Takes a place; false when none came free within `wait`.
  bool Acquire(std::chrono::milliseconds wait);
  // Gives a place back with the outcome of its publish.
  void Release(bool ok);
  PublishCounts Counts() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t in_flight_ = 0;                 // guarded by mu_
  uint64_t completed_ = 0, failed_ = 0;  // guarded by mu_
};

}  // namespace detail

class Client::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(ConnectConfig config, ClientLimits limits, const Clock& clock);
  ~Impl();

  // Creates the library client and starts both threads.
  void Start();

  Status Subscribe(std::string_view filter, int qos, MessageHandler handler);
  void GroupSubscribe(std::string_view filter, int qos,
                      TopicMessageHandler handler);
  Status Unsubscribe(std::string_view filter);
  Status Publish(std::string_view topic, int qos, bool retained,
                 std::string_view payload);
  Status PublishAsync(std::string_view topic, int qos, bool retained,
                      std::string_view payload);
  PublishCounts publishes() const { return window_->Counts(); }
  void Close();

  bool connected() const { return connected_.load(); }
  uint64_t dropped() const { return delivery_.Dropped(); }
  const ConnectionSettings& settings() const { return settings_; }

 private:
  struct Route {
    std::string filter;
    MessageHandler payload_handler;     // set by Subscribe
    TopicMessageHandler topic_handler;  // set by GroupSubscribe
  };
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
  void Deliver(std::string_view topic, std::string_view payload);
  // Makes delivered_routes_ a copy of routes_; returns the copy it replaces,
  // for the caller to drop after the lock (its handlers may hold the last
  // references to objects of their own).
  [[nodiscard]] std::shared_ptr<const std::vector<Route>> RoutesChangedLocked();
  // Sets the route of route.filter; returns the one it replaced.
  std::optional<Route> SetRoute(Route route);
  // Puts back `previous` for `filter` (or removes the filter's route).
  void RestoreRoute(const std::string& filter, std::optional<Route> previous);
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

  std::mutex routes_mu_;
  std::vector<Route> routes_;  // guarded by routes_mu_, in subscription order
  // What Deliver reads: a copy of routes_ made at every change, so that a
  // message takes the lock only to copy one pointer. Guarded by routes_mu_.
  std::shared_ptr<const std::vector<Route>> delivered_routes_;

  const std::shared_ptr<detail::PublishWindow> window_;
  detail::DeliveryQueue delivery_;
};

}  // namespace vek::mqtt
