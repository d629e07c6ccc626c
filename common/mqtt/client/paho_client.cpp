/*
 * Runs one MQTT client on the Paho asynchronous C library. Start creates the library handle and a
 * connection thread, which connects, waits on cv_ for a loss and reconnects until Close sets
 * closed_. Library callbacks record connection results under mu_, push received messages to
 * delivery_, or finish a request. A request registers a completion under an id and gives the
 * library that id as context; whichever of the answer, a timeout, a lost connection or Close gets
 * to the completion first settles it.
 */
#include "common/mqtt/client/paho_client.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/core/log.h"
#include "common/core/thread.h"
#include "common/mqtt/broker/topic.h"
#include "common/mqtt/client/completion.h"

namespace vek::mqtt::detail {
namespace {

// The SUBACK code for a refused filter. Granted QoS values are 0 to 2, so it cannot be mistaken
// for one.
constexpr int kSubscribeRefused = 0x80;
constexpr std::chrono::milliseconds kCloseGrace{1};
// Real time the library needs after reporting a lost connection before a new
// connect is safe (see ReconnectDelay). The first reconnection delay covers
// it on the system clock; on a fake clock it is still waited for.
constexpr std::chrono::milliseconds kLibrarySettle{1000};

// Shared by all clients of the process, so each gets its own serial and FailCompletions(serial_)
// touches no other client's requests.
std::atomic<uint64_t> next_serial{1};

// The number stays beside the text, so a code for which the library has no text can still be
// identified.
std::string LibraryError(int rc) {
  const char* text = MQTTAsync_strerror(rc);
  return fmt::format("{} ({})", text ? text : "mqtt library error", rc);
}

// The id itself travels in the pointer, not the address of an object, so an answer that comes
// after its waiter has gone refers to no freed memory.
void* IdContext(uint64_t id) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(id));
}
uint64_t ContextId(void* ctx) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ctx));
}

void OnRequestSuccess(void* ctx, MQTTAsync_successData* data) {
  // Null when a timeout, a lost connection or Close took the completion first; the late answer is
  // then ignored.
  auto c = TakeCompletion(ContextId(ctx));
  if (!c) return;
  // A subscription the broker refused still completes at the protocol level.
  if (c->subscribe() && data && data->alt.qos == kSubscribeRefused) {
    c->Complete(Error(Code::kOperationFailed,
                      "mqtt subscription refused by the broker"));
    return;
  }
  c->Complete(OkStatus());
}

void OnRequestFailure(void* ctx, MQTTAsync_failureData* data) {
  auto c = TakeCompletion(ContextId(ctx));
  if (!c) return;
  std::string cause = data ? LibraryError(data->code) : "unknown";
  if (data && data->message) cause += fmt::format(": {}", data->message);
  c->Complete(
      Error(Code::kOperationFailed, "mqtt request failed", std::move(cause)));
}

// The library copies the payload before MQTTAsync_sendMessage returns.
MQTTAsync_message MessageOf(std::string_view payload, int qos, bool retained) {
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  // The library's field is not const, hence the cast. The message only borrows the payload, so the
  // caller's bytes must stay valid until the send call returns.
  msg.payload = const_cast<char*>(payload.data());
  msg.payloadlen = static_cast<int>(payload.size());
  msg.qos = qos;
  msg.retained = retained ? 1 : 0;
  return msg;
}

}  // namespace

// Without a client id the log name comes from the serial, such as "#7". A publish limit of 0 still
// becomes a window of 1.
PahoClient::PahoClient(ConnectConfig config, ClientLimits limits,
                       const Clock& clock)
    : config_(std::move(config)),
      settings_(EffectiveSettings(config_)),
      limits_(limits),
      clock_(clock),
      serial_(next_serial++),
      name_(settings_.client_id.empty() ? fmt::format("#{}", serial_)
                                        : settings_.client_id),
      window_(std::make_shared<PublishWindow>(
          std::max<size_t>(1, limits.max_publishes_in_flight))),
      delivery_("mqtt delivery " + name_, limits.max_queued_messages) {}

// Covers an owner that never called Close; after an earlier Close it does nothing.
PahoClient::~PahoClient() { Close(); }

