/*
 * Queues MQTT requests from calling threads and runs the one thread that connects, serves and
 * reconnects the socket. A request enters through Queue, which under mu_ appends its bytes to out_
 * and records its completion in pending_ or out_written_; the caller then blocks in Await or
 * leaves at once. The thread repeats RunConnection and, after a loss, fails whatever is still
 * outstanding before it waits to retry. Start must come before any request can succeed, and Close
 * ends the thread first and only then fails what remains. Completions are run after mu_ is
 * released.
 */
#include "common/mqtt/client/tcp_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <set>
#include <span>
#include <utility>

#include "common/core/log.h"
#include "common/core/thread.h"
#include "common/mqtt/broker/packet.h"
#include "common/mqtt/broker/topic.h"
#include "common/mqtt/client/tcp_connection.h"

namespace vek::mqtt::detail {
namespace {

// Numbers clients without a client id for their log name; atomic because clients may be built on
// several threads.
std::atomic<uint64_t> next_serial{1};

// Out-of-range values are clamped, not refused: 7 becomes 2 and -1 becomes 0.
uint8_t QosOf(int qos) { return static_cast<uint8_t>(std::clamp(qos, 0, 2)); }

Error NotConnected(const char* what) {
  return Error(Code::kOperationFailed, fmt::format("mqtt {} failed", what),
               "not connected");
}

}  // namespace

std::string SystemError(std::string_view what, int err) {
  return fmt::format("{}: {}", what, std::strerror(err));
}

// The result is also capped at 60,000 ms and never negative, since poll takes a negative time-out
// as endless. With 0.4 ms left the cast gives 0 and the result is 1; with the deadline 5 ms past,
// -4 becomes 0.
int PollMs(Steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Steady::now());
  // Rounded up, so that a wake-up never comes just before the deadline.
  return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60'000));
}

// Empties `done`, so a second call with the same vector completes nothing twice. Call it without
// mu_ held, as the callers here do.
void Complete(std::vector<std::shared_ptr<Completion>>& done, const Status& st,
              bool answered) {
  for (auto& c : done) c->Complete(st, answered);
  done.clear();
}

std::optional<HostPort> ParseBrokerAddress(std::string_view address) {
  std::string_view rest = address;
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = rest.substr(0, sep);
    if (scheme != "tcp" && scheme != "mqtt") return std::nullopt;
    rest.remove_prefix(sep + 3);
  }
  HostPort hp;
  std::string_view port = "1883";
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = std::string(rest.substr(1, close - 1));
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    // The last colon splits off the port, and a colon left over means an unbracketed IPv6 address.
    // "::1:1883" gives port "1883" and host "::1", which the next check refuses as ambiguous.
    const auto colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      rest = rest.substr(0, colon);
    }
    if (rest.find(':') != std::string_view::npos) return std::nullopt;
    hp.host = std::string(rest);
  }
  if (hp.host.empty() ||
      hp.host.find_first_of("/ \t\r\n@") != std::string::npos) {
    return std::nullopt;
  }
  unsigned value = 0;
  // from_chars stops at the first non-digit, so `end` must reach the end of the text: "12x" parses
  // as 12 but is refused. A number too large for `value` is caught by `ec`.
  const auto [end, ec] =
      std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      value == 0 || value > 65535) {
    return std::nullopt;
  }
  hp.port = std::string(port);
  return hp;
}

bool UsesOwnTransport(const ConnectConfig& config) {
  if (config.TlsConfig) return false;
  // Looks at the effective URI rather than config.Address, which may lack a scheme.
  const std::string uri = EffectiveSettings(config).server_uri;
  return uri.starts_with("tcp://") || uri.starts_with("mqtt://");
}

// Members are initialised in the order the class declares them, which this list relies on:
// settings_ reads the config_ already moved into place, and name_ and address_ read settings_. The
// window holds at least one publish even when the limit is 0. The clock is kept by reference and
// must outlive the client.
TcpClient::TcpClient(ConnectConfig config, ClientLimits limits,
                     const Clock& clock)
    : config_(std::move(config)),
      settings_(EffectiveSettings(config_)),
      limits_(limits),
      clock_(clock),
      name_(settings_.client_id.empty() ? fmt::format("#{}", next_serial++)
                                        : settings_.client_id),
      address_(ParseBrokerAddress(settings_.server_uri)),
      window_(std::make_shared<PublishWindow>(
          std::max<size_t>(1, limits.max_publishes_in_flight))),
      delivery_("mqtt delivery " + name_, limits.max_queued_messages) {}

