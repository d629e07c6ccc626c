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

namespace vek::mqtt::detail {
namespace {

using Steady = std::chrono::steady_clock;
constexpr uint8_t kSubscribeRefused = 0x80;

std::atomic<uint64_t> next_serial{1};

std::string SystemError(std::string_view what, int err) {
  return fmt::format("{}: {}", what, std::strerror(err));
}

uint8_t QosOf(int qos) { return static_cast<uint8_t>(std::clamp(qos, 0, 2)); }

Error NotConnected(const char* what) {
  return Error(Code::kOperationFailed, fmt::format("mqtt {} failed", what),
               "not connected");
}

int PollMs(Steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Steady::now());
  // Rounded up, so that a wake-up never comes just before the deadline.
  return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60'000));
}

void Complete(std::vector<std::shared_ptr<Completion>>& done, const Status& st,
              bool answered) {
  for (auto& c : done) c->Complete(st, answered);
  done.clear();
}

}  // namespace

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
  const std::string uri = EffectiveSettings(config).server_uri;
  return uri.starts_with("tcp://") || uri.starts_with("mqtt://");
}

// ---- one connection, on the connection thread ----

class TcpClient::Connection {
 public:
  Connection(TcpClient& client, int fd) : c_(client), fd_(fd) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends CONNECT and serves the socket until the connection ends.
  Ended Serve(Steady::time_point connect_deadline);

 private:
  // Takes what callers queued; true when the client is closing.
  bool TakeQueued();
  // Writes what the socket accepts; false (with `why`) when writing failed.
  bool Flush(std::string* why);
  // Reads once and handles every complete packet; false (with `why`) when
  // the connection is over.
  bool ReadAndHandle(std::string* why);
  bool Handle(const FixedHeader& h, std::span<const uint8_t> body,
              std::string* why);
  void OnPublish(const PublishPacket& p);
  // Completes request `id` with `st` (after the current pass).
  void Answer(uint16_t id, Status st);
  void Append(const std::string& packet) {
    wbuf_ += packet;
    appended_ += packet.size();
  }
  // Marks the client connected once the broker accepted it.
  void Up();
  // Fails the QoS 0 publishes not written yet.
  void FailWritten(const Status& st);
  // Completes the requests answered or written so far; every way out of
  // Serve calls it, so no waiter is left to its time-out.
  void CompleteAnswered();

  TcpClient& c_;
  int fd_;
  bool up_ = false;

  std::vector<uint8_t> in_;
  size_t in_begin_ = 0, in_end_ = 0;

  std::string wbuf_;  // bytes not yet written, from wpos_
  size_t wpos_ = 0;
  uint64_t appended_ = 0;                        // bytes ever put into wbuf_
  uint64_t written_ = 0;                         // bytes ever written
  std::deque<Written> written_waiters_;          // QoS 0 publishes, by end
  std::vector<std::shared_ptr<Completion>> ok_;  // answered, to complete
  std::vector<std::pair<std::shared_ptr<Completion>, Status>> answered_;

  std::set<uint16_t> qos2_received_;  // ids awaiting PUBREL
  Steady::time_point last_write_ = Steady::now();
  bool ping_out_ = false;
  Steady::time_point ping_sent_;
};