void PahoClient::Start() {
  MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
  // A publish without a connection is refused instead of being stored for the next one. For the
  // buffer size below, a window of 1000 gives 1100, and the cap of 1000000 keeps the cast within
  // int.
  create.sendWhileDisconnected = 0;
  // The library refuses a publish while this many of the client's are
  // queued, connected or not: room for PublishAsync's window and for the
  // waiting calls beside it.
  create.maxBufferedMessages = static_cast<int>(
      std::min<size_t>(limits_.max_publishes_in_flight + 100, 1'000'000));
  // The handle stays local until its callbacks are installed, because WithHandle gives out handle_
  // as soon as it is set. If either step fails, handle_ stays null, no thread starts and requests
  // get MQTTASYNC_DISCONNECTED.
  MQTTAsync h = nullptr;
  int rc = MQTTAsync_createWithOptions(
      &h, settings_.server_uri.c_str(), settings_.client_id.c_str(),
      MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create);
  if (rc != MQTTASYNC_SUCCESS) {
    VLOG_ERROR("mqtt client {}: cannot use address {}: {}", name_,
               config_.Address, LibraryError(rc));
    return;
  }
  // Callbacks must be installed before the first connect. The last one, for completed deliveries,
  // is left out since each request carries its own success and failure callbacks.
  rc = MQTTAsync_setCallbacks(h, this, &PahoClient::OnConnectionLost,
                              &PahoClient::OnMessage, nullptr);
  if (rc != MQTTASYNC_SUCCESS) {
    VLOG_ERROR("mqtt client {}: cannot install callbacks: {}", name_,
               LibraryError(rc));
    MQTTAsync_destroy(&h);
    return;
  }
  {
    std::unique_lock lock(handle_mu_);
    handle_ = h;
  }
  // Started before the connection thread, which pushes OnConnect as soon as it is connected.
  delivery_.Start(shared_from_this());
  // The captured pointer keeps this object alive while the loop runs, so dropping the outside
  // references does not stop the loop; Close does.
  connection_thread_ = std::thread([self = shared_from_this()] {
    RunGuarded("mqtt connection " + self->name_,
               [&] { self->ConnectionLoop(); });
  });
}

template <typename F>
int PahoClient::WithHandle(F&& call) {
  // Held for the whole call, so Close cannot destroy the handle under it. `call` must therefore
  // not wait for an answer or reach Close, which needs the lock exclusively.
  std::shared_lock lock(handle_mu_);
  if (!handle_) return MQTTASYNC_DISCONNECTED;
  return call(handle_);
}

// ---- connection thread ----

void PahoClient::ConnectionLoop() {
  // Phase one, the first connection. Without retry_first_connection one failure ends the thread
  // for good, and later requests find no connection.
  while (!ConnectOnce()) {
    if (!settings_.retry_first_connection) {
      VLOG_WARN("mqtt client {}: first connection to {} failed; not retrying",
                name_, settings_.server_uri);
      return;
    }
    if (WaitClosed(settings_.first_retry_interval)) return;
  }
  for (;;) {
    std::string cause;
    {
      std::unique_lock lock(mu_);
      // lost_ is a stored flag, so a loss reported before this wait begins is still seen. A Close
      // wins over a loss.
      cv_.wait(lock, [&] { return closed_ || lost_; });
      if (closed_) return;
      cause = lost_cause_;
    }
    connected_ = false;
    Error err(Code::kOperationFailed, "mqtt connection lost", cause);
    // Requests sent on the lost connection get no answer, so their waiters are released now
    // instead of at their time limit.
    FailCompletions(serial_, err);
    // The handler runs on the delivery thread, so a slow one does not hold up reconnecting.
    delivery_.Push(
        [this, err] {
          if (!config_.OnConnectionLost) return;
          Client c = ClientFactory::Wrap(shared_from_this());
          config_.OnConnectionLost(c, err);
        },
        false);
    const auto settled = std::chrono::steady_clock::now() + kLibrarySettle;
    // Attempt 1 comes after 1 s, attempt 2 after another 2 s, attempt 3 after another 4 s. The
    // count starts again at 1 with each loss.
    for (int attempt = 1;; ++attempt) {
      if (WaitClosed(ReconnectDelay(attempt, settings_))) return;
      if (attempt == 1) {
        std::unique_lock lock(mu_);
        if (cv_.wait_until(lock, settled, [&] { return closed_; })) return;
      }
      if (ConnectOnce()) break;
    }
  }
}

bool PahoClient::WaitClosed(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // Connection results and losses also notify cv_; the predicate lets only Close end the wait
  // early.
  return WaitUntil(clock_, cv_, lock, clock_.MonotonicNow() + d,
                   [&] { return closed_; });
}