// Close joins the connection thread, which polls wake_fd_, so the descriptor may be closed only
// afterwards.
TcpClient::~TcpClient() {
  Close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Needs an object already owned by a shared_ptr, because of shared_from_this. When it gives up
// early no thread exists, up_ stays false and every request fails as not connected.
void TcpClient::Start() {
  if (!address_) {
    VLOG_ERROR("mqtt client {}: cannot use address {}: not a host and port",
               name_, config_.Address);
    return;
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    VLOG_ERROR("mqtt client {}: {}", name_, SystemError("eventfd", errno));
    return;
  }
  delivery_.Start(shared_from_this());
  // The thread holds a reference of its own, so the client cannot be destroyed while the loop
  // runs.
  connection_thread_ = std::thread([self = shared_from_this()] {
    (void)MarkIoThread();
    RunGuarded("mqtt connection " + self->name_,
               [&] { self->ConnectionLoop(); });
  });
}

void TcpClient::ConnectionLoop() {
  bool ever_up = false;
  int attempt = 0;
  for (;;) {
    Ended e = RunConnection();
    // Outstanding requests are left for Close, which fails them after joining this thread.
    if (e.closed) return;
    if (e.was_up) {
      ever_up = true;
      attempt = 0;
      connected_ = false;
      Error err(Code::kOperationFailed, "mqtt connection lost", e.cause);
      std::vector<std::shared_ptr<Completion>> failed;
      {
        // Clearing up_ and taking the requests under one lock leaves no gap in which Queue could
        // add a request that nobody would fail.
        std::lock_guard lock(mu_);
        up_ = false;
        failed = TakeAllLocked();
      }
      Complete(failed, err, false);
      delivery_.Push(
          [this, err] {
            if (!config_.OnConnectionLost) return;
            Client c = ClientFactory::Wrap(shared_from_this());
            config_.OnConnectionLost(c, err);
          },
          false);
    } else {
      VLOG_DEBUG("mqtt client {}: connect to {} failed: {}", name_,
                 settings_.server_uri, e.cause);
    }
    // Until the first success the delay is constant and retrying is optional. After it, `attempt`
    // counts the tries since the last loss, so the first delay after a loss is ReconnectDelay(1,
    // ...).
    if (!ever_up) {
      if (!settings_.retry_first_connection) {
        VLOG_WARN("mqtt client {}: first connection to {} failed; not retrying",
                  name_, settings_.server_uri);
        return;
      }
      if (WaitClosed(settings_.first_retry_interval)) return;
    } else if (WaitClosed(ReconnectDelay(++attempt, settings_))) {
      return;
    }
  }
}

TcpClient::Ended TcpClient::RunConnection() {
  Ended ended;
  // One deadline covers name resolution, all addresses tried and the start of Serve, so each step
  // gets only what the earlier ones left.
  const auto deadline = Steady::now() + settings_.connect_timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(address_->host.c_str(), address_->port.c_str(),
                             &hints, &found);
      rc != 0) {
    ended.cause = fmt::format("cannot resolve {}: {}", address_->host,
                              ::gai_strerror(rc));
    return ended;
  }
  int fd = -1;
  // Overwritten by each failure, so the caller learns the cause of the last address tried.
  ended.cause = "no address to connect to";
  for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
    int s =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                 ai->ai_protocol);
    if (s < 0) {
      ended.cause = SystemError("socket", errno);
      continue;
    }
    // A non-blocking connect normally returns EINPROGRESS; the outcome is known once poll reports
    // the socket.
    if (::connect(s, ai->ai_addr, ai->ai_addrlen) != 0 &&
        errno != EINPROGRESS) {
      ended.cause = SystemError("connect", errno);
      ::close(s);
      continue;
    }
    // Waits for the connection, or for Close.
    for (;;) {
      pollfd fds[2] = {{s, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
      const int n = ::poll(fds, 2, PollMs(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (fds[1].revents & POLLIN) {
        // Reading resets the eventfd counter; otherwise poll would return at once every time.
        uint64_t count;
        (void)!::read(wake_fd_, &count, sizeof count);
        std::lock_guard lock(mu_);
        // Close sets closed_ before it signals, so finding it false means a leftover signal, such
        // as a Queue call that signalled after the previous connection was lost. The wait then
        // goes on.
        if (closed_) {
          ::close(s);
          ::freeaddrinfo(found);
          ended.closed = true;
          return ended;
        }
      }
      if (n == 0 || Steady::now() >= deadline) {
        ended.cause = "connect timed out";
        break;
      }
      // Only the eventfd fired, so the connection is still undecided.
      if (fds[0].revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
      // A failed connect also wakes poll, so SO_ERROR alone tells success from failure.
      if (err == 0) {
        fd = s;
      } else {
        ended.cause = SystemError("connect", err);
      }
      break;
    }
    if (fd < 0) ::close(s);
  }
  ::freeaddrinfo(found);
  if (fd < 0) return ended;
  // Sends small packets such as acknowledgements at once instead of holding them back to be
  // merged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Connection conn(*this, fd);
  return conn.Serve(deadline);
}

// Runs on clock_, while socket deadlines use Steady, so a substituted clock changes retry delays
// but not connect time-outs.
bool TcpClient::WaitClosed(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return WaitUntil(clock_, cv_, lock, clock_.MonotonicNow() + d,
                   [&] { return closed_; });
}

// Signals add up in the counter, so several before the thread reads are seen as one. The write can
// be ignored when it fails on a full counter, as the eventfd is then readable anyway.
void TcpClient::Wake() {
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

// The caller holds mu_ and completes the result after releasing it. Clearing out_ keeps packets of
// a dead connection from being sent on the next one.
std::vector<std::shared_ptr<Completion>> TcpClient::TakeAllLocked() {
  std::vector<std::shared_ptr<Completion>> all;
  for (auto& [id, c] : pending_) all.push_back(std::move(c));
  pending_.clear();
  for (auto& w : out_written_) all.push_back(std::move(w.completion));
  out_written_.clear();
  out_.clear();
  return all;
}

// On failure `c` is not completed and nothing stays queued, so the caller must deal with it.
// `encode` runs before Queue returns, with mu_ held: it may capture by reference but must not call
// back into the client.
Status TcpClient::Queue(const char* what, bool publish, bool needs_id,
                        std::shared_ptr<Completion> c,
                        const std::function<std::string(uint16_t id)>& encode,
                        uint16_t* id_out) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !up_) return NotConnected(what);
    uint16_t id = 0;
    if (needs_id) {
      // The next id no request of this connection is waiting on.
      for (int tries = 0; tries < 65535; ++tries) {
        // Packet id 0 is not allowed in MQTT, so 65535 wraps to 1 and 0 can mean "none found".
        // With last_id_ at 65534 and 65535 still pending, the tries go 65535, then 1.
        last_id_ = static_cast<uint16_t>(last_id_ == 65535 ? 1 : last_id_ + 1);
        if (!pending_.contains(last_id_)) {
          id = last_id_;
          break;
        }
      }
      if (id == 0) {
        return Error(Code::kOperationFailed,
                     fmt::format("mqtt {} failed", what),
                     "every packet id is in use");
      }
      // Registered under the same lock that adds the packet, so the answer cannot arrive before
      // its entry exists.
      pending_.emplace(id, std::move(c));
    }
    wake = out_.empty();
    const std::string packet = encode(id);
    // Counts both the bytes still in out_ and those the thread already took. Exactly kMaxUnsent is
    // accepted, one byte more is refused. Subscribe and unsubscribe requests skip this check.
    if (publish &&
        out_.size() + backlog_.load(std::memory_order_relaxed) + packet.size() >
            kMaxUnsent) {
      if (id != 0) pending_.erase(id);
      return Error(Code::kOperationFailed, fmt::format("mqtt {} failed", what),
                   "the broker is not taking the client's output");
    }
    out_ += packet;
    // The end is taken after appending: a 20-byte packet added to 100 queued bytes ends at 120.
    if (!needs_id && c) out_written_.push_back({out_.size(), std::move(c)});
    if (id_out) *id_out = id;
  }
  // Signalled after the lock is released, so the thread does not wake just to wait for mu_.
  if (wake) Wake();
  return OkStatus();
}

Status TcpClient::Await(const char* what, const std::shared_ptr<Completion>& c,
                        uint16_t id, std::chrono::milliseconds wait,
                        bool pending_ok) {
  if (std::optional<Status> st = c->WaitFor(wait)) return *st;
  if (pending_ok) return OkStatus();  // goes on in the background
  // Frees the id for reuse. Id 0 belongs to a QoS 0 publish, which has no entry.
  if (id != 0) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  }
  return Error(Code::kOperationTimeout,
               fmt::format("mqtt {} not answered in time", what));
}