TcpClient::Ended TcpClient::Connection::Serve(
    Steady::time_point connect_deadline) {
  Ended ended;
  Append(EncodeConnect(c_.settings_.client_id, c_.settings_.clean_session,
                       static_cast<uint16_t>(std::min<int64_t>(
                           c_.settings_.keep_alive.count(), 65535))));
  const auto keep_alive =
      std::chrono::duration_cast<Steady::duration>(c_.settings_.keep_alive);
  const auto ping_timeout =
      std::chrono::duration_cast<Steady::duration>(c_.settings_.ping_timeout);
  std::string why;
  for (;;) {
    const bool closing = TakeQueued();
    if (closing) {
      // DISCONNECT went into the queue with Close; what fits now is all
      // that is sent.
      std::string ignored;
      (void)Flush(&ignored);
      FailWritten(Error(Code::kOperationFailed, "mqtt client closed"));
      CompleteAnswered();
      ended.closed = true;
      ended.was_up = up_;
      return ended;
    }
    if (!Flush(&why)) break;
    CompleteAnswered();

    const auto now = Steady::now();
    Steady::time_point deadline;
    if (!up_) {
      if (now >= connect_deadline) {
        why = "no connection acknowledgement in time";
        break;
      }
      deadline = connect_deadline;
    } else if (ping_out_) {
      if (now - ping_sent_ >= ping_timeout) {
        why = "no keep-alive answer in time";
        break;
      }
      deadline = ping_sent_ + ping_timeout;
    } else if (keep_alive.count() > 0) {
      if (now - last_write_ >= keep_alive) {
        Append(EncodePingreq());
        ping_out_ = true;
        ping_sent_ = now;
        continue;
      }
      deadline = last_write_ + keep_alive;
    } else {
      deadline = now + std::chrono::seconds(60);
    }
    pollfd fds[2] = {
        {fd_, static_cast<short>(POLLIN | (wpos_ < wbuf_.size() ? POLLOUT : 0)),
         0},
        {c_.wake_fd_, POLLIN, 0},
    };
    const int n = ::poll(fds, 2, PollMs(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      why = SystemError("poll", errno);
      break;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      (void)!::read(c_.wake_fd_, &count, sizeof count);
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!ReadAndHandle(&why)) break;
    }
  }
  // Lost, or never accepted.
  FailWritten(Error(Code::kOperationFailed,
                    up_ ? "mqtt connection lost" : "mqtt connect failed", why));
  CompleteAnswered();
  ended.was_up = up_;
  ended.cause = why;
  return ended;
}

bool TcpClient::Connection::TakeQueued() {
  std::string taken;
  std::vector<Written> written;
  bool closing;
  {
    std::lock_guard lock(c_.mu_);
    closing = c_.closed_;
    taken.swap(c_.out_);
    written.swap(c_.out_written_);
  }
  if (taken.empty()) return closing;
  const uint64_t base = appended_;
  wbuf_ += taken;
  appended_ += taken.size();
  for (auto& w : written) {
    written_waiters_.push_back({base + w.end, std::move(w.completion)});
  }
  return closing;
}

bool TcpClient::Connection::Flush(std::string* why) {
  while (wpos_ < wbuf_.size()) {
    const ssize_t n = ::send(fd_, wbuf_.data() + wpos_, wbuf_.size() - wpos_,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      *why = SystemError("send", errno);
      return false;
    }
    wpos_ += static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
    last_write_ = Steady::now();
  }
  c_.backlog_.store(wbuf_.size() - wpos_, std::memory_order_relaxed);
  if (wpos_ == wbuf_.size()) {
    wbuf_.clear();
    wpos_ = 0;
  } else if (wpos_ > kReadChunk && wpos_ * 2 > wbuf_.size()) {
    wbuf_.erase(0, wpos_);
    wpos_ = 0;
  }
  while (!written_waiters_.empty() &&
         written_waiters_.front().end <= written_) {
    ok_.push_back(std::move(written_waiters_.front().completion));
    written_waiters_.pop_front();
  }
  return true;
}

bool TcpClient::Connection::ReadAndHandle(std::string* why) {
  // Room for one more chunk after what is buffered.
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
  if (in_.size() - in_end_ < kReadChunk) {
    if (in_begin_ > 0) {
      std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
      in_end_ -= in_begin_;
      in_begin_ = 0;
    }
    if (in_.size() - in_end_ < kReadChunk) in_.resize(in_end_ + kReadChunk);
  }
  const ssize_t n = ::recv(fd_, in_.data() + in_end_, in_.size() - in_end_, 0);
  if (n == 0) {
    *why = "connection closed by the broker";
    return false;
  }
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return true;
    *why = SystemError("recv", errno);
    return false;
  }
  in_end_ += static_cast<size_t>(n);
  for (;;) {
    const std::span<const uint8_t> data(in_.data() + in_begin_,
                                        in_end_ - in_begin_);
    FixedHeader h;
    const HeaderStatus hs = ParseFixedHeader(data, &h);
    if (hs == HeaderStatus::kMalformed) {
      *why = "malformed packet length from the broker";
      return false;
    }
    if (hs == HeaderStatus::kIncomplete) break;
    if (h.remaining_length > kMaxIncomingPacket) {
      *why = fmt::format("packet of {} bytes from the broker is too large",
                         h.remaining_length);
      return false;
    }
    const size_t total = h.header_size + size_t{h.remaining_length};
    if (data.size() < total) {
      // The rest of a large packet: make room for all of it at once.
      if (in_.size() - in_begin_ < total + kReadChunk) {
        std::memmove(in_.data(), in_.data() + in_begin_, data.size());
        in_end_ = data.size();
        in_begin_ = 0;
        in_.resize(std::max(in_.size(), total + kReadChunk));
      }
      break;
    }
    if (!Handle(h, data.subspan(h.header_size, h.remaining_length), why)) {
      return false;
    }
    in_begin_ += total;
  }
  // A burst that needed a large buffer does not keep it.
  if (in_begin_ == in_end_ && in_.size() > 4 * kReadChunk) {
    in_.clear();
    in_.shrink_to_fit();
    in_begin_ = in_end_ = 0;
  }
  return true;
}