bool PahoClient::ConnectOnce() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    // Reset before MQTTAsync_connect, because a callback may run before that call returns and a
    // later reset would erase its result. Clearing lost_ keeps the previous loss from being
    // charged to the new connection.
    outcome_ = Outcome::kNone;
    lost_ = false;
  }
  MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
  o.keepAliveInterval = static_cast<int>(settings_.keep_alive.count());
  o.cleansession = settings_.clean_session ? 1 : 0;
  o.connectTimeout = static_cast<int>(settings_.connect_timeout.count());
  o.automaticReconnect = 0;  // reconnection is this thread's
  o.onSuccess = &PahoClient::OnConnectSuccess;
  o.onFailure = &PahoClient::OnConnectFailure;
  // Connection callbacks get the object itself, not an id: the destructor runs Close, which
  // destroys the handle before the members go.
  o.context = this;
  // Declared outside the block below because o.ssl points at it until MQTTAsync_connect has
  // returned.
  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  if (config_.TlsConfig) {
    const TlsSettings& t = *config_.TlsConfig;
    // Null tells the library that a path is not set.
    ssl.trustStore = t.ca_file.empty() ? nullptr : t.ca_file.c_str();
    ssl.keyStore = t.cert_file.empty() ? nullptr : t.cert_file.c_str();
    ssl.privateKey = t.key_file.empty() ? nullptr : t.key_file.c_str();
    // Two switches follow verify_server: this one checks the certificate itself, the next the
    // checks after connecting, such as the host name.
    ssl.enableServerCertAuth = t.verify_server ? 1 : 0;
    ssl.verify = t.verify_server ? 1 : 0;
    o.ssl = &ssl;
  }
  const int rc =
      WithHandle([&](MQTTAsync h) { return MQTTAsync_connect(h, &o); });
  // Success means only that the attempt has begun; its result arrives through outcome_. After a
  // refusal here no callback follows, so there is nothing to wait for.
  if (rc != MQTTASYNC_SUCCESS) {
    VLOG_DEBUG("mqtt client {}: connect not started: {}", name_,
               LibraryError(rc));
    return false;
  }
  // The library ends the attempt by itself after connect_timeout; the margin
  // only guards against an answer that never comes. Once a second the
  // library's own state is checked too, so a connection whose answer went
  // missing is still taken up. Both follow the library's timers, which run
  // in real time, so they do not use the injected clock.
  const auto deadline = std::chrono::steady_clock::now() +
                        settings_.connect_timeout + std::chrono::seconds(5);
  std::unique_lock lock(mu_);
  // With the 30 s connect timeout this gives up after about 35 s. A recorded success is checked
  // before the deadline, so one that arrives at the last moment still counts.
  for (;;) {
    if (closed_) return false;
    if (outcome_ == Outcome::kConnected) break;
    if (outcome_ == Outcome::kFailed ||
        std::chrono::steady_clock::now() >= deadline) {
      VLOG_DEBUG("mqtt client {}: connect to {} failed: {}", name_,
                 settings_.server_uri,
                 outcome_ == Outcome::kFailed ? failure_ : "no answer");
      return false;
    }
    cv_.wait_for(lock, std::chrono::seconds(1));
    if (closed_ || outcome_ != Outcome::kNone) continue;
    // mu_ is released around the library call, so that a callback that needs it is not held up
    // meanwhile.
    lock.unlock();
    const bool up = WithHandle([](MQTTAsync h) {
                      return MQTTAsync_isConnected(h) ? MQTTASYNC_SUCCESS
                                                      : MQTTASYNC_FAILURE;
                    }) == MQTTASYNC_SUCCESS;
    lock.lock();
    // Checked again because a callback may have stored a result while mu_ was free; that result
    // stands.
    if (up && outcome_ == Outcome::kNone) outcome_ = Outcome::kConnected;
  }
  lock.unlock();
  connected_ = true;
  // First connections and reconnections both pass here, so OnConnect runs for each.
  delivery_.Push(
      [this] {
        if (!config_.OnConnect) return;
        Client c = ClientFactory::Wrap(shared_from_this());
        config_.OnConnect(c);
      },
      false);
  return true;
}

// ---- library callbacks ----

void PahoClient::OnConnectSuccess(void* ctx, MQTTAsync_successData*) {
  auto* self = static_cast<PahoClient*>(ctx);
  {
    // Changed under mu_, so ConnectOnce cannot miss it between its check and its wait.
    std::lock_guard lock(self->mu_);
    self->outcome_ = Outcome::kConnected;
  }
  self->cv_.notify_all();
}