Status TcpClient::Subscribe(std::string_view filter, int qos,
                            MessageHandler handler) {
  const std::string f(filter);
  return routes_.Subscribe(
      RouteTable::Route{f, std::move(handler), nullptr}, [&](bool* refused) {
        auto c = std::make_shared<Completion>(true);
        uint16_t id = 0;
        Status st = Queue(
            "subscribe", false, true, c,
            [&](uint16_t i) { return EncodeSubscribe(i, f, QosOf(qos)); }, &id);
        // `refused` is true when the request was never queued or the broker answered with a
        // failure. After a time-out or a lost connection it is false, as the broker may have
        // accepted the filter.
        if (!st) {
          *refused = true;
          return st;
        }
        st = Await("subscribe", c, id, limits_.max_wait, false);
        *refused = !st && c->answered();
        return st;
      });
}

void TcpClient::GroupSubscribe(std::string_view filter, int qos,
                               TopicMessageHandler handler) {
  const std::string f(filter);
  // The route is set before the request goes out, so a message sent right after the broker accepts
  // finds it. It stays even when queueing fails.
  routes_.Set(RouteTable::Route{f, nullptr, std::move(handler)});
  (void)Queue(
      "subscribe", false, true, std::make_shared<Completion>(true),
      [&](uint16_t i) { return EncodeSubscribe(i, f, QosOf(qos)); }, nullptr);
}