bool TcpClient::Connection::Handle(const FixedHeader& h,
                                   std::span<const uint8_t> body,
                                   std::string* why) {
  const auto type = static_cast<PacketType>(h.type);
  if (!up_ && type != PacketType::kConnack) {
    *why = fmt::format("packet type {} before the connection acknowledgement",
                       h.type);
    return false;
  }
  if (type != PacketType::kPublish) {
    if (Status st = CheckFixedFlags(h); !st) {
      *why = st.error().message;
      return false;
    }
  }
  switch (type) {
    case PacketType::kConnack: {
      if (up_) {
        *why = "second connection acknowledgement";
        return false;
      }
      auto ack = ParseConnack(body);
      if (!ack) {
        *why = ack.error().message;
        return false;
      }
      if (ack->return_code != 0) {
        *why = fmt::format("connection refused by the broker (code {})",
                           ack->return_code);
        return false;
      }
      Up();
      return true;
    }
    case PacketType::kPublish: {
      auto p = ParsePublish(h.flags, body);
      if (!p) {
        *why = p.error().message;
        return false;
      }
      OnPublish(*p);
      return true;
    }
    case PacketType::kPuback:
    case PacketType::kPubrec:
    case PacketType::kPubrel:
    case PacketType::kPubcomp:
    case PacketType::kUnsuback: {
      auto id = ParseAckId(body);
      if (!id) {
        *why = id.error().message;
        return false;
      }
      if (type == PacketType::kPubrec) {
        // The broker has the message; release it. The request stays
        // pending until PUBCOMP.
        Append(EncodeAck(PacketType::kPubrel, *id));
      } else if (type == PacketType::kPubrel) {
        qos2_received_.erase(*id);
        Append(EncodeAck(PacketType::kPubcomp, *id));
      } else {
        Answer(*id, OkStatus());
      }
      return true;
    }
    case PacketType::kSuback: {
      auto ack = ParseSuback(body);
      if (!ack) {
        *why = ack.error().message;
        return false;
      }
      // A subscription the broker refused still completes at the protocol
      // level.
      if (ack->return_codes.front() == kSubscribeRefused) {
        Answer(ack->packet_id,
               Error(Code::kOperationFailed,
                     "mqtt subscription refused by the broker"));
      } else {
        Answer(ack->packet_id, OkStatus());
      }
      return true;
    }
    case PacketType::kPingresp:
      ping_out_ = false;
      return true;
    default:
      *why = fmt::format("unexpected packet type {} from the broker", h.type);
      return false;
  }
}

void TcpClient::Connection::OnPublish(const PublishPacket& p) {
  if (p.qos == 1) {
    Append(EncodeAck(PacketType::kPuback, p.packet_id));
  } else if (p.qos == 2) {
    Append(EncodeAck(PacketType::kPubrec, p.packet_id));
    // A repeat of a message not yet released was delivered already.
    if (!qos2_received_.insert(p.packet_id).second) return;
  }
  TcpClient* self = &c_;
  const bool queued = c_.delivery_.Push(
      [self, t = std::string(p.topic), payload = std::string(p.payload)] {
        self->routes_.Deliver(t, payload);
      },
      true);
  if (!queued) {
    const uint64_t n = c_.delivery_.Dropped();
    if (n == 1 || n % 1000 == 0) {
      VLOG_WARN(
          "mqtt client {}: delivery queue full, {} messages dropped so far",
          c_.name_, n);
    }
  }
}

