/*
 * Keeps one MQTT client in line with a setting, sends messages through it and answers requests
 * that arrive over it by calling local HTTP routes. Once Start has run, Reconcile is called every
 * second and moves the setting into state_, which Publish reads to stamp each message with a
 * client and topic before queueing it. A sender thread, running since construction, empties that
 * queue. Incoming requests go from OnPull through Proxy and back into Publish, so replies share
 * the queue with all other messages. The flag pulled_ links the parts: whatever ends the
 * subscription clears it, and the next pass subscribes again.
 */
#include "internal/open_api/logic/mqtt_channel.h"

#include <algorithm>
#include <cctype>

#include "common/core/log.h"
#include "common/core/thread.h"
#include "common/mqtt/broker/topic.h"
#include "common/utils/json/parse.h"

namespace vek::open_api {
namespace {

// Bounds the body of a local reply. Raw bodies are sent on in Base64, which adds a third: 16 MiB
// become about 21.3 MiB in the message.
constexpr size_t kMaxProxiedBody = 16 * 1024 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can have for non-ASCII bytes.
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsTlsScheme(std::string_view address) {
  const std::string a = Lower(address);
  for (const char* s : {"ssl://", "tls://", "mqtts://", "wss://"}) {
    if (a.starts_with(s)) return true;
  }
  return false;
}

// A segment that is "." or "..", also with the dots percent-encoded.
bool IsDotSegment(std::string_view seg) {
  const std::string s = Lower(seg);
  std::string decoded;
  for (size_t i = 0; i < s.size(); ++i) {
    // Lower has already turned "%2E" into "%2e", so one spelling is enough. Near the end compare
    // looks at fewer than three characters and simply does not match. For example ".%2E" decodes
    // to "..".
    if (s.compare(i, 3, "%2e") == 0) {
      decoded += '.';
      i += 2;
    } else {
      decoded += s[i];
    }
  }
  return decoded == "." || decoded == "..";
}

// The path without its one leading "/", or kInvalidParameter.
Result<std::string> CheckProxyPath(std::string_view path) {
  // Only one slash is removed: "//api/v1/x" becomes "/api/v1/x" and fails the prefix check below.
  if (path.starts_with('/')) path.remove_prefix(1);
  auto refuse = [&](std::string_view why) {
    return Error(Code::kInvalidParameter,
                 fmt::format("proxy path refused: {}", why));
  };
  if (!path.starts_with("api/v1/") && !path.starts_with("openapi/v1/"))
    return refuse("outside api/v1 and openapi/v1");
  if (path.find_first_of(std::string_view("\r\n\0 \\", 5)) !=
          std::string_view::npos ||
      path.find("://") != std::string_view::npos)
    return refuse("forbidden character");
  // Dot segments matter only in the path, so the query is cut off for this check.
  std::string_view p = path.substr(0, path.find('?'));
  size_t start = 0;
  // With no further slash, end becomes p.size() and start moves past it, which ends the loop after
  // the last segment. "api/v1/.." is checked as "api", "v1" and "..".
  while (start <= p.size()) {
    const size_t end = std::min(p.find('/', start), p.size());
    if (IsDotSegment(p.substr(start, end - start)))
      return refuse("dot segment");
    start = end + 1;
  }
  return std::string(path);
}

}  // namespace

MqttChannel::MqttChannel(SettingReader read, const Clock& clock,
                         MqttChannelOptions options)
    : read_(std::move(read)),
      clock_(clock),
      options_(std::move(options)),
      waiter_(clock),
      sender_([this](std::stop_token st) {
        RunGuarded("openapi mqtt sender", [&] { SendQueued(st); });
      }) {}

// The sender is joined first and the task second, so neither uses the client when it is closed.
// The client is moved out under mu_ but closed without it, because a delivery running OnPull takes
// mu_ in Publish.
MqttChannel::~MqttChannel() {
  sender_.request_stop();
  if (sender_.joinable()) sender_.join();
  Stop();
  mqtt::Client client;
  {
    std::lock_guard lock(mu_);
    client = std::move(state_.client);
  }
  client.Close();
}

void MqttChannel::Start() {
  std::lock_guard lock(task_mu_);
  // The flag is not reset by Stop, so a stopped channel cannot be started again.
  if (started_) return;
  started_ = true;
  task_ = std::jthread([this] {
    while (waiter_.Wait(std::chrono::seconds(1))) {
      RunGuarded("openapi mqtt task", [this] { Reconcile(Context()); });
    }
  });
}

void MqttChannel::Stop() {
  // This must come before the join: the loop of the task ends only when Wait returns false.
  // Holding task_mu_ during the join is possible because the task does not take it.
  waiter_.Stop();
  std::lock_guard lock(task_mu_);
  if (task_.joinable()) task_.join();
}

// Copies everything under one lock, so client and topic belong together, and callers can use the
// client without holding mu_.
MqttChannel::State MqttChannel::Snapshot() {
  std::lock_guard lock(mu_);
  return state_;
}

bool MqttChannel::Active() {
  std::lock_guard lock(mu_);
  return state_.client && !state_.topic.empty();
}

bool MqttChannel::HasClient() { return static_cast<bool>(Snapshot().client); }

void MqttChannel::ReplaceClient(const std::string& address,
                                const std::string& client_id) {
  std::lock_guard replace(replace_mu_);
  // Checked again under replace_mu_, since another call may have made the same replacement while
  // this one waited.
  if (address == Snapshot().address) return;
  mqtt::Client old;
  {
    std::lock_guard lock(mu_);
    old = std::move(state_.client);
    // Until the new client is stored, Publish finds none and returns success without queueing.
    state_.client = mqtt::Client();
  }
  if (old) {
    old.Close();
    pulled_.store(false);
  }
  mqtt::Client fresh;
  // No client is made here, but the address is still recorded below. The next pass therefore sees
  // no change, and the warning is not repeated every second.
  if (!address.empty() && HasUserInfo(address)) {
    VLOG_WARN("openapi mqtt address {} holds credentials: not connected",
              RedactUrl(address));
  } else if (!address.empty()) {
    mqtt::ConnectConfig cfg;
    cfg.Address = address;
    cfg.ClientId = client_id;
    cfg.ConnectRetry = true;
    cfg.AutoReconnect = true;
    // The library reconnects by itself; clearing the flag makes a later pass subscribe again.
    cfg.OnConnectionLost = [this](mqtt::Client&, const Error&) {
      pulled_.store(false);
    };
    if (IsTlsScheme(address)) {
      mqtt::TlsSettings tls;
      tls.ca_file = options_.ca_file;
      tls.verify_server = true;
      cfg.TlsConfig = tls;
    }
    mqtt::ClientLimits limits;
    limits.max_publishes_in_flight = options_.publish_window;
    fresh = mqtt::NewClientV3(std::move(cfg), limits, clock_);
  }
  std::lock_guard lock(mu_);
  state_.client = std::move(fresh);
  state_.address = address;
}

void MqttChannel::Reconcile(const Context& ctx) {
  passes_.fetch_add(1);
  auto setting = read_(ctx, kMqttSettingKey);
  // A failed read or a missing setting leaves the current connection and topics as they are.
  if (!setting || !*setting) return;
  const Json& v = **setting;
  const std::string address = StringMember(v, "address");
  const std::string topic = StringMember(v, "topic");
  const std::string client_id = StringMember(v, "clientId");
  const std::string pull = StringMember(v, "pullTopic");
  {
    std::lock_guard lock(mu_);
    state_.topic = topic;
  }
  {
    std::lock_guard replace(replace_mu_);
    const std::string line =
        fmt::format("{} topic {} pull {}", RedactUrl(address), topic, pull);
    // Skips the very first line if nothing is configured. Clearing a setting later is still
    // logged.
    if (line != logged_ && !(logged_.empty() && address.empty() &&
                             topic.empty() && pull.empty())) {
      VLOG_WARN("openapi mqtt address {}", line);
    }
    logged_ = line;
  }
  if (address != Snapshot().address) ReplaceClient(address, client_id);

  State s = Snapshot();
  if (!s.client || s.topic.empty()) return;
  // The old filter is unsubscribed only if it was active on this client. After a replacement
  // pulled_ is already false, so the new client is not asked to drop a filter it never had.
  if (pull != s.pull) {
    {
      std::lock_guard lock(mu_);
      state_.pull = pull;
    }
    if (!s.pull.empty() && pulled_.load()) (void)s.client.Unsubscribe(s.pull);
    pulled_.store(false);
  }
  if (pull.empty()) return;
  // For example, the filter "a/#" matches the push topic "a/out". A change of the push topic can
  // cause this while the subscription is active, so it is ended first.
  if (mqtt::IsValidTopicFilter(pull) && mqtt::IsValidTopicName(s.topic) &&
      mqtt::TopicMatches(pull, s.topic)) {
    if (pulled_.exchange(false)) (void)s.client.Unsubscribe(pull);
    std::lock_guard replace(replace_mu_);
    // The pair of topics is the key, so the warning comes once per combination and not on each
    // pass.
    const std::string key = pull + "\n" + s.topic;
    if (loop_warned_ != key) {
      loop_warned_ = key;
      VLOG_WARN(
          "openapi mqtt pull topic {} matches the push topic {}: not "
          "subscribed",
          pull, s.topic);
    }
    return;
  }
  if (pulled_.load()) return;
  Status st = s.client.Subscribe(
      pull, 0, [this](std::string_view payload) { OnPull(payload); });
  // pulled_ stays false, so the next pass tries again.
  if (!st) {
    (void)s.client.Unsubscribe(pull);
    return;
  }
  pulled_.store(true);
}

Status MqttChannel::Publish(std::string_view payload) {
  return Publish(std::make_shared<const std::string>(payload));
}

Status MqttChannel::Publish(Payload payload) {
  Outgoing out;
  {
    std::lock_guard lock(mu_);
    if (!state_.client || state_.topic.empty()) return OkStatus();
    // The message keeps its own client and topic; a later change of the setting affects only later
    // messages.
    out = {state_.client, state_.topic, std::move(payload)};
  }
  bool wake = false;
  {
    std::unique_lock lock(out_mu_);
    if (outbox_.size() >= kOutboxLimit) {
      outbox_waits_.fetch_add(1, std::memory_order_relaxed);
      // Waiting releases out_mu_, which lets the sender take the queue and make room.
      if (!room_cv_.wait_for(lock, std::chrono::seconds(1),
                             [&] { return outbox_.size() < kOutboxLimit; })) {
        outbox_timeouts_.fetch_add(1, std::memory_order_relaxed);
        return Error(Code::kOperationTimeout, "openapi mqtt outbox full");
      }
    }
    outbox_.push_back(std::move(out));
    // Read under the lock of the push. If the sender is not sleeping, it checks the queue before
    // its next wait, so leaving out the notification loses nothing.
    wake = sender_sleeping_;
  }
  if (wake) out_cv_.notify_one();
  return OkStatus();
}

void MqttChannel::SendQueued(std::stop_token st) {
  std::deque<Outgoing> batch;
  for (;;) {
    {
      std::unique_lock lock(out_mu_);
      sender_sleeping_ = true;
      // On a stop request this returns whether anything is queued, so the sender still hands over
      // what is left before it ends.
      const bool got = out_cv_.wait(lock, st, [&] { return !outbox_.empty(); });
      sender_sleeping_ = false;
      if (!got) return;
      // Takes the whole queue at once and frees all its places, hence notify_all below. Up to 1000
      // messages can be in the batch while 1000 more are queued.
      batch.swap(outbox_);
    }
    room_cv_.notify_all();
    // Failures are counted by the client (Publishes); a replaced client
    // that was closed meanwhile refuses at once.
    for (Outgoing& o : batch)
      (void)o.client.PublishAsync(o.topic, 0, false, *o.payload);
    batch.clear();
  }
}

mqtt::PublishCounts MqttChannel::Publishes() {
  return Snapshot().client.Publishes();
}

Result<ProxyResult> MqttChannel::Proxy(std::string method,
                                       std::string_view path,
                                       const Json& body) {
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  if (method.empty()) method = "GET";
  if (method != "GET" && method != "POST" && method != "PUT" &&
      method != "DELETE") {
    return Error(Code::kInvalidParameter,
                 fmt::format("proxy method {} not allowed", method));
  }
  ASSIGN_OR_RETURN(std::string checked, CheckProxyPath(path));
  const uint16_t port = options_.web_port ? options_.web_port() : 0;
  if (port == 0) return Error(Code::kOperationFailed, "web port not known");
  http::Request req;
  req.method = method;
  req.url = fmt::format("http://127.0.0.1:{}/{}", port, checked);
  req.headers.emplace_back("Content-Type", "application/json");
  // A request without a body carries JSON null, so the text "null" is sent, also with GET.
  req.body = body.dump();
  req.has_body = true;
  req.path_as_is = true;
  req.keep_body = true;
  req.max_body = kMaxProxiedBody;
  req.timeout = options_.proxy_timeout;
  req.header_timeout = options_.proxy_header_timeout;
  ASSIGN_OR_RETURN(http::Response resp, http_.Do(std::move(req)));
  ProxyResult out;
  if (resp.content_type == "application/json") {
    auto doc = utils::ParseJson(resp.body);
    // JSON without a "code" member is passed on as raw bytes, like any other content type. Of an
    // envelope just three members are kept: {"code":0} becomes code 0, an empty message and null
    // data.
    if (doc && doc->is_object() && doc->contains("code")) {
      const Json& d = *doc;
      out.envelope = true;
      out.body = {{"code", d["code"]},
                  {"message", d.contains("message") ? d["message"] : Json("")},
                  {"data", d.contains("data") ? d["data"] : Json()}};
      return out;
    }
  }
  out.bytes = std::move(resp.body);
  out.content_type = std::move(resp.content_type);
  return out;
}

void MqttChannel::OnPull(std::string_view payload) {
  auto doc = utils::ParseJson(payload);
  if (!doc || !doc->is_object() || StringMember(*doc, "name") != "HttpProxy")
    return;
  // Without "data" the method falls back to GET, but the empty path is refused in Proxy.
  const Json data = doc->contains("data") ? (*doc)["data"] : Json::object();
  const std::string method = StringMember(data, "method");
  const std::string path = StringMember(data, "path");
  const std::string msg_id = StringMember(data, "msgId");
  const Json body =
      data.is_object() && data.contains("body") ? data["body"] : Json();
  auto r = Proxy(method, path, body);
  if (!r) {
    VLOG_WARN("mqtt api pull handler err {}", r.error());
    return;
  }
  // Method and path are echoed as received: a request with "get" is answered with "get", although
  // Proxy used "GET".
  Json reply = {{"method", method}, {"path", path}};
  if (r->envelope) {
    reply["body"] = std::move(r->body);
  } else {
    // Raw bytes need not be valid UTF-8, which a JSON string requires, hence Base64.
    reply["body"] = Base64(r->bytes);
    if (!r->content_type.empty()) reply["contentType"] = r->content_type;
  }
  if (!msg_id.empty()) reply["msgId"] = msg_id;
  // The replace handler substitutes invalid UTF-8, for instance in an echoed path, where the
  // default one would throw.
  const Json message = {{"name", "HttpProxy"}, {"data", std::move(reply)}};
  (void)Publish(message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace vek::open_api