Status TcpClient::Unsubscribe(std::string_view filter) {
  const std::string f(filter);
  // Removed first, so the route is gone even when the request then fails or times out.
  routes_.Remove(f);
  auto c = std::make_shared<Completion>();
  uint16_t id = 0;
  RETURN_IF_ERROR(Queue(
      "unsubscribe", false, true, c,
      [&](uint16_t i) { return EncodeUnsubscribe(i, f); }, &id));
  return Await("unsubscribe", c, id, limits_.max_wait, false);
}

Status TcpClient::SendPublish(std::string_view topic, int qos, bool retained,
                              std::string_view payload,
                              std::shared_ptr<Completion> c, uint16_t* id_out) {
  const uint8_t q = QosOf(qos);
  return Queue(
      "publish", true, q > 0, std::move(c),
      [&](uint16_t i) {
        return EncodeQosPublish(topic, payload, q, retained, i);
      },
      id_out);
}

Status TcpClient::Publish(std::string_view topic, int qos, bool retained,
                          std::string_view payload) {
  auto c = std::make_shared<Completion>();
  uint16_t id = 0;
  RETURN_IF_ERROR(SendPublish(topic, qos, retained, payload, c, &id));
  // Running out of time returns OK here, so success does not prove delivery; a failure within the
  // wait is still reported.
  return Await("publish", c, id, kPublishWait, true);
}

Status TcpClient::PublishAsync(std::string_view topic, int qos, bool retained,
                               std::string_view payload) {
  auto c = PublishWindow::Take(window_);
  if (!c) {
    return Error(Code::kOperationTimeout,
                 "mqtt publish: too many publishes in flight");
  }
  Status st = SendPublish(topic, qos, retained, payload, c, nullptr);
  // Nothing else holds this completion after a failed Queue, so it must be completed here to be
  // counted as finished.
  if (!st) c->Complete(st, false);  // not sent, so no answer comes
  return st;
}

void TcpClient::Close() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Added under the lock that sets closed_, so DISCONNECT follows all queued packets and nothing
    // can be queued after it.
    if (up_) out_ += EncodeDisconnect();
    wake = wake_fd_ >= 0;
  }
  // The thread may be in a retry delay, which waits on cv_, or in poll, which watches the eventfd,
  // so both are signalled.
  cv_.notify_all();
  if (wake) Wake();
  // Not joinable when Start made no thread. Close must not run on the connection thread, which
  // cannot join itself.
  if (connection_thread_.joinable()) connection_thread_.join();
  connected_ = false;
  std::vector<std::shared_ptr<Completion>> failed;
  {
    std::lock_guard lock(mu_);
    up_ = false;
    failed = TakeAllLocked();
  }
  Complete(failed, Error(Code::kOperationFailed, "mqtt client closed"), false);
  delivery_.Stop();
  // The caller's own handle keeps this object alive until Close returns.
  routes_.Clear();
}

}  // namespace vek::mqtt::detail