void TcpClient::Connection::Answer(uint16_t id, Status st) {
  std::shared_ptr<Completion> c;
  {
    std::lock_guard lock(c_.mu_);
    auto it = c_.pending_.find(id);
    if (it == c_.pending_.end()) return;  // timed out, or not ours
    c = std::move(it->second);
    c_.pending_.erase(it);
  }
  answered_.emplace_back(std::move(c), std::move(st));
}

void TcpClient::Connection::Up() {
  up_ = true;
  qos2_received_.clear();
  {
    std::lock_guard lock(c_.mu_);
    c_.up_ = true;
  }
  c_.connected_ = true;
  TcpClient* self = &c_;
  c_.delivery_.Push(
      [self] {
        if (!self->config_.OnConnect) return;
        Client c = ClientFactory::Wrap(self->shared_from_this());
        self->config_.OnConnect(c);
      },
      false);
}

void TcpClient::Connection::CompleteAnswered() {
  Complete(ok_, OkStatus(), true);
  for (auto& [comp, st] : answered_) comp->Complete(st, true);
  answered_.clear();
}

void TcpClient::Connection::FailWritten(const Status& st) {
  for (auto& w : written_waiters_) w.completion->Complete(st, false);
  written_waiters_.clear();
}

// ---- TcpClient ----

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

TcpClient::~TcpClient() {
  Close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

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
    if (e.closed) return;
    if (e.was_up) {
      ever_up = true;
      attempt = 0;
      connected_ = false;
      Error err(Code::kOperationFailed, "mqtt connection lost", e.cause);
      std::vector<std::shared_ptr<Completion>> failed;
      {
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
  ended.cause = "no address to connect to";
  for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
    int s =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                 ai->ai_protocol);
    if (s < 0) {
      ended.cause = SystemError("socket", errno);
      continue;
    }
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
        uint64_t count;
        (void)!::read(wake_fd_, &count, sizeof count);
        std::lock_guard lock(mu_);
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
      if (fds[0].revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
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
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Connection conn(*this, fd);
  return conn.Serve(deadline);
}

bool TcpClient::WaitClosed(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return WaitUntil(clock_, cv_, lock, clock_.MonotonicNow() + d,
                   [&] { return closed_; });
}

void TcpClient::Wake() {
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

std::vector<std::shared_ptr<Completion>> TcpClient::TakeAllLocked() {
  std::vector<std::shared_ptr<Completion>> all;
  for (auto& [id, c] : pending_) all.push_back(std::move(c));
  pending_.clear();
  for (auto& w : out_written_) all.push_back(std::move(w.completion));
  out_written_.clear();
  out_.clear();
  return all;
}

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
      pending_.emplace(id, std::move(c));
    }
    wake = out_.empty();
    const std::string packet = encode(id);
    if (publish &&
        out_.size() + backlog_.load(std::memory_order_relaxed) + packet.size() >
            kMaxUnsent) {
      if (id != 0) pending_.erase(id);
      return Error(Code::kOperationFailed, fmt::format("mqtt {} failed", what),
                   "the broker is not taking the client's output");
    }
    out_ += packet;
    if (!needs_id && c) out_written_.push_back({out_.size(), std::move(c)});
    if (id_out) *id_out = id;
  }
  if (wake) Wake();
  return OkStatus();
}

Status TcpClient::Await(const char* what, const std::shared_ptr<Completion>& c,
                        uint16_t id, std::chrono::milliseconds wait,
                        bool pending_ok) {
  if (std::optional<Status> st = c->WaitFor(wait)) return *st;
  if (pending_ok) return OkStatus();  // goes on in the background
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
  routes_.Set(RouteTable::Route{f, nullptr, std::move(handler)});
  (void)Queue(
      "subscribe", false, true, std::make_shared<Completion>(true),
      [&](uint16_t i) { return EncodeSubscribe(i, f, QosOf(qos)); }, nullptr);
}

Status TcpClient::Unsubscribe(std::string_view filter) {
  const std::string f(filter);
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
  if (!st) c->Complete(st, false);  // not sent, so no answer comes
  return st;
}

void TcpClient::Close() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (up_) out_ += EncodeDisconnect();
    wake = wake_fd_ >= 0;
  }
  cv_.notify_all();
  if (wake) Wake();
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