void PahoClient::OnConnectFailure(void* ctx, MQTTAsync_failureData* data) {
  auto* self = static_cast<PahoClient*>(ctx);
  {
    std::lock_guard lock(self->mu_);
    self->outcome_ = Outcome::kFailed;
    // Copied into a string because the data belongs to the library and lasts only for this
    // callback.
    self->failure_ = data ? LibraryError(data->code) : "unknown";
    if (data && data->message)
      self->failure_ += fmt::format(": {}", data->message);
  }
  self->cv_.notify_all();
}

void PahoClient::OnConnectionLost(void* ctx, char* cause) {
  auto* self = static_cast<PahoClient*>(ctx);
  {
    std::lock_guard lock(self->mu_);
    self->lost_ = true;
    self->lost_cause_ = cause ? cause : "connection closed";
  }
  self->cv_.notify_all();
  // The text is already copied into lost_cause_, and the callback has to free it.
  if (cause) MQTTAsync_free(cause);
}

int PahoClient::OnMessage(void* ctx, char* topic, int topic_len,
                          MQTTAsync_message* message) {
  auto* self = static_cast<PahoClient*>(ctx);
  // The library gives a length only when the topic contains NUL characters; with 0 it is an
  // ordinary C string.
  std::string t = topic_len > 0
                      ? std::string(topic, static_cast<size_t>(topic_len))
                      : std::string(topic);
  std::string payload;
  if (message->payload && message->payloadlen > 0) {
    payload.assign(static_cast<const char*>(message->payload),
                   static_cast<size_t>(message->payloadlen));
  }
  // Both are freed here, once, after the copies are made; returning 1 below tells the library that
  // the message has been taken over.
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topic);
  const bool queued = self->delivery_.Push(
      [self, t = std::move(t), payload = std::move(payload)] {
        self->routes_.Deliver(t, payload);
      },
      true);
  if (!queued) {
    const uint64_t n = self->delivery_.Dropped();
    // Logs drops 1, 1000, 2000 and so on, so a long overload does not fill the log.
    if (n == 1 || n % 1000 == 0) {
      VLOG_WARN(
          "mqtt client {}: delivery queue full, {} messages dropped so far",
          self->name_, n);
    }
  }
  // Returned for a dropped message too: 0 would make the library offer it again, although it is
  // already freed.
  return 1;
}

// ---- operations ----

Status PahoClient::Request(
    const char* what, std::chrono::milliseconds wait, bool pending_ok,
    const std::function<int(MQTTAsync, MQTTAsync_responseOptions*)>& call,
    bool* refused) {
  // `what` is more than message text: exactly "subscribe" makes OnRequestSuccess look for the
  // broker's refusal code.
  auto c = std::make_shared<Completion>(std::strcmp(what, "subscribe") == 0);
  // Registered before the call, since the answer may arrive on the library's thread before the
  // call returns.
  const uint64_t id = RegisterCompletion(serial_, c);
  MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
  ro.onSuccess = &OnRequestSuccess;
  ro.onFailure = &OnRequestFailure;
  ro.context = IdContext(id);
  const int rc = WithHandle([&](MQTTAsync h) { return call(h, &ro); });
  // Nothing was sent, so no callback will take the completion; it is removed here.
  if (rc != MQTTASYNC_SUCCESS) {
    (void)TakeCompletion(id);
    if (refused) *refused = true;
    return Error(Code::kOperationFailed, fmt::format("mqtt {} failed", what),
                 LibraryError(rc));
  }
  std::optional<Status> st = c->WaitFor(wait);
  if (st) {
    // A failure without an answer, as after a lost connection, leaves open whether the broker
    // acted, so it does not count as refused.
    if (refused) *refused = !*st && c->answered();
    return *st;
  }
  if (pending_ok)
    return OkStatus();  // still pending: it goes on in the background
  (void)TakeCompletion(id);
  // A timeout leaves `refused` alone for the same reason: the broker may still have accepted the
  // request.
  return Error(Code::kOperationTimeout,
               fmt::format("mqtt {} not answered in time", what));
}

Status PahoClient::Subscribe(std::string_view filter, int qos,
                             MessageHandler handler) {
  // The library needs a NUL-terminated string, which a string_view does not promise.
  const std::string f(filter);
  return routes_.Subscribe(
      RouteTable::Route{f, std::move(handler), nullptr}, [&](bool* refused) {
        return Request(
            "subscribe", limits_.max_wait, false,
            [&](MQTTAsync h, MQTTAsync_responseOptions* ro) {
              return MQTTAsync_subscribe(h, f.c_str(), qos, ro);
            },
            refused);
      });
}

void PahoClient::GroupSubscribe(std::string_view filter, int qos,
                                TopicMessageHandler handler) {
  const std::string f(filter);
  // The route goes in first and stays whatever the library returns; no response options are
  // passed, so no answer is awaited.
  routes_.Set(RouteTable::Route{f, nullptr, std::move(handler)});
  (void)WithHandle([&](MQTTAsync h) {
    return MQTTAsync_subscribe(h, f.c_str(), qos, nullptr);
  });
}

Status PahoClient::Unsubscribe(std::string_view filter) {
  const std::string f(filter);
  // Removed before the broker is asked, so the handler gets no further messages even if the
  // request fails or times out.
  routes_.Remove(f);
  return Request("unsubscribe", limits_.max_wait, false,
                 [&](MQTTAsync h, MQTTAsync_responseOptions* ro) {
                   return MQTTAsync_unsubscribe(h, f.c_str(), ro);
                 });
}

Status PahoClient::Publish(std::string_view topic, int qos, bool retained,
                           std::string_view payload) {
  const std::string t(topic);
  MQTTAsync_message msg = MessageOf(payload, qos, retained);
  // After kPublishWait without an answer this returns OK while the publish goes on, so OK does not
  // prove that the broker has the message.
  return Request("publish", kPublishWait, true,
                 [&](MQTTAsync h, MQTTAsync_responseOptions* ro) {
                   return MQTTAsync_sendMessage(h, t.c_str(), &msg, ro);
                 });
}

Status PahoClient::PublishAsync(std::string_view topic, int qos, bool retained,
                                std::string_view payload) {
  // Null when the window is full; the message is then neither registered nor sent.
  auto c = PublishWindow::Take(window_);
  if (!c) {
    return Error(Code::kOperationTimeout,
                 "mqtt publish: too many publishes in flight");
  }
  const uint64_t id = RegisterCompletion(serial_, c);
  const std::string t(topic);
  MQTTAsync_message msg = MessageOf(payload, qos, retained);
  MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
  ro.onSuccess = &OnRequestSuccess;
  ro.onFailure = &OnRequestFailure;
  ro.context = IdContext(id);
  const int rc = WithHandle([&](MQTTAsync h) {
    return MQTTAsync_sendMessage(h, t.c_str(), &msg, &ro);
  });
  // OK means that the library took the message. Its later result goes to the completion, not to
  // this caller.
  if (rc == MQTTASYNC_SUCCESS) return OkStatus();
  Error err(Code::kOperationFailed, "mqtt publish failed", LibraryError(rc));
  // Not sent, so no answer comes: complete it here (unless a lost
  // connection already did).
  if (auto taken = TakeCompletion(id)) taken->Complete(err);
  return err;
}

void PahoClient::Close() {
  {
    std::lock_guard lock(mu_);
    // A second caller returns at once, even while the first is still closing.
    if (closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
  if (connected_.exchange(false)) {
    MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
    d.timeout = static_cast<int>(kCloseGrace.count());
    (void)WithHandle([&](MQTTAsync h) { return MQTTAsync_disconnect(h, &d); });
  }
  // The thread uses the handle and pushes to delivery_, so it must end before either goes. Close
  // must not run on that thread, which cannot join itself.
  if (connection_thread_.joinable()) connection_thread_.join();
  // Done before the queue stops, so a handler waiting for an answer on the delivery thread can
  // return without using up its time limit.
  FailCompletions(serial_, Error(Code::kOperationFailed, "mqtt client closed"));
  delivery_.Stop();
  {
    // The exclusive lock waits for library calls in progress; later ones find a null handle and
    // get MQTTASYNC_DISCONNECTED.
    std::unique_lock lock(handle_mu_);
    if (handle_) MQTTAsync_destroy(&handle_);
    handle_ = nullptr;
  }
  // A publish that got in between the first call and the handle's end has
  // no answer coming either.
  FailCompletions(serial_, Error(Code::kOperationFailed, "mqtt client closed"));
  // The caller's own handle keeps this object alive until Close returns.
  routes_.Clear();
}

}  // namespace vek::mqtt::detail
